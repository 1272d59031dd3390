// The program's TAP device on /dev/net/tun: one slot's tap link opened as an endpoint::Device.
//
// Devices are not persistent: the kernel removes the link, with its address and routes, when
// the descriptor closes or the program dies, so nothing stale blocks the next session. Close
// still removes the routes and the address that this device added (only while they are still
// the same ones) before it turns the carrier off and lets the descriptor go.
//
// Open brings the link up with the carrier on and the alias "Movra TAP" (the program's mark);
// links and sockets belong to the network namespace of the calling thread.
//
// Thread safety: one reader, any number of writers, Configure/ConfigureRoutes and Close may run
// at the same time. Close marks the device closing and signals its eventfd so that a blocked
// ReadFrame returns core::ErrClosed(); it waits for every read and write in progress before it
// cleans up and closes the descriptor. Every Close returns the first call's result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sync.h"
#include "endpoint/adapter.h"
#include "netadapter/polled_device.h"
#include "netadapter/tap_address.h"
#include "netadapter/tap_slots.h"

namespace movra::netadapter {

inline constexpr std::string_view kMsgBadTAPMAC = "TAP 未返回有效的以太网 MAC 地址";
inline constexpr std::string_view kMsgFrameLength = "无效的以太网帧长度 {}";

class NetHelper;

struct TAPOptions {
  std::string tun_path = "/dev/net/tun";
  // Set when this process lacks the rights: the helper opens the link and makes every change
  // to it; the device reads and writes the descriptor it hands back.
  std::shared_ptr<NetHelper> helper;
  platform::NamedMutexOptions lock;
  AddressTimings timings;
};

class TapDevice final : public PolledDevice {
 public:
  // Opens (create: makes, refusing an existing link) the tap link `name` in the calling thread's
  // namespace. ErrTAPBusy when another descriptor holds it; `tap_missing` without the tun device.
  static core::Result<std::unique_ptr<TapDevice>> Open(const std::string& name, bool create,
                                                       const TAPOptions& options);
  ~TapDevice() override;

  core::Status Close() override;
  core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) override;
  // On-link session routes through this device; see TapAddressing::ConfigureRoutes.
  core::Status ConfigureRoutes(const core::Context& ctx,
                               std::span<const endpoint::IPv4Prefix> prefixes);
  std::array<uint8_t, 6> MAC() const override { return mac_; }
  std::string Name() const override { return name_; }
  int Index() const { return index_; }
  core::Status WriteFrame(std::span<const uint8_t> frame) override;

 private:
  core::Result<std::optional<std::vector<uint8_t>>> Read(bool wait) override;
  TapDevice(std::string name, int index, std::array<uint8_t, 6> mac, int fd, int stop_fd,
            RtnlSocket rtnl, RtnlSocket stats, const AddressTimings& timings,
            std::shared_ptr<NetHelper> helper);
  // Adds the growth of the link's tx_dropped (frames for the program that found the kernel's
  // queue full) to the process's dropped frames. Under read_mu_.
  void CountKernelDrops();
  // Counts an I/O in; false once closing.
  bool BeginIO();
  void EndIO();
  bool Closing();

  const std::string name_;
  const int index_;
  const std::array<uint8_t, 6> mac_;
  const int fd_;
  const int stop_fd_;
  const std::shared_ptr<NetHelper> helper_;  // null when this process makes the changes itself

  std::mutex io_mu_;  // closing_ and pending_
  std::condition_variable io_cv_;
  bool closing_ = false;
  int pending_ = 0;

  std::mutex read_mu_;
  RtnlSocket stats_;                                         // under read_mu_
  std::optional<uint64_t> tx_dropped_;                       // at the last reading; read_mu_
  std::chrono::steady_clock::time_point next_drop_check_{};  // under read_mu_
  std::vector<uint8_t> read_buf_;
  LookGate gate_;  // under read_mu_

  std::mutex configure_mu_;  // before io_mu_
  TapAddressing addressing_;

  core::Once close_once_;
  std::optional<core::Error> close_err_;
};

// Slot 0 under the set-up lock: opens the marked link or makes it; `adapter_unavailable`
// kMsgTAPNameTaken when another kind of link bears its name.
core::Result<std::unique_ptr<TapDevice>> OpenTAPDevice(const core::Context& ctx,
                                                       const TAPOptions& options);
// A free session slot (1..16) under the set-up lock (OpenSessionSlot).
core::Result<std::unique_ptr<endpoint::Device>> OpenSessionTAPDevice(const core::Context& ctx,
                                                                     const TAPOptions& options);
// "Can the tun device be opened": Ok, `tap_missing`, or `admin_required`.
core::Status CheckTUN(const TAPOptions& options);

}  // namespace movra::netadapter
