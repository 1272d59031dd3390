/*
 * Simulates a J2534 device on one in-memory CAN bus. A message checked by CheckTx is sent through
 * Transmit, which queues the loopback echo, asks each scripted ECU for a reply and passes it to
 * Answer. Answer shapes the reply for each CAN-family channel and either calls Deliver at once or
 * parks it in pending_. The scheduler thread delivers parked answers, repeats periodic messages
 * and performs the idle exit. All of this shares state under mu: Load and Shutdown lock it
 * themselves, while the other Sim methods expect the caller to hold it.
 */
#include "sim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace movra::passthru_sim {
namespace {

// Big-endian, so 00 00 07 E0 gives 0x7E0. The caller must have made sure of at least four bytes.
uint32_t CanId(const std::vector<uint8_t>& data) {
  return uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
}

std::vector<uint8_t> IdBytes(uint32_t id) {
  return {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
}

// Only bits set in the mask are compared, and bytes past the mask are ignored. With mask FF FF FF
// F8 and pattern 00 00 07 E8, IDs 7E8 to 7EF match. A message shorter than the mask never matches.
// The pattern must be at least as long as the mask, because it is indexed by the mask's size.
bool Matches(const Filter& filter, const Msg& msg) {
  const auto& mask = filter.mask.data;
  if (mask.size() > msg.data.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i)
    if ((msg.data[i] & mask[i]) != (filter.pattern.data[i] & mask[i])) return false;
  return true;
}

// A matching block filter wins over any number of matching pass filters, whatever their order in
// the map. With no filters at all nothing passes.
bool Accepts(const Channel& channel, const Msg& msg) {
  bool pass = false;
  for (const auto& [id, filter] : channel.filters) {
    if (!Matches(filter, msg)) continue;
    if (filter.type == BLOCK_FILTER) return false;
    pass = true;  // a pass filter, or a flow-control filter's receive pattern
  }
  return pass;
}

// The ECU requests a message carries: the payload after the CAN ID on ISO 15765 channels, the
// single frame's payload on raw CAN channels.
std::optional<std::vector<uint8_t>> RequestPayload(uint32_t protocol, const Msg& msg) {
  if (msg.data.size() < 4) return std::nullopt;
  if (IsIsoTp(protocol)) return std::vector<uint8_t>(msg.data.begin() + 4, msg.data.end());
  if (msg.data.size() < 5) return std::nullopt;
  // The high nibble must be 0 (single frame) and the low nibble is the length: after the ID, 03 22
  // F1 90 yields the payload 22 F1 90. Padding after the payload is dropped; a zero length or a
  // frame shorter than announced is no request.
  const uint8_t pci = msg.data[4];
  const size_t length = pci & 0x0F;
  if ((pci >> 4) != 0 || length == 0 || msg.data.size() < 5 + length) return std::nullopt;
  return std::vector<uint8_t>(msg.data.begin() + 5, msg.data.begin() + 5 + length);
}

std::optional<std::vector<uint8_t>> EcuAnswer(const Ecu& ecu, uint32_t id,
                                              const std::vector<uint8_t>& payload) {
  const bool physical = id == ecu.request_id;
  const bool functional = ecu.functional_id && id == *ecu.functional_id;
  if (!physical && !functional) return std::nullopt;
  // An echoing ECU never consults its table, and it stays silent on its functional ID.
  if (ecu.echo) {
    if (!physical) return std::nullopt;
    return payload;
  }
  if (auto it = ecu.table.find(payload); it != ecu.table.end()) return it->second;
  // Only a physical request gets the negative response; for service 22 without a table entry that
  // is 7F 22 11. An unknown functional request goes unanswered.
  if (payload.empty() || functional) return std::nullopt;
  return std::vector<uint8_t>{0x7F, payload[0], 0x11};  // service not supported
}

// The frames of one ISO-TP answer on a raw CAN channel (4-byte ID, then up to 8 bytes).
std::vector<std::vector<uint8_t>> CanFrames(uint32_t id, const std::vector<uint8_t>& payload) {
  std::vector<std::vector<uint8_t>> frames;
  const auto frame = [&](std::vector<uint8_t> head, size_t from, size_t count) {
    std::vector<uint8_t> f = IdBytes(id);
    f.insert(f.end(), head.begin(), head.end());
    f.insert(f.end(), payload.begin() + from, payload.begin() + from + count);
    frames.push_back(std::move(f));
  };
  if (payload.size() <= 7) {
    frame({uint8_t(payload.size())}, 0, payload.size());
    return frames;
  }
  // The length field of a first frame has 12 bits, so longer payloads are cut to 4095 bytes. A
  // payload of 20 bytes becomes 10 14 with 6 bytes, then 21 and 22 with 7 bytes each.
  const size_t length = std::min<size_t>(payload.size(), 0xFFF);
  frame({uint8_t(0x10 | (length >> 8)), uint8_t(length & 0xFF)}, 0, 6);
  uint8_t sequence = 1;
  // The sequence number starts at 1 and wraps from 15 to 0, so the frame after 2F carries 20.
  for (size_t at = 6; at < length; at += 7, sequence = (sequence + 1) & 0x0F)
    frame({uint8_t(0x20 | sequence)}, at, std::min<size_t>(7, length - at));
  return frames;
}

}  // namespace

Msg FromNative(const PASSTHRU_MSG& native) {
  Msg msg{native.ProtocolID, native.RxStatus,       native.TxFlags,
          native.Timestamp,  native.ExtraDataIndex, {}};
  const size_t size = std::min<size_t>(native.DataSize, PASSTHRU_MSG_DATA_SIZE);
  msg.data.assign(native.Data, native.Data + size);
  return msg;
}

void ToNative(const Msg& msg, PASSTHRU_MSG& native) {
  // Clears only the fields before Data; bytes of Data past DataSize keep their old content.
  // msg.data must fit into PASSTHRU_MSG_DATA_SIZE, since the copy below has no limit of its own.
  std::memset(&native, 0, offsetof(PASSTHRU_MSG, Data));
  native.ProtocolID = msg.protocol;
  native.RxStatus = msg.rx_status;
  native.TxFlags = msg.tx_flags;
  native.Timestamp = msg.timestamp;
  native.DataSize = static_cast<uint32_t>(msg.data.size());
  native.ExtraDataIndex = msg.extra;
  std::copy(msg.data.begin(), msg.data.end(), native.Data);
}

bool IsCanFamily(uint32_t protocol) {
  switch (protocol) {
    case CAN:
    case ISO15765:
    case CAN_PS:
    case ISO15765_PS:
    case SW_CAN_PS:
    case SW_ISO15765_PS:
      return true;
    default:
      return false;
  }
}

bool IsIsoTp(uint32_t protocol) {
  return protocol == ISO15765 || protocol == ISO15765_PS || protocol == SW_ISO15765_PS;
}

bool KnownProtocol(uint32_t protocol) {
  return (protocol >= J1850VPW && protocol <= SCI_B_TRANS) ||
         (protocol >= J1850VPW_PS && protocol <= GM_UART_PS);
}

// Checks run in the order protocol, flags, baud rate, so the first problem decides the error. A
// protocol without its own branch keeps allowed at 0 and rates empty: any flag is refused and any
// non-zero baud rate is accepted.
int32_t CheckConnect(uint32_t protocol, uint32_t flags, uint32_t baud) {
  if (!KnownProtocol(protocol)) return ERR_INVALID_PROTOCOL_ID;
  uint32_t allowed = 0;
  std::vector<uint32_t> rates;
  if (IsCanFamily(protocol)) {
    allowed = CAN_29BIT_ID | CAN_ID_BOTH;
    rates = {125000, 250000, 500000, 1000000};
    if (protocol == SW_CAN_PS || protocol == SW_ISO15765_PS) rates = {33333, 83333};
  } else if (protocol == ISO9141 || protocol == ISO14230 || protocol == ISO9141_PS ||
             protocol == ISO14230_PS) {
    allowed = ISO9141_NO_CHECKSUM | ISO9141_K_LINE_ONLY;
    rates = {4800, 9600, 10400, 10417, 19200};
  } else if (protocol == J1850VPW || protocol == J1850VPW_PS) {
    rates = {10400, 41600};
  } else if (protocol == J1850PWM || protocol == J1850PWM_PS) {
    rates = {41600, 83300};
  } else if (protocol >= SCI_A_ENGINE && protocol <= SCI_B_TRANS) {
    rates = {7812, 62500};
  }
  if ((flags & ~allowed) != 0) return ERR_INVALID_FLAGS;
  if (rates.empty() ? baud == 0 : std::find(rates.begin(), rates.end(), baud) == rates.end())
    return ERR_INVALID_BAUDRATE;
  return STATUS_NOERROR;
}

std::map<uint32_t, uint32_t> DefaultConfig(uint32_t protocol, uint32_t baud) {
  // DATA_RATE starts as the baud rate given at connect; the blocks below add keys by protocol
  // family, so an ISO-TP channel gets both the CAN and the ISO15765 parameters.
  std::map<uint32_t, uint32_t> config = {{DATA_RATE, baud}, {LOOPBACK, 0}};
  if (IsCanFamily(protocol)) config.insert({{BIT_SAMPLE_POINT, 80}, {SYNC_JUMP_WIDTH, 15}});
  if (IsIsoTp(protocol)) {
    config.insert({{ISO15765_BS, 0},
                   {ISO15765_STMIN, 0},
                   {BS_TX, 0xFFFF},
                   {STMIN_TX, 0xFFFF},
                   {ISO15765_WFT_MAX, 0}});
  }
  if (protocol == ISO9141 || protocol == ISO14230 || protocol == ISO9141_PS ||
      protocol == ISO14230_PS) {
    config.insert({{P1_MIN, 0},   {P1_MAX, 40},    {P2_MIN, 50},   {P2_MAX, 100},
                   {P3_MIN, 110}, {P3_MAX, 10000}, {P4_MIN, 10},   {P4_MAX, 40},
                   {W0, 300},     {W1, 300},       {W2, 20},       {W3, 20},
                   {W4, 50},      {W5, 300},       {TIDLE, 300},   {TINIL, 25},
                   {TWUP, 50},    {PARITY, 0},     {DATA_BITS, 0}, {FIVE_BAUD_MOD, 0}});
  }
  if (protocol == J1850PWM || protocol == J1850PWM_PS)
    config.insert({{NODE_ADDRESS, 0xF1}, {NETWORK_LINE, 0}});
  if (protocol >= SCI_A_ENGINE && protocol <= SCI_B_TRANS) {
    config.insert({{T1_MAX, 20}, {T2_MAX, 100}, {T3_MAX, 50}, {T4_MAX, 20}, {T5_MAX, 100}});
  }
  return config;
}

Sim::Sim() : script(DefaultScript()) {}

Sim::~Sim() { Shutdown(); }

void Sim::Load() {
  std::string text;
  if (const char* path = std::getenv("PTSIM_SCRIPT"); path != nullptr && *path != '\0') {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      // Returning here also skips PTSIM_FAULTS and the idle-exit start; the script keeps its
      // defaults plus the error text.
      script.error = std::string("cannot read PTSIM_SCRIPT ") + path;
      return;
    }
    std::ostringstream all;
    all << file.rdbuf();
    // The added newline keeps a last line without one from running into the PTSIM_FAULTS text.
    text = all.str() + "\n";
  }
  if (const char* inline_text = std::getenv("PTSIM_FAULTS"); inline_text != nullptr)
    text += inline_text;
  ParseScript(text, script);
  if (script.idle_exit_ms) {
    std::lock_guard lock(mu);
    EnsureScheduler();
  }
}

