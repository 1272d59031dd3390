/*
 * Carries out the IOCTL requests of the simulated library. RunIoctl logs the call, lets an imposed
 * result end it, takes the simulator's lock and hands over to a short-lived Ioctl object, whose
 * Run() picks the handler by ID. Array arguments are read through ReadHeader, which works out how
 * the caller laid out the structure, so the handlers see one form. Helpers that return an optional
 * record their failure in the Call first; the handler then only passes that status on. Some
 * handlers falsify their finished answer when the script asks for it.
 */
#include "ioctl.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "j2534/passthru_api.h"

namespace movra::passthru_sim {
namespace {

// Limits how many entries of the caller's array are read or written, whatever count the header
// claims.
constexpr uint32_t kMaxConfigs = 256;
constexpr uint8_t kKeyBytes[2] = {0x08, 0x08};  // ISO 9141-2 key bytes
const std::vector<uint8_t> kFastInitAnswer = {0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F};

// The header of an SCONFIG_LIST or SBYTE_ARRAY as the caller laid it out.
struct ArrayHeader {
  const char* layout = "natural";  // "natural", "packed", "i386", or "empty" (count 0, no pointer)
  uint32_t count = 0;
  uintptr_t pointer = 0;
  // Repoint writes here, so it must match the layout: 8 for natural, 4 for the others.
  size_t pointer_offset = 8;  // where the pointer field sits
  // HeaderJson dumps this many bytes, so it must not exceed what the caller's layout has.
  size_t size = 16;           // header bytes
};

// Copies the bytes because the pointer of a packed header sits at offset 4, where a direct 64-bit
// read would be misaligned.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads the header without touching bytes the caller's layout does not have: 12 bytes decide
// (both x86-64 layouts have at least 12), the natural pointer is read only when it is natural.
ArrayHeader ReadHeader(void* structure) {
  const auto* bytes = static_cast<const uint8_t*>(structure);
  ArrayHeader h;
  std::memcpy(&h.count, bytes, 4);
  if constexpr (sizeof(void*) == 4) {
    // With 4-byte pointers there is no padding, so natural and packed are the same 8-byte header.
    uint32_t pointer;
    std::memcpy(&pointer, bytes + 4, 4);
    h = {"i386", h.count, pointer, 4, 8};
  } else {
    const uint64_t at4 = Load64(bytes + 4);
    const auto self = reinterpret_cast<uintptr_t>(structure);
    // Packed is recognised by an array that starts right behind its 12-byte header: a structure at
    // 0x1000 holds 0x100C at offset 4. In the natural layout the same eight bytes are padding and
    // the lower half of the pointer.
    if (at4 == self + 12) {
      h = {"packed", h.count, static_cast<uintptr_t>(at4), 4, 12};
    } else if (h.count == 0 && at4 == 0) {
      // Without entries or a pointer the layouts cannot be told apart, so neither is claimed and
      // Array() accepts it whatever the script expects.
      h = {"empty", 0, 0, 4, 12};
    } else {
      h = {"natural", h.count, static_cast<uintptr_t>(Load64(bytes + 8)), 8, 16};
    }
  }
  return h;
}

std::string HeaderJson(const char* type, void* structure, const ArrayHeader& h) {
  JsonLine json = JsonLine::Object();
  json.Str("type", type).Str("layout", h.layout).Num("count", h.count);
  json.Bool("pointer_null", h.pointer == 0);
  const auto self = reinterpret_cast<uintptr_t>(structure);
  // An array near its header is logged by distance, 12 for a packed one, and one elsewhere as
  // null. The first comparison keeps the unsigned subtraction from wrapping when the array lies
  // below the structure.
  if (h.pointer >= self && h.pointer - self < 4096) {
    json.Num("pointer_offset", h.pointer - self);
  } else {
    json.Null("pointer_offset");
  }
  json.Hex("raw", structure, h.size);
  return json.Text();
}

// Gives [parameter,value] pairs, such as [[1,500000],[3,0]]. With a count of 0 the pointer is not
// touched, so it may be null.
std::string ConfigsJson(const SCONFIG* configs, uint32_t count) {
  std::string out = "[";
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out +=
        "[" + std::to_string(configs[i].Parameter) + "," + std::to_string(configs[i].Value) + "]";
  }
  return out + "]";
}

// Used only for the log. Some IDs share a name, so the numeric "ioctl" field is what tells them
// apart.
const char* IoctlName(uint32_t id) {
  switch (id) {
    case GET_CONFIG:
      return "GET_CONFIG";
    case SET_CONFIG:
      return "SET_CONFIG";
    case READ_VBATT:
      return "READ_VBATT";
    case FIVE_BAUD_INIT:
      return "FIVE_BAUD_INIT";
    case FAST_INIT:
      return "FAST_INIT";
    case CLEAR_TX_BUFFER:
      return "CLEAR_TX_BUFFER";
    case CLEAR_RX_BUFFER:
      return "CLEAR_RX_BUFFER";
    case CLEAR_PERIODIC_MSGS:
      return "CLEAR_PERIODIC_MSGS";
    case CLEAR_MSG_FILTERS:
      return "CLEAR_MSG_FILTERS";
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
      return "CLEAR_FUNCT_MSG_LOOKUP_TABLE";
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
      return "ADD_TO_FUNCT_MSG_LOOKUP_TABLE";
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      return "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE";
    case READ_PROG_VOLTAGE:
      return "READ_PROG_VOLTAGE";
    case SW_CAN_HS:
      return "SW_CAN_HS";
    case SW_CAN_NS:
      return "SW_CAN_NS";
    case SET_POLL_RESPONSE:
      return "SET_POLL_RESPONSE";
    case BECOME_MASTER:
      return "BECOME_MASTER";
    case DICE_IOCTL_LED_CONTROL:
      return "DICE_LED_CONTROL";
    case DICE_IOCTL_TEXT_QUERY_1:
    case DICE_IOCTL_TEXT_QUERY_2:
      return "DICE_TEXT_QUERY";
    case DICE_IOCTL_CLEAR_LOG:
      return "DICE_CLEAR_LOG";
    case DICE_IOCTL_CONTROL_1:
    case DICE_IOCTL_CONTROL_2:
      return "DICE_CONTROL";
    case DICE_IOCTL_XON_XOFF_FILTER:
      return "DICE_XON_XOFF_FILTER";
    default:
      // ID ranges cannot be written as standard case labels, so they are tested here.
      if ((id >= DICE_IOCTL_TEST_FIRST && id <= DICE_IOCTL_TEST_LAST) || id == DICE_IOCTL_TEST_8)
        return "DICE_TEST";
      if (id >= DICE_IOCTL_ARG_TEST_FIRST && id <= DICE_IOCTL_ARG_TEST_LAST) return "DICE_ARG_TEST";
      return "unknown";
  }
}

bool Any(uint32_t protocol, std::initializer_list<uint32_t> protocols) {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

// One IOCTL with its arguments and the simulator's state (Sim::mu held).
class Ioctl {
 public:
  Ioctl(Call& call, Sim& sim, uint32_t handle, uint32_t id, void* in, void* out)
      : call_(call), log_(call.Log()), sim_(sim), id_(id), in_(in), out_(out) {
    // The handle is tried both as a channel and as the device. Finding neither is no error yet:
    // each handler states which kind it needs.
    channel_ = sim.FindChannel(handle);
    device_ = sim.device && sim.device->id == handle;
  }

  int32_t Run() {
    switch (id_) {
      case GET_CONFIG:
      case SET_CONFIG:
        return Config();
      case READ_VBATT:
        return ReadWord(sim_.script.vbatt_mv);
      case READ_PROG_VOLTAGE:
        // The value is worked out before ReadWord checks the handle, so this must not fail by
        // itself.
        return ReadWord(sim_.device ? sim_.device->prog_voltage_mv : 0);
      case FIVE_BAUD_INIT:
        return FiveBaudInit();
      case FAST_INIT:
        return FastInit();
      case CLEAR_TX_BUFFER:
      case CLEAR_RX_BUFFER:
      case CLEAR_PERIODIC_MSGS:
      case CLEAR_MSG_FILTERS:
        return Clear();
      case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
      case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
      case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
        return FunctTable();
      case SW_CAN_HS:
      case SW_CAN_NS:
        if (auto st = NeedChannel({SW_CAN_PS, SW_ISO15765_PS})) return *st;
        // The ID of the request serves as the stored speed.
        channel_->sw_can_speed = id_;
        return Ok();
      case SET_POLL_RESPONSE:
        return PollResponse();
      case BECOME_MASTER:
        return BecomeMaster();
      default:
        return Dice();
    }
  }

 private:
  int32_t Ok() { return call_.Return(STATUS_NOERROR); }
  int32_t Fail(int32_t status, std::string_view text) { return call_.Return(status, text); }

  // nullopt when the handle is a channel (of one of `protocols`, if given).
  std::optional<int32_t> NeedChannel(std::initializer_list<uint32_t> protocols = {}) {
    if (channel_ == nullptr) {
      return Fail(ERR_INVALID_CHANNEL_ID, "ptsim: this IOCTL needs a channel ID");
    }
    if (protocols.size() > 0 && !Any(channel_->protocol, protocols))
      return Fail(ERR_NOT_SUPPORTED, "ptsim: IOCTL not supported on this protocol");
    return std::nullopt;
  }

  std::optional<int32_t> NeedDeviceOrChannel() {
    // Either kind of handle will do, for requests that concern the whole device.
    if (channel_ == nullptr && !device_)
      return Fail(ERR_INVALID_DEVICE_ID, "ptsim: unknown device or channel ID");
    return std::nullopt;
  }

  // The header of an array argument, logged under `key`; refused when the script expects the
  // other layout.
  std::optional<ArrayHeader> Array(const char* key, const char* type, void* structure) {
    ArrayHeader h = ReadHeader(structure);
    log_.Raw(key, HeaderJson(type, structure, h));
    const std::string& want = sim_.script.layout;
    // Only the opposite layout is refused. "i386" and "empty" pass either way, and a script value
    // other than these two accepts both layouts.
    if ((want == "natural" && std::strcmp(h.layout, "packed") == 0) ||
        (want == "packed" && std::strcmp(h.layout, "natural") == 0)) {
      Fail(ERR_INVALID_IOCTL_VALUE, "ptsim: array in the " + std::string(h.layout) + " layout");
      return std::nullopt;
    }
    return h;
  }

  // Moves the caller's array pointer on by 8 bytes, to test a host that trusts the pointer after
  // the call. The results are already in the original array by then. An empty header has no array
  // to move away from.
  void Repoint(void* structure, const ArrayHeader& h) {
    if (std::strcmp(h.layout, "empty") == 0) return;
    const uintptr_t moved = h.pointer + 8;
    std::memcpy(static_cast<uint8_t*>(structure) + h.pointer_offset, &moved, sizeof moved);
  }

  int32_t ReadWord(uint32_t value) {
    if (auto st = NeedDeviceOrChannel()) return *st;
    if (out_ == nullptr) return Fail(ERR_NULL_PARAMETER, "ptsim: output pointer is null");
    // Copied bytewise, so the caller's pointer need not be aligned; exactly 4 bytes are written.
    std::memcpy(out_, &value, sizeof value);
    log_.Num("value", value);
    return Ok();
  }

  // Serves GET_CONFIG and SET_CONFIG, entry by entry. The first refused entry ends the loop, but
  // values already stored stay: LOOPBACK 1 followed by LOOPBACK 2 leaves loopback at 1 and returns
  // ERR_INVALID_IOCTL_VALUE.
  int32_t Config() {
    if (auto st = NeedChannel()) return *st;
    if (in_ == nullptr) return Fail(ERR_NULL_PARAMETER, "ptsim: SCONFIG_LIST is null");
    auto h = Array("input", "SCONFIG_LIST", in_);
    if (!h) return call_.Recorded();
    if (h->count > kMaxConfigs) return Fail(ERR_EXCEEDED_LIMIT, "ptsim: too many parameters");
    if (h->count > 0 && h->pointer == 0)
      return Fail(ERR_NULL_PARAMETER, "ptsim: SCONFIG array is null");
    auto* configs = reinterpret_cast<SCONFIG*>(h->pointer);
    int32_t status = STATUS_NOERROR;
    for (uint32_t i = 0; i < h->count && status == STATUS_NOERROR; ++i) {
      // A parameter is supported only if the channel got an entry for it when it was connected;
      // SET_CONFIG adds none.
      auto it = channel_->config.find(configs[i].Parameter);
      if (it == channel_->config.end()) {
        status = ERR_NOT_SUPPORTED;
      } else if (id_ == GET_CONFIG) {
        configs[i].Value = it->second;
      } else if ((configs[i].Parameter == LOOPBACK && configs[i].Value > 1) ||
                 (configs[i].Parameter == DATA_RATE &&
                  CheckConnect(channel_->protocol, channel_->flags, configs[i].Value) != 0)) {
        status = ERR_INVALID_IOCTL_VALUE;
      } else {
        it->second = configs[i].Value;
      }
    }
    // Logged after the loop, so that GET_CONFIG shows the values it filled in.
    log_.Raw("configs", ConfigsJson(configs, h->count));
    if (status != STATUS_NOERROR) return Fail(status, "ptsim: parameter refused");
    if (id_ == GET_CONFIG) {
      if (call_.Has(FaultAction::kOversize)) {
        // Overwrites the count, which comes first in each layout, with one more than the array
        // holds: 2 entries are reported as 3.
        const uint32_t more = h->count + 1;
        std::memcpy(in_, &more, sizeof more);
      }
      if (call_.Has(FaultAction::kRepoint)) Repoint(in_, *h);
    }
    return Ok();
  }

  // An SBYTE_ARRAY input with its bytes (at most 4128 of them).
  std::optional<std::vector<uint8_t>> InputBytes() {
    if (in_ == nullptr) {
      Fail(ERR_NULL_PARAMETER, "ptsim: SBYTE_ARRAY is null");
      return std::nullopt;
    }
    auto h = Array("input", "SBYTE_ARRAY", in_);
    if (!h) return std::nullopt;
    // Checked before the copy, so a wild count does not cause a long read.
    if (h->count > PASSTHRU_MSG_DATA_SIZE) {
      Fail(ERR_EXCEEDED_LIMIT, "ptsim: byte array too long");
      return std::nullopt;
    }
    if (h->count > 0 && h->pointer == 0) {
      Fail(ERR_NULL_PARAMETER, "ptsim: byte array pointer is null");
      return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(h->pointer);
    // The handlers work on this copy, not on the caller's memory. A count of 0 gives an empty
    // vector, and the pointer may then be null.
    std::vector<uint8_t> data(bytes, bytes + h->count);
    log_.Hex("bytes", data.data(), data.size());
    return data;
  }

  int32_t FiveBaudInit() {
    if (auto st = NeedChannel({ISO9141, ISO14230, ISO9141_PS, ISO14230_PS})) return *st;
    auto input = InputBytes();
    if (!input) return call_.Recorded();
    // The input is checked and logged first, so its bytes are in the log even when the output is
    // missing.
    if (out_ == nullptr) return Fail(ERR_NULL_PARAMETER, "ptsim: output SBYTE_ARRAY is null");
    if (input->size() != 1) return Fail(ERR_INVALID_IOCTL_VALUE, "ptsim: one address byte wanted");
    auto h = Array("output", "SBYTE_ARRAY", out_);
    if (!h) return call_.Recorded();
    if (h->count > 0 && h->pointer == 0)
      return Fail(ERR_NULL_PARAMETER, "ptsim: output byte pointer is null");
    // The output's count is its capacity on entry: 1 gets one key byte, 4 gets both and no more.
    const uint32_t written = std::min<uint32_t>(h->count, sizeof kKeyBytes);
    if (written > 0) std::memcpy(reinterpret_cast<void*>(h->pointer), kKeyBytes, written);
    // The false count is capacity + 1, so room for 2 is reported as 3 although only 2 bytes were
    // written.
    const uint32_t reported = call_.Has(FaultAction::kOversize) ? h->count + 1 : written;
    std::memcpy(out_, &reported, sizeof reported);
    if (call_.Has(FaultAction::kRepoint)) Repoint(out_, *h);
    log_.Num("key_bytes", reported);
    return Ok();
  }

  int32_t FastInit() {
    if (auto st = NeedChannel({ISO14230, ISO14230_PS})) return *st;
    if (in_ == nullptr) return Fail(ERR_NULL_PARAMETER, "ptsim: FAST_INIT input message is null");
    const auto* request = static_cast<const PASSTHRU_MSG*>(in_);
    log_.Raw("input", MsgJson(*request));
    // The message must name the channel's own protocol and keep its size within the data buffer.
    if (request->DataSize > PASSTHRU_MSG_DATA_SIZE || request->ProtocolID != channel_->protocol)
      return Fail(ERR_INVALID_MSG, "ptsim: FAST_INIT message refused");
    // The answer is optional: with a null output the request still succeeds.
    if (out_ != nullptr) {
      auto* answer = static_cast<PASSTHRU_MSG*>(out_);
      ToNative(Msg{channel_->protocol, 0, 0, sim_.Timestamp(), 0, kFastInitAnswer}, *answer);
      uint32_t data_size = 0;
      // Applied before the answer is logged, so the log shows the size the caller gets.
      if (call_.Has(FaultAction::kDataSize, &data_size)) answer->DataSize = data_size;
      log_.Raw("output", MsgJson(*answer));
    }
    return Ok();
  }

  // CLEAR_TX_BUFFER matches none of the three tests, so it succeeds without changing anything.
  int32_t Clear() {
    if (auto st = NeedChannel()) return *st;
    if (id_ == CLEAR_RX_BUFFER) channel_->rx.clear();
    if (id_ == CLEAR_PERIODIC_MSGS) channel_->periodic.clear();
    if (id_ == CLEAR_MSG_FILTERS) channel_->filters.clear();
    return Ok();
  }

  int32_t FunctTable() {
    if (auto st = NeedChannel({J1850PWM, J1850PWM_PS})) return *st;
    // Handled before InputBytes(), since clearing takes no argument and a null input is fine here.
    if (id_ == CLEAR_FUNCT_MSG_LOOKUP_TABLE) {
      channel_->funct_table.clear();
      return Ok();
    }
    auto input = InputBytes();
    if (!input) return call_.Recorded();
    // Adding an address that is already there, or deleting one that is not, is no error.
    for (uint8_t address : *input) {
      if (id_ == ADD_TO_FUNCT_MSG_LOOKUP_TABLE) {
        channel_->funct_table.insert(address);
      } else {
        channel_->funct_table.erase(address);
      }
    }
    return Ok();
  }

  int32_t PollResponse() {
    if (auto st = NeedChannel({GM_UART_PS})) return *st;
    auto input = InputBytes();
    if (!input) return call_.Recorded();
    // Replaces the earlier response as a whole; an empty array leaves an empty one.
    channel_->poll_response = std::move(*input);
    return Ok();
  }

  int32_t BecomeMaster() {
    if (auto st = NeedChannel({GM_UART_PS})) return *st;
    if (in_ == nullptr) return Fail(ERR_NULL_PARAMETER, "ptsim: BECOME_MASTER input is null");
    // Only one byte is read, so the caller need not pass a full word.
    channel_->master_id = *static_cast<const uint8_t*>(in_);
    log_.Num("master_id", *channel_->master_id);
    return Ok();
  }

  // Does not check in_, so Dice() may call it only for IDs that are in needs_input.
  uint32_t InputWord() {
    uint32_t word;
    std::memcpy(&word, in_, sizeof word);
    return word;
  }

  int32_t Dice() {
    const bool test =
        (id_ >= DICE_IOCTL_TEST_FIRST && id_ <= DICE_IOCTL_TEST_LAST) || id_ == DICE_IOCTL_TEST_8;
    const bool arg_test = id_ >= DICE_IOCTL_ARG_TEST_FIRST && id_ <= DICE_IOCTL_ARG_TEST_LAST;
    const bool known = test || arg_test || id_ == DICE_IOCTL_LED_CONTROL ||
                       id_ == DICE_IOCTL_TEXT_QUERY_1 || id_ == DICE_IOCTL_TEXT_QUERY_2 ||
                       id_ == DICE_IOCTL_CLEAR_LOG || id_ == DICE_IOCTL_CONTROL_1 ||
                       id_ == DICE_IOCTL_CONTROL_2 || id_ == DICE_IOCTL_XON_XOFF_FILTER;
    // Comes before the handle check, so an unknown ID is reported as such even with a bad handle.
    if (!known) return Fail(ERR_INVALID_IOCTL_ID, "ptsim: unknown IOCTL ID");
    if (auto st = NeedDeviceOrChannel()) return *st;
    const bool needs_input = arg_test || id_ == DICE_IOCTL_LED_CONTROL ||
                             id_ == DICE_IOCTL_CONTROL_1 || id_ == DICE_IOCTL_CONTROL_2 ||
                             id_ == DICE_IOCTL_XON_XOFF_FILTER;
    const bool needs_output =
        test || arg_test || id_ == DICE_IOCTL_TEXT_QUERY_1 || id_ == DICE_IOCTL_TEXT_QUERY_2;
    if ((needs_input && in_ == nullptr) || (needs_output && out_ == nullptr))
      return Fail(ERR_NULL_PARAMETER, "ptsim: DiCE IOCTL argument missing");
    // An ID ending in 0x05 answers 0xD1CE0005 without an argument. With an argument of 100 and an
    // ID ending in 0x20 the answer is 132. The sum is unsigned and wraps on overflow.
    if (test || arg_test) {
      // A recognisable answer: the ID's low byte, plus the argument for the tests taking one.
      const uint32_t result = (arg_test ? InputWord() : 0xD1CE0000u) + (id_ & 0xFF);
      if (arg_test) log_.Num("argument", InputWord());
      std::memcpy(out_, &result, sizeof result);
      log_.Num("value", result);
    } else if (id_ == DICE_IOCTL_LED_CONTROL) {
      uint32_t words[3];
      std::memcpy(words, in_, sizeof words);
      // RunIoctl has made sure that a device is open, so this holds for a channel handle too.
      sim_.device->dice_led.assign(words, words + 3);
      log_.Raw("words", "[" + std::to_string(words[0]) + "," + std::to_string(words[1]) + "," +
                            std::to_string(words[2]) + "]");
    } else if (id_ == DICE_IOCTL_TEXT_QUERY_1 || id_ == DICE_IOCTL_TEXT_QUERY_2) {
      // Writes the text and its NUL only; the rest of the caller's 80 bytes stays as it was.
      std::string text = sim_.script.dice_text;
      if (id_ == DICE_IOCTL_TEXT_QUERY_2) text += " (2)";
      // Cut after the suffix is added, leaving room for the NUL, so a long script text loses the
      // suffix first.
      text.resize(std::min<size_t>(text.size(), DICE_IOCTL_TEXT_SIZE - 1));
      std::memcpy(out_, text.c_str(), text.size() + 1);
      log_.Str("text", text);
    } else if (id_ == DICE_IOCTL_CONTROL_1 || id_ == DICE_IOCTL_CONTROL_2) {
      // Kept by ID, so the two controls do not overwrite each other.
      sim_.device->dice_controls[id_] = InputWord();
      log_.Num("argument", InputWord());
    } else if (id_ == DICE_IOCTL_XON_XOFF_FILTER) {
      const auto* msgs = static_cast<const PASSTHRU_MSG*>(in_);
      // The caller must pass exactly six messages; there is no count to check. They are logged
      // before their sizes are tested, so a refused set is in the log as well.
      log_.Raw("msgs", MsgsJson(msgs, 6));
      for (int i = 0; i < 6; ++i)
        if (msgs[i].DataSize > PASSTHRU_MSG_DATA_SIZE)
          return Fail(ERR_INVALID_MSG, "ptsim: XON/XOFF message too long");
    }
    return Ok();
  }

  Call& call_;
  JsonLine& log_;
  Sim& sim_;
  const uint32_t id_;
  void* const in_;
  void* const out_;
  Channel* channel_ = nullptr;
  bool device_ = false;
};

}  // namespace

// An imposed result is returned before the lock is taken. The lock is then held until Run() ends,
// which keeps the channel pointer found by Ioctl valid.
int32_t RunIoctl(Call& call, uint32_t handle, uint32_t id, void* input, void* output) {
  call.Log()
      .Str("ioctl_name", IoctlName(id))
      .Bool("input_ptr", input != nullptr)
      .Bool("output_ptr", output != nullptr);
  if (auto imposed = call.Imposed()) return *imposed;
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  // Handlers that use sim_.device without a test depend on this. With no device open, a channel
  // handle also gets ERR_INVALID_DEVICE_ID, and so does an unknown IOCTL ID.
  if (!sim.device) return call.Return(ERR_INVALID_DEVICE_ID, "ptsim: no device is open");
  return Ioctl(call, sim, handle, id, input, output).Run();
}

}  // namespace movra::passthru_sim
