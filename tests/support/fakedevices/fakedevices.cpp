/*
 * Simulates network adapters in memory, with the test deciding what each call returns. An open on
 * FakeAdapter runs the next queued script or builds a default FakeDevice; either result goes
 * through Finish, which records the shared device and hands the opener a wrapper around it.
 * Settings and counters sit behind each object's mutex, while frames and read failures travel
 * through channels, so a blocked ReadFrame does not hold the lock. No lock is held while a script
 * runs or Configure waits.
 */
#include "fakedevices/fakedevices.h"

#include "core/select.h"

namespace movra::fakedevices {

namespace {

// Gives the opener sole ownership of a handle while the FakeDevice itself stays shared with the
// test. Destroying the handle does not call Close, so a test can tell from IsClosed whether the
// opener closed the device.
class DeviceHandle final : public endpoint::Device {
 public:
  explicit DeviceHandle(FakeDevicePtr device) : device_(std::move(device)) {}
  core::Status Close() override { return device_->Close(); }
  core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) override {
    return device_->Configure(ctx, prefix);
  }
  std::array<uint8_t, 6> MAC() const override { return device_->MAC(); }
  std::string Name() const override { return device_->Name(); }
  core::Result<std::vector<uint8_t>> ReadFrame() override { return device_->ReadFrame(); }
  core::Status WriteFrame(std::span<const uint8_t> frame) override {
    return device_->WriteFrame(frame);
  }

 private:
  FakeDevicePtr device_;
};

}  // namespace

// The 0x02 in the first byte marks the address as locally administered and unicast; TestMAC(3) is
// 02:00:5e:10:00:03.
std::array<uint8_t, 6> TestMAC(uint8_t n) { return {0x02, 0x00, 0x5e, 0x10, 0x00, n}; }

FakeDevice::FakeDevice(std::string name, std::array<uint8_t, 6> mac)
    : name_(std::move(name)), mac_(mac) {}

// Every call is counted, but only the first one closes the device and settles the result; later
// calls return that same result. An injected error is therefore reported although the device does
// close, and setting one after the first Close changes nothing.
core::Status FakeDevice::Close() {
  std::lock_guard lock(mu_);
  ++close_calls_;
  if (is_closed_) return close_result_;
  is_closed_ = true;
  // Wakes a ReadFrame that is blocked in its select.
  closed_.Close();
  if (close_error_) close_result_ = core::Fail(*close_error_);
  return close_result_;
}

core::Status FakeDevice::Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) {
  bool blocks;
  {
    std::lock_guard lock(mu_);
    if (is_closed_) return core::Fail(core::ErrClosed());
    blocks = configure_blocks_;
  }
  // The wait happens without mu_, so Close and the setters still work meanwhile. The flag was read
  // once at the start: clearing it or closing the device does not release a call already waiting,
  // only the end of ctx does.
  if (blocks) {
    ctx.Wait();
    return core::Fail(*ctx.Err());
  }
  std::lock_guard lock(mu_);
  // A prefix that fails here is not recorded, so Configured() lists only the successful calls.
  if (configure_error_) return core::Fail(*configure_error_);
  configured_.push_back(prefix);
  return core::Ok();
}

core::Result<std::vector<uint8_t>> FakeDevice::ReadFrame() {
  std::optional<core::Result<std::vector<uint8_t>>> out;
  // A case that delivers an empty optional leaves out unset, and the loop selects again; only a
  // frame, an injected error or the close ends it.
  while (!out) {
    core::Select()
        .Recv(closed_, [&] { out = core::Fail(core::ErrClosed()); })
        .Recv(read_errors_,
              [&](std::optional<core::Error> e) {
                if (e) out = core::Fail(*e);
              })
        .Recv(frames_,
              [&](std::optional<std::vector<uint8_t>> f) {
                if (f) out = std::move(*f);
              })
        .Run();
  }
  return std::move(*out);
}

core::Status FakeDevice::WriteFrame(std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  // A closed device reports ErrClosed even when a write error is set, and neither failure records
  // the frame.
  if (is_closed_) return core::Fail(core::ErrClosed());
  if (write_error_) return core::Fail(*write_error_);
  // The frame is copied because the span refers to memory of the caller, who may reuse it after
  // the call.
  written_.TrySend(std::vector<uint8_t>(frame.begin(), frame.end()));
  return core::Ok();
}

void FakeDevice::Inject(std::vector<uint8_t> frame) { frames_.TrySend(std::move(frame)); }
void FakeDevice::FailRead(core::Error error) { read_errors_.TrySend(std::move(error)); }

void FakeDevice::SetWriteError(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error);
}
void FakeDevice::SetConfigureError(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  configure_error_ = std::move(error);
}
void FakeDevice::SetCloseError(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  close_error_ = std::move(error);
}
void FakeDevice::SetConfigureBlocks(bool blocks) {
  std::lock_guard lock(mu_);
  configure_blocks_ = blocks;
}
std::vector<endpoint::IPv4Prefix> FakeDevice::Configured() const {
  std::lock_guard lock(mu_);
  return configured_;
}
bool FakeDevice::IsClosed() const {
  std::lock_guard lock(mu_);
  return is_closed_;
}
int FakeDevice::CloseCalls() const {
  std::lock_guard lock(mu_);
  return close_calls_;
}