bool Sim::Shutdown() {
  std::thread scheduler;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    // The thread is moved out under the lock but joined after its release, because SchedulerLoop
    // needs mu to see shutting_down and leave. The flag also stops EnsureScheduler from starting
    // another thread.
    scheduler = std::move(scheduler_);
  }
  changed.notify_all();
  if (scheduler.joinable()) scheduler.join();
  std::unique_lock lock(mu);
  return changed.wait_for(lock, std::chrono::seconds(1), [&] { return calls_active == 0; });
}

// The pointer goes into the device's channel map and is valid only while that channel stays there,
// so don't keep it after releasing mu.
Channel* Sim::FindChannel(uint32_t id) {
  if (!device) return nullptr;
  auto it = device->channels.find(id);
  return it == device->channels.end() ? nullptr : &it->second;
}

uint32_t Sim::Timestamp() const {
  if (!device) return 0;
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - device->opened).count());
}

int32_t Sim::CheckTx(const Channel& channel, const PASSTHRU_MSG& native, bool periodic) const {
  if (native.ProtocolID != channel.protocol) return ERR_MSG_PROTOCOL_ID;
  const uint32_t size = native.DataSize;
  if (size > PASSTHRU_MSG_DATA_SIZE) return ERR_INVALID_MSG;
  if (IsIsoTp(channel.protocol)) {
    // The CAN ID, then up to 4095 bytes (one frame's 7 for a periodic message).
    if (size < 4 || size > (periodic ? 4 + 7 : 4 + 4095)) return ERR_INVALID_MSG;
    const uint32_t id = CanId(std::vector<uint8_t>(native.Data, native.Data + 4));
    // An ISO-TP message needs a flow-control filter whose flow message carries the same CAN ID:
    // sending to 7E0 requires a filter with flow data 00 00 07 E0.
    for (const auto& [filter_id, filter] : channel.filters) {
      if (filter.type == FLOW_CONTROL_FILTER && filter.flow.data.size() >= 4 &&
          CanId(filter.flow.data) == id)
        return STATUS_NOERROR;
    }
    return ERR_NO_FLOW_CONTROL;
  }
  if (IsCanFamily(channel.protocol)) return size < 4 || size > 12 ? ERR_INVALID_MSG : 0;
  return size == 0 ? ERR_INVALID_MSG : STATUS_NOERROR;
}

