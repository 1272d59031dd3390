// PassThruIoctl: which handle each IOCTL needs, and the native structures it is given.
#include <cstring>

#include "j2534/hostruntime/vendor_host.h"

namespace movra::hostruntime {

using j2534::Request;
using j2534::Response;

// The numbers are the pointer's offset, its size and the offset of the first element; the 4-byte
// count sits at 0. With 8-byte pointers the natural form pads the count, so the pointer is at 8
// and the elements at 16, while the compact form has them at 4 and 12. With 4-byte pointers the
// two forms coincide.
IoctlArrayLayout HostIoctlArrayLayout(bool compact) {
  if constexpr (sizeof(void*) == 4) return {4, 4, 8};
  return compact ? IoctlArrayLayout{4, 8, 12} : IoctlArrayLayout{8, 8, 16};
}

// Builds count, pointer and elements in one zeroed block, sized in units of eight bytes and
// rounded up: 16 bytes of header and 2 of elements give (16 + 2 + 7) / 8 = 3 units. The pointer
// aims into this same block, so the object must outlive the driver call.
NativeIoctlArray::NativeIoctlArray(const IoctlArrayLayout& layout, uint32_t count,
                                   size_t element_bytes)
    : layout_(layout),
      element_bytes_(element_bytes),
      storage_((layout.elements_offset + element_bytes + 7) / 8, 0) {
  std::memcpy(bytes(), &count, sizeof count);
  const uintptr_t elements =
      element_bytes == 0 ? 0 : reinterpret_cast<uintptr_t>(bytes() + layout_.elements_offset);
  // These bytes are kept as well as written to the header, so PointerUnchanged has something to
  // compare with after the call.
  pointer_.resize(layout_.pointer_size);
  // Little-endian machines only (x86-64, i386): the low bytes of the address come first.
  std::memcpy(pointer_.data(), &elements, std::min(sizeof elements, pointer_.size()));
  std::memcpy(bytes() + layout_.pointer_offset, pointer_.data(), pointer_.size());
}

// Reads the count from the block each time, because the driver may have replaced it.
uint32_t NativeIoctlArray::Count() const {
  uint32_t count;
  std::memcpy(&count, bytes(), sizeof count);
  return count;
}

// A driver should fill the elements in place. If it changed the pointer, the results may not be in
// this block, so callers check this before they read the elements.
bool NativeIoctlArray::PointerUnchanged() const {
  return std::memcmp(bytes() + layout_.pointer_offset, pointer_.data(), pointer_.size()) == 0;
}

namespace {

bool IsDiceTest(uint32_t id) {
  return (id >= DICE_IOCTL_TEST_FIRST && id <= DICE_IOCTL_TEST_LAST) || id == DICE_IOCTL_TEST_8;
}
bool IsDiceArgTest(uint32_t id) {
  return id >= DICE_IOCTL_ARG_TEST_FIRST && id <= DICE_IOCTL_ARG_TEST_LAST;
}

}  // namespace

// Finds out first what the handle names, then lets each IOCTL insist on the device or a channel.
// Needs an open device, which Execute has checked.
void VendorHost::Ioctl(const Request& request, Response& response) {
  Channel* channel = FindChannel(request.Handle);
  const bool on_device = request.Handle == device_->handle;
  // Writes the failure itself, so a caller just returns when it gives false.
  const auto need_channel = [&] {
    if (channel == nullptr) Fail(response, ERR_INVALID_CHANNEL_ID, "IOCTL 需要有效的 ChannelID");
    return channel != nullptr;
  };
  switch (request.Ioctl) {
    case READ_VBATT:
    case READ_PROG_VOLTAGE: {
      if (!on_device) {
        Fail(response, ERR_INVALID_DEVICE_ID, "读取电压需要有效的 DeviceID");
        return;
      }
      uint32_t value = 0;
      // The voltage goes into the response on success alone; after a failure the variable may hold
      // nothing useful.
      if (Call<PTIOCTL>(j2534::kOpIoctl, response, device_->id, request.Ioctl, nullptr, &value) ==
          STATUS_NOERROR)
        response.Value = value;
      return;
    }
    case GET_CONFIG:
    case SET_CONFIG:
      if (need_channel()) ConfigIoctl(request, *channel, response);
      return;
    case FIVE_BAUD_INIT:
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
    case SET_POLL_RESPONSE:
      if (need_channel()) ByteArrayIoctl(request, *channel, response);
      return;
    case FAST_INIT:
      if (need_channel()) FastInit(request, *channel, response);
      return;
    case BECOME_MASTER: {
      if (!need_channel()) return;
      // The driver reads the address through a pointer, so it needs a variable of its own. Just
      // the low byte counts: Flags 0x1F1 sends 0xF1.
      uint8_t address = static_cast<uint8_t>(request.Flags & 0xFF);
      Call<PTIOCTL>(j2534::kOpIoctl, response, channel->id, request.Ioctl, &address, nullptr);
      return;
    }
    case CLEAR_TX_BUFFER:
    case CLEAR_RX_BUFFER:
    case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS:
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
    case SW_CAN_HS:
    case SW_CAN_NS: {
      if (!need_channel()) return;
      if (Call<PTIOCTL>(j2534::kOpIoctl, response, channel->id, request.Ioctl, nullptr, nullptr) !=
          STATUS_NOERROR)
        return;
      // The driver has dropped these objects itself, so the host's tables must follow. Otherwise
      // dead handles would still be found by StopObject and would count towards the limits for new
      // ones.
      if (request.Ioctl == CLEAR_PERIODIC_MSGS) channel->periodic.clear();
      if (request.Ioctl == CLEAR_MSG_FILTERS) channel->filters.clear();
      return;
    }
    default:
      // Numbers without a case above are accepted on either kind of handle, and VendorIoctl is
      // given the driver's id for whichever it was.
      if (on_device) {
        VendorIoctl(request, device_->id, response);
      } else if (channel != nullptr) {
        VendorIoctl(request, channel->id, response);
      } else {
        Fail(response, ERR_INVALID_CHANNEL_ID, "IOCTL 需要有效的 DeviceID 或 ChannelID");
      }
      return;
  }
}

// Handles both directions. The pairs are sent either way, and for GET_CONFIG the driver fills in
// the values in the same array.
void VendorHost::ConfigIoctl(const Request& request, Channel& channel, Response& response) {
  if (request.Configs.size() > j2534::kMaxConfigs) {
    Fail(response, ERR_INVALID_IOCTL_VALUE, "配置参数数组长度无效");
    return;
  }
  const auto count = static_cast<uint32_t>(request.Configs.size());
  // No pairs: a null pointer (Object 0), or a pointer to an empty list (Object 1).
  const size_t element_bytes =
      count > 0 ? count * sizeof(SCONFIG) : (request.Object == 1 ? sizeof(SCONFIG) : 0);
  NativeIoctlArray list(HostIoctlArrayLayout(compact_ioctl_arrays_), count, element_bytes);
  for (uint32_t i = 0; i < count; ++i) {
    const SCONFIG pair{request.Configs[i].Parameter, request.Configs[i].Value};
    std::memcpy(list.Elements() + i * sizeof(SCONFIG), &pair, sizeof pair);
  }
  if (Call<PTIOCTL>(j2534::kOpIoctl, response, channel.id, request.Ioctl, list.Header(), nullptr) !=
          STATUS_NOERROR ||
      request.Ioctl != GET_CONFIG)
    return;
  const uint32_t returned = list.Count();
  // The driver may report fewer pairs than it was given but not more: with 2 sent, a count of 3
  // would read beyond the elements.
  if (returned > count || !list.PointerUnchanged()) {
    Fail(response, ERR_FAILED, "厂商驱动返回无效的配置数组");
    return;
  }
  for (uint32_t i = 0; i < returned; ++i) {
    SCONFIG pair;
    std::memcpy(&pair, list.Elements() + i * sizeof(SCONFIG), sizeof pair);
    response.Configs.push_back(j2534::Config{pair.Parameter, pair.Value});
  }
}

void VendorHost::ByteArrayIoctl(const Request& request, Channel& channel, Response& response) {
  if (request.Messages.size() != 1) {
    Fail(response, ERR_INVALID_IOCTL_VALUE, "IOCTL 需要一个输入字节数组");
    return;
  }
  const std::vector<uint8_t>& data = request.Messages[0].Data;
  const IoctlArrayLayout layout = HostIoctlArrayLayout(compact_ioctl_arrays_);
  // An empty input still reserves one byte, so the driver sees a count of 0 with a valid pointer
  // instead of a null one.
  NativeIoctlArray input(layout, static_cast<uint32_t>(data.size()),
                         std::max<size_t>(1, data.size()));
  if (!data.empty()) std::memcpy(input.Elements(), data.data(), data.size());
  // The other IOCTLs handled here have no output, so the status is their whole answer.
  if (request.Ioctl != FIVE_BAUD_INIT) {
    Call<PTIOCTL>(j2534::kOpIoctl, response, channel.id, request.Ioctl, input.Header(), nullptr);
    return;
  }
  // The input is a single address byte, and Object is the number of key bytes the caller has room
  // for, 0 to 2.
  if (data.size() != 1 || request.Object > 2) {
    Fail(response, ERR_INVALID_IOCTL_VALUE, "FIVE_BAUD_INIT 的输入或输出字节数无效");
    return;
  }
  // Two bytes are reserved whatever Object says, which keeps the pointer valid for Object 0. The
  // driver is told the smaller number through the count.
  NativeIoctlArray output(layout, request.Object, 2);
  if (Call<PTIOCTL>(j2534::kOpIoctl, response, channel.id, FIVE_BAUD_INIT, input.Header(),
                    output.Header()) != STATUS_NOERROR)
    return;
  const uint32_t returned = output.Count();
  if (returned > request.Object || !output.PointerUnchanged()) {
    Fail(response, ERR_FAILED, "厂商驱动返回无效的 FIVE_BAUD_INIT 字节数组");
    return;
  }
  // The key bytes travel back as the data of one message, even when the driver returned none.
  j2534::Message keys;
  keys.Data.assign(output.Elements(), output.Elements() + returned);
  response.Messages.push_back(std::move(keys));
}

// Input and output are each optional: at most one message goes in, and Object 1 asks for one back.
void VendorHost::FastInit(const Request& request, Channel& channel, Response& response) {
  if (request.Messages.size() > 1 || request.Object > 1) {
    Fail(response, ERR_INVALID_IOCTL_VALUE, "FAST_INIT 的输入或输出参数无效");
    return;
  }
  std::vector<PASSTHRU_MSG> input;
  // InputMessages yields one element even for an empty list. Calling it without this test would
  // give the driver a blank message where it should get a null pointer.
  if (!request.Messages.empty()) {
    auto native = InputMessages(request.Messages);
    if (!native) {
      Fail(response, ERR_INVALID_MSG, native.error());
      return;
    }
    input = std::move(*native);
  }
  std::vector<PASSTHRU_MSG> output;
  if (request.Object == 1) {
    output.resize(1);
    std::memset(output.data(), 0, sizeof(PASSTHRU_MSG));
  }
  // An empty vector stands for a null argument. When no output was asked for, a successful call
  // ends here too, with nothing to convert.
  if (Call<PTIOCTL>(j2534::kOpIoctl, response, channel.id, FAST_INIT,
                    input.empty() ? nullptr : input.data(),
                    output.empty() ? nullptr : output.data()) != STATUS_NOERROR ||
      output.empty())
    return;
  auto messages = OutputMessages(output.data(), 1);
  if (!messages) {
    Fail(response, ERR_FAILED, messages.error());
    return;
  }
  response.Messages = std::move(*messages);
}

// Picks the input and output pointers by IOCTL number, makes one call and copies out what that
// number produces. A number no branch knows is still sent, with both pointers null.
void VendorHost::VendorIoctl(const Request& request, uint32_t vendor_id, Response& response) {
  const uint32_t id = request.Ioctl;
  uint32_t word = 0;  // the output word
  uint32_t argument = request.Flags;
  // The LED call takes its three words in this order: Flags, Protocol, Rate.
  uint32_t words[3] = {request.Flags, request.Protocol, request.Rate};
  uint8_t text[DICE_IOCTL_TEXT_SIZE];
  std::vector<PASSTHRU_MSG> messages;
  void* input = nullptr;
  void* output = nullptr;
  bool value_out = false, text_out = false;
  if (IsDiceTest(id)) {
    output = &word, value_out = true;
  } else if (id == DICE_IOCTL_LED_CONTROL) {
    input = words;
  } else if (IsDiceArgTest(id)) {
    input = &argument, output = &word, value_out = true;
  } else if (id == DICE_IOCTL_TEXT_QUERY_1 || id == DICE_IOCTL_TEXT_QUERY_2) {
    // The whole buffer is returned, not just the part the driver wrote, so the unwritten rest
    // reads as spaces.
    std::memset(text, ' ', sizeof text);
    output = text, text_out = true;
  } else if (id == DICE_IOCTL_CONTROL_1 || id == DICE_IOCTL_CONTROL_2) {
    input = &argument;
  } else if (id == DICE_IOCTL_XON_XOFF_FILTER) {
    if (request.Messages.size() != 6) {
      Fail(response, ERR_INVALID_IOCTL_VALUE, "XON/XOFF 过滤器需要六条消息");
      return;
    }
    auto native = InputMessages(request.Messages);
    if (!native) {
      Fail(response, ERR_INVALID_MSG, native.error());
      return;
    }
    // Moved to the outer vector because input must still point at live messages when the call is
    // made after this block.
    messages = std::move(*native);
    input = messages.data();
  }
  if (Call<PTIOCTL>(j2534::kOpIoctl, response, vendor_id, id, input, output) != STATUS_NOERROR)
    return;
  // Set to 0 for calls that have no output word.
  response.Value = value_out ? word : 0;
  if (text_out) {
    j2534::Message m;
    m.Data.assign(text, text + sizeof text);
    response.Messages.push_back(std::move(m));
  }
}

}  // namespace movra::hostruntime