std::unique_ptr<endpoint::Device> AsDevice(FakeDevicePtr device) {
  return std::make_unique<DeviceHandle>(std::move(device));
}

core::Result<std::vector<endpoint::Interface>> FakeAdapter::Interfaces(const core::Context& ctx) {
  // An ended context takes precedence over an injected error.
  if (auto err = ctx.Err()) return core::Fail(*err);
  std::lock_guard lock(mu_);
  if (interfaces_error_) return core::Fail(*interfaces_error_);
  return interfaces_;
}

// A queued script wins whatever the GUID is, and every call counts, failed ones included. The
// script and the match are taken out under mu_ but used after it is released: a script may block,
// and Finish locks mu_ itself, which would deadlock if it were still held.
core::Result<std::unique_ptr<endpoint::Device>> FakeAdapter::OpenEthernet(const core::Context& ctx,
                                                                          std::string_view guid) {
  OpenFunc open;
  std::optional<endpoint::Interface> match;
  {
    std::lock_guard lock(mu_);
    ++ethernet_opens_;
    if (!ethernet_.empty()) {
      open = std::move(ethernet_.front());
      ethernet_.pop_front();
    }
    for (const auto& candidate : interfaces_) {
      if (endpoint::SameGUID(candidate.GUID, guid)) {
        // Copied, because SetInterfaces may replace the list once the lock is gone.
        match = candidate;
        break;
      }
    }
  }
  // A script gets ctx as it is, even if already ended; the check below applies only to the default
  // device.
  if (open) return Finish(open(ctx));
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (!match) {
    return core::Fail(
        endpoint::NewError(endpoint::kCodeAdapterUnavailable, "找不到所选以太网适配器"));
  }
  return Finish(std::make_shared<FakeDevice>(match->Name, TestMAC(1)));
}

core::Result<std::unique_ptr<endpoint::Device>> FakeAdapter::OpenTAP(const core::Context& ctx) {
  OpenFunc open;
  int n;
  {
    std::lock_guard lock(mu_);
    // The number is fixed under the lock, so concurrent opens get different ones. Calls served by
    // a script count too: if the first call used a script, the second has n = 2 and its default
    // device gets TestMAC(3). TestMAC(1) is left to the default Ethernet device.
    n = ++tap_opens_;
    if (!tap_.empty()) {
      open = std::move(tap_.front());
      tap_.pop_front();
    }
  }
  if (open) return Finish(open(ctx));
  if (auto err = ctx.Err()) return core::Fail(*err);
  return Finish(std::make_shared<FakeDevice>("movra-tap", TestMAC(static_cast<uint8_t>(1 + n))));
}

// Must be called without mu_ held. A failed open is passed on and leaves no trace in Opened().
core::Result<std::unique_ptr<endpoint::Device>> FakeAdapter::Finish(
    core::Result<FakeDevicePtr> opened) {
  if (!opened) return core::Fail(opened.error());
  std::lock_guard lock(mu_);
  opened_.push_back(*opened);
  return AsDevice(*opened);
}

void FakeAdapter::SetInterfaces(std::vector<endpoint::Interface> interfaces) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(interfaces);
}
void FakeAdapter::SetInterfacesError(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  interfaces_error_ = std::move(error);
}
// An empty function uses up its turn, and that call falls back to the default device.
void FakeAdapter::QueueEthernet(OpenFunc open) {
  std::lock_guard lock(mu_);
  ethernet_.push_back(std::move(open));
}
void FakeAdapter::QueueTAP(OpenFunc open) {
  std::lock_guard lock(mu_);
  tap_.push_back(std::move(open));
}
// The list is a copy, but its pointers lead to the live devices that the openers use.
std::vector<FakeDevicePtr> FakeAdapter::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
int FakeAdapter::EthernetOpens() const {
  std::lock_guard lock(mu_);
  return ethernet_opens_;
}
int FakeAdapter::TAPOpens() const {
  std::lock_guard lock(mu_);
  return tap_opens_;
}

// The error is captured by value, so the script can outlive the caller's variable.
FakeAdapter::OpenFunc FakeAdapter::Fails(core::Error error) {
  return [error](const core::Context&) -> core::Result<FakeDevicePtr> { return core::Fail(error); };
}

FakeAdapter::OpenFunc FakeAdapter::BlocksUntilDone() {
  return [](const core::Context& ctx) -> core::Result<FakeDevicePtr> {
    ctx.Wait();
    // Err() is dereferenced without a check, which relies on Wait returning only once the context
    // has ended.
    return core::Fail(*ctx.Err());
  };
}

}  // namespace movra::fakedevices