void Sim::Deliver(Channel& channel, Msg msg, bool bypass_filters) {
  if (!bypass_filters && !Accepts(channel, msg)) return;
  // Stamped on queueing, so a delayed answer carries its delivery time and not that of the
  // request.
  msg.timestamp = Timestamp();
  channel.rx.push_back(std::move(msg));
  while (channel.rx.size() > kRxLimit) channel.rx.pop_front();
  changed.notify_all();
}

void Sim::Answer(uint32_t response_id, const std::vector<uint8_t>& payload, uint32_t tx_flags) {
  if (!device) return;
  const uint32_t id_flags = tx_flags & CAN_29BIT_ID;
  for (auto& [channel_id, channel] : device->channels) {
    if (!IsCanFamily(channel.protocol)) continue;
    std::vector<Msg> messages;
    if (IsIsoTp(channel.protocol)) {
      // More than 7 bytes do not fit a single frame, so the start indication goes first. A 20-byte
      // answer queues a 4-byte message with the ID, then one of 24 bytes.
      if (payload.size() > 7)
        messages.push_back(
            {channel.protocol, START_OF_MESSAGE | id_flags, 0, 0, 0, IdBytes(response_id)});
      std::vector<uint8_t> data = IdBytes(response_id);
      data.insert(data.end(), payload.begin(), payload.end());
      messages.push_back({channel.protocol, id_flags, 0, 0, 0, std::move(data)});
    } else {
      for (auto& frame : CanFrames(response_id, payload))
        messages.push_back({channel.protocol, id_flags, 0, 0, 0, std::move(frame)});
    }
    for (auto& msg : messages) {
      if (script.ecu_delay_ms == 0) {
        Deliver(channel, std::move(msg), false);
      } else {
        // Stores the channel's ID and not a pointer, because the channel may be gone when the
        // answer falls due. Filters are applied at that time, in Deliver.
        pending_.push_back(
            {Clock::now() + std::chrono::milliseconds(script.ecu_delay_ms), channel_id, msg});
        EnsureScheduler();
      }
    }
  }
}

