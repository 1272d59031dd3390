// Fakes of the adapter seam for tests: a FakeAdapter with a scripted interface list and scripted
// opens, and FakeDevice, a frame device driven by the test.
//
// A FakeDevice's ReadFrame blocks until the test injects a frame or a read failure, or until the
// device is closed (then core::ErrClosed()), like the real devices. Written frames are kept on a
// channel for the test. Every failure can be injected. The opener of a device owns the
// endpoint::Device it got; the test keeps a shared handle to the same FakeDevice.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"

namespace movra::fakedevices {

class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
 public:
  FakeDevice(std::string name, std::array<uint8_t, 6> mac);

  // The device seam, as the opener sees it.
  core::Status Close();
  core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix);
  std::array<uint8_t, 6> MAC() const { return mac_; }
  std::string Name() const { return name_; }
  core::Result<std::vector<uint8_t>> ReadFrame();
  core::Status WriteFrame(std::span<const uint8_t> frame);

  // Test side.
  // A frame for ReadFrame (queued; at most 256 waiting).
  void Inject(std::vector<uint8_t> frame);
  // Injected frames that no ReadFrame has taken yet.
  size_t Pending() const { return frames_.Len(); }
  // The next ReadFrame (or the one blocked now) fails with error.
  void FailRead(core::Error error);
  void SetWriteError(std::optional<core::Error> error);
  void SetConfigureError(std::optional<core::Error> error);
  void SetCloseError(std::optional<core::Error> error);
  // Configure blocks until its context ends (then returns the context's error) while set.
  void SetConfigureBlocks(bool blocks);
  // Frames that WriteFrame accepted, in order.
  core::Chan<std::vector<uint8_t>> Written() const { return written_; }
  std::vector<endpoint::IPv4Prefix> Configured() const;
  bool IsClosed() const;
  int CloseCalls() const;

 private:
  const std::string name_;
  const std::array<uint8_t, 6> mac_;
  core::Chan<std::vector<uint8_t>> frames_{256};
  core::Chan<core::Error> read_errors_{16};
  core::Chan<std::monostate> closed_{0};
  core::Chan<std::vector<uint8_t>> written_{1024};

  mutable std::mutex mu_;
  bool is_closed_ = false;
  int close_calls_ = 0;
  core::Status close_result_;
  std::optional<core::Error> write_error_;
  std::optional<core::Error> configure_error_;
  std::optional<core::Error> close_error_;
  bool configure_blocks_ = false;
  std::vector<endpoint::IPv4Prefix> configured_;
};

using FakeDevicePtr = std::shared_ptr<FakeDevice>;

// An endpoint::Device that forwards to a shared FakeDevice.
std::unique_ptr<endpoint::Device> AsDevice(FakeDevicePtr device);

class FakeAdapter : public endpoint::Adapter {
 public:
  using OpenFunc = std::function<core::Result<FakeDevicePtr>(const core::Context& ctx)>;

  FakeAdapter() = default;

  core::Result<std::vector<endpoint::Interface>> Interfaces(const core::Context& ctx) override;
  core::Result<std::unique_ptr<endpoint::Device>> OpenEthernet(const core::Context& ctx,
                                                               std::string_view guid) override;
  core::Result<std::unique_ptr<endpoint::Device>> OpenTAP(const core::Context& ctx) override;

  // Test side.
  void SetInterfaces(std::vector<endpoint::Interface> interfaces);
  // Every Interfaces call fails with error while set.
  void SetInterfacesError(std::optional<core::Error> error);
  // Results for the next OpenEthernet calls, used once each in order. With none queued, an
  // interface with the GUID (ignoring case) opens a new device named after it; other GUIDs fail
  // with adapter_unavailable.
  void QueueEthernet(OpenFunc open);
  // The same for OpenTAP; with none queued a new device "movra-tap" opens, with the MAC address
  // TestMAC(1 + n) for the n-th OpenTAP call, so that every member has its own.
  void QueueTAP(OpenFunc open);
  // Every device opened so far, in order.
  std::vector<FakeDevicePtr> Opened() const;
  int EthernetOpens() const;
  int TAPOpens() const;

  // Ready-made scripts.
  static OpenFunc Fails(core::Error error);
  // Blocks until ctx ends and returns its error.
  static OpenFunc BlocksUntilDone();

 private:
  core::Result<std::unique_ptr<endpoint::Device>> Finish(core::Result<FakeDevicePtr> opened);

  mutable std::mutex mu_;
  std::vector<endpoint::Interface> interfaces_;
  std::optional<core::Error> interfaces_error_;
  std::deque<OpenFunc> ethernet_;
  std::deque<OpenFunc> tap_;
  std::vector<FakeDevicePtr> opened_;
  int ethernet_opens_ = 0;
  int tap_opens_ = 0;
};

// A locally administered MAC address ending in n.
std::array<uint8_t, 6> TestMAC(uint8_t n);

}  // namespace movra::fakedevices
