// The simulated vendor device: one device with its channels on a simulated vehicle bus.
//
// Bus model. Every channel of the CAN family (CAN, ISO15765 and their J2534-2 forms) sits on one
// CAN bus with the script's ECUs. A message written on a channel
//  - comes back on that channel with RxStatus TX_MSG_TYPE when its LOOPBACK parameter is 1
//    (loopback messages skip the filters);
//  - reaches the ECUs: on an ISO 15765 channel the message is one request (the 4-byte CAN ID,
//    then the payload; segmentation is the device's business), on a raw CAN channel a single
//    frame with an ISO-TP single-frame header is one request;
//  - an ECU's answer goes to every CAN-family channel whose filters pass it: an ISO 15765
//    channel gets the whole answer (after a START_OF_MESSAGE indication with the CAN ID alone
//    when the answer needs more than one frame), a raw CAN channel gets the frames (first and
//    consecutive frames are sent without waiting for flow control).
// Other protocols have no ECU: only loopback. Receive queues hold at most kRxLimit messages
// (the oldest are dropped).
//
// Standard library only: the i386 build compiles it too. Everything is guarded by Sim::mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "j2534/passthru_api.h"
#include "script.h"

namespace movra::passthru_sim {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kRxLimit = 4096;
// The vendor IDs start here, far from the small numbers a caller might invent.
inline constexpr uint32_t kDeviceIdBase = 0x00D10000;
inline constexpr uint32_t kChannelIdBase = 0x00C40000;
inline constexpr uint32_t kFilterIdBase = 0x00F10000;
inline constexpr uint32_t kPeriodicIdBase = 0x00E10000;

struct Msg {
  uint32_t protocol = 0, rx_status = 0, tx_flags = 0, timestamp = 0, extra = 0;
  std::vector<uint8_t> data;
};

// The message of a native structure; DataSize must have been checked (at most 4128).
Msg FromNative(const PASSTHRU_MSG& native);
void ToNative(const Msg& msg, PASSTHRU_MSG& native);

struct Filter {
  uint32_t type = 0;
  Msg mask, pattern, flow;
};

struct Periodic {
  Msg msg;
  uint32_t interval_ms = 0;
  Clock::time_point next;
};

struct Channel {
  uint32_t id = 0, protocol = 0, flags = 0, baud = 0;
  std::map<uint32_t, uint32_t> config;
  std::deque<Msg> rx;
  std::map<uint32_t, Filter> filters;
  std::map<uint32_t, Periodic> periodic;
  std::set<uint8_t> funct_table;  // J1850PWM functional addresses
  uint32_t sw_can_speed = 0;      // SW_CAN_HS or SW_CAN_NS, once set
  std::vector<uint8_t> poll_response;
  std::optional<uint8_t> master_id;
};

struct Device {
  uint32_t id = 0;
  Clock::time_point opened;
  std::map<uint32_t, Channel> channels;
  std::map<uint32_t, uint32_t> pin_voltage;  // pin -> millivolts (VOLTAGE_OFF: off)
  uint32_t prog_voltage_mv = 0;              // the last voltage switched on
  std::vector<uint32_t> dice_led;            // the last DiCE LED control words
  std::map<uint32_t, uint32_t> dice_controls;
};

bool IsCanFamily(uint32_t protocol);
bool IsIsoTp(uint32_t protocol);
bool KnownProtocol(uint32_t protocol);
// STATUS_NOERROR when a channel of `protocol` accepts these flags and this baud rate.
int32_t CheckConnect(uint32_t protocol, uint32_t flags, uint32_t baud);
// The GET_CONFIG / SET_CONFIG parameters a channel has, with their starting values.
std::map<uint32_t, uint32_t> DefaultConfig(uint32_t protocol, uint32_t baud);

class Sim {
 public:
  Sim();
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Reads the script from the environment; called once while loading.
  void Load();
  // Stops the scheduler and wakes every waiting call; waits up to 1 s for calls to leave.
  // False when some call is still inside (the Sim must then not be destroyed).
  bool Shutdown();

  Script script;
  std::mutex mu;
  std::condition_variable changed;  // any receive queue grew, or a device or channel went
  std::optional<Device> device;
  uint32_t opens = 0, channels_made = 0, filters_made = 0, periodics_made = 0;
  bool shutting_down = false;
  int calls_active = 0;
  Clock::time_point last_activity = Clock::now();

  Channel* FindChannel(uint32_t id);
  // STATUS_NOERROR when `native` may be sent on `channel` (protocol, size, flow control).
  int32_t CheckTx(const Channel& channel, const PASSTHRU_MSG& native, bool periodic) const;
  // Sends msg from channel onto the bus (loopback, ECUs).
  void Transmit(Channel& channel, const Msg& msg);
  // Queues msg on channel when its filters pass it (or bypass_filters).
  void Deliver(Channel& channel, Msg msg, bool bypass_filters);
  // Starts the scheduler thread when it is not running (periodic messages, delayed answers,
  // idle exit).
  void EnsureScheduler();
  uint32_t Timestamp() const;

 private:
  struct Pending {
    Clock::time_point due;
    uint32_t channel;
    Msg msg;
  };
  void SchedulerLoop();
  void Answer(uint32_t response_id, const std::vector<uint8_t>& payload, uint32_t tx_flags);

  std::thread scheduler_;
  bool scheduler_running_ = false;
  std::vector<Pending> pending_;
};

// The one simulator of this library instance (made while loading).
Sim& TheSim();

}  // namespace movra::passthru_sim