void Sim::Transmit(Channel& channel, const Msg& msg) {
  // The echo is queued before any ECU is asked, so with no ECU delay the sender reads its own
  // message ahead of the answer.
  if (channel.config[LOOPBACK] == 1) {
    Msg echo = msg;
    echo.rx_status = TX_MSG_TYPE | (msg.tx_flags & CAN_29BIT_ID);
    Deliver(channel, std::move(echo), true);
  }
  if (!IsCanFamily(channel.protocol)) return;
  auto payload = RequestPayload(channel.protocol, msg);
  if (!payload) return;
  const uint32_t id = CanId(msg.data);
  for (const auto& ecu : script.ecus) {
    // An empty answer sends nothing, so a table entry with an empty value silences the ECU for
    // that request.
    if (auto answer = EcuAnswer(ecu, id, *payload); answer && !answer->empty())
      Answer(ecu.response_id, *answer, msg.tx_flags);
  }
}

void Sim::EnsureScheduler() {
  // Repeated calls are harmless while a thread runs. A new thread first blocks on mu until the
  // caller releases it.
  if (scheduler_running_ || shutting_down) return;
  scheduler_running_ = true;
  scheduler_ = std::thread([this] { SchedulerLoop(); });
}

// Holds mu for each whole pass and gives it up only in wait_until. Each pass handles what is due
// and sleeps until the earliest deadline found, at most one second, or until changed is notified.
void Sim::SchedulerLoop() {
  std::unique_lock lock(mu);
  while (!shutting_down) {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    // Delayed ECU answers.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due <= now) {
        // An answer whose channel has gone is dropped, yet still erased from pending_.
        if (Channel* channel = FindChannel(it->channel)) Deliver(*channel, it->msg, false);
        it = pending_.erase(it);
      } else {
        next = std::min(next, it->due);
        ++it;
      }
    }
    // Periodic messages; missed intervals are not made up.
    if (device) {
      for (auto& [channel_id, channel] : device->channels) {
        for (auto& [periodic_id, periodic] : channel.periodic) {
          if (periodic.next <= now) {
            Transmit(channel, periodic.msg);
            // Counts from now, not from the missed deadline: a 100 ms message due at 1000 but
            // handled at 1250 is sent once and falls due again at 1350.
            periodic.next = now + std::chrono::milliseconds(periodic.interval_ms);
          }
          next = std::min(next, periodic.next);
        }
      }
    }
    if (script.idle_exit_ms) {
      const auto idle_end = last_activity + std::chrono::milliseconds(*script.idle_exit_ms);
      // _Exit ends the whole host process at once, without running destructors or atexit handlers.
      // A call in progress holds it off.
      if (calls_active == 0 && idle_end <= now) std::_Exit(static_cast<int>(script.idle_exit_code));
      // While a call is active idle_end may already lie in the past; waiting at least 1 ms keeps
      // the loop from spinning.
      next = std::min(next, std::max(idle_end, now + std::chrono::milliseconds(1)));
    }
    changed.wait_until(lock, next);
  }
  scheduler_running_ = false;
}

}  // namespace movra::passthru_sim
