/*
 * Opens a TAP link and carries Ethernet frames between it and its callers until Close. The two
 * open functions at the end take the setup lock, list the existing links and hand a name to
 * TapDevice::Open, which gathers the descriptor, a stop eventfd and two netlink sockets. Reads and
 * writes count themselves in pending_ under io_mu_. Close sets closing_, signals the eventfd and
 * waits for that count to reach zero before it undoes the addressing and closes the descriptor.
 * Address and route changes are serialised by configure_mu_.
 */
#include "netadapter/tap_device.h"

#include "netadapter/helper_client.h"
#include "netadapter/netadapter.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/drops.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace movra::netadapter {

namespace {

constexpr std::string_view kActionOpen = "打开 TAP 设备";
// How often the reader adds the kernel's drops on the link to the dropped frames.
constexpr auto kDropCheck = std::chrono::seconds(1);
constexpr std::string_view kActionIO = "TAP 帧 I/O";
constexpr std::string_view kActionMedia = "启用 TAP 连接";

// These three errno values mean the device node or its driver is absent, which gets its own code;
// other values are reported as a plain open failure.
core::Error TUNOpenError(int err) {
  if (err == ENOENT || err == ENODEV || err == ENXIO)
    return endpoint::NewError(kCodeTAPMissing, kMsgTAPMissing);
  return OSError(kActionOpen, err);
}

// O_NONBLOCK is essential: reads and writes must return EAGAIN so that the wait happens in poll,
// where the stop eventfd can end it.
core::Result<platform::UniqueFd> OpenTUN(const TAPOptions& options) {
  platform::UniqueFd fd(::open(options.tun_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(TUNOpenError(errno));
  return fd;
}

// The lowest bit of the first octet marks a group address: 02:... passes, 01:... does not, nor
// does the all-zero address.
bool ValidMAC(const std::array<uint8_t, 6>& mac) {
  return (mac[0] & 1) == 0 && mac != std::array<uint8_t, 6>{};
}

}  // namespace

core::Result<std::unique_ptr<TapDevice>> TapDevice::Open(const std::string& name, bool create,
                                                         const TAPOptions& options) {
  if (name.empty() || name.size() >= IFNAMSIZ) return core::Fail(OSError(kActionOpen, EINVAL));
  platform::UniqueFd fd;
  int index = 0;
  if (options.helper) {
    // The helper makes the link, owned by this user, up with the carrier on and the mark.
    auto opened = options.helper->OpenTAP(name, create);
    if (!opened) {
      const int err = platform::ErrnoOf(opened.error());
      if (err == EBUSY) return core::Fail(ErrTAPBusy());
      // Without an errno there is nothing to map, and the helper's own error is passed on below.
      if (err != 0)
        return core::Fail(err == ENOENT || err == ENODEV || err == ENXIO
                              ? TUNOpenError(err)
                              : OSError(kActionOpen, err));
      return core::Fail(opened.error());
    }
    fd = std::move(opened->fd);
    index = opened->index;
  } else {
    auto opened = OpenTUN(options);
    if (!opened) return core::Fail(opened.error());
    fd = std::move(*opened);
    ifreq ifr{};
    // The length check above leaves room for the terminating zero that the cleared struct
    // supplies.
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    // IFF_NO_PI keeps the 4-byte packet information header off each frame. IFF_TUN_EXCL makes
    // creation fail with EBUSY when the name already exists, instead of attaching to that link.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (create ? IFF_TUN_EXCL : 0);
    if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
      int err = errno;
      if (err == EBUSY) return core::Fail(ErrTAPBusy());
      return core::Fail(OSError(kActionOpen, err));
    }
  }
  ifreq hw{};
  // The TUN descriptor answers for the link it is attached to, so no name is filled in.
  if (::ioctl(fd.Get(), SIOCGIFHWADDR, &hw) != 0) return core::Fail(OSError("读取 TAP MAC", errno));
  std::array<uint8_t, 6> mac{};
  std::memcpy(mac.data(), hw.ifr_hwaddr.sa_data, mac.size());
  if (!ValidMAC(mac))
    return core::Fail(endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgBadTAPMAC));
  // Without the helper the index can only be looked up now, since a new link does not exist before
  // TUNSETIFF.
  if (index == 0) index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return core::Fail(OSError(kActionOpen, errno));
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return core::Fail(OSError(kActionMedia, rtnl.error()));
  if (!options.helper) {
    int on = 1;
    if (::ioctl(fd.Get(), TUNSETCARRIER, &on) != 0) return core::Fail(OSError(kActionMedia, errno));
    const std::string alias(kManagedTAPAlias);
    if (auto status = rtnl->SetLink(index, true, &alias); !status)
      return core::Fail(OSError(kActionMedia, status.error()));
  }
  platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return core::Fail(OSError(kActionOpen, errno));
  // A second socket, because the reader polls the drop statistics while another thread may be
  // changing addresses, and one socket must not serve two threads at once.
  auto rtnl_addr = RtnlSocket::Open();
  if (!rtnl_addr) return core::Fail(OSError(kActionMedia, rtnl_addr.error()));
  // From here on the device owns both descriptors; on the failure paths above, UniqueFd closes
  // them.
  return std::unique_ptr<TapDevice>(new TapDevice(name, index, mac, fd.Release(), stop.Release(),
                                                  std::move(*rtnl_addr), std::move(*rtnl),
                                                  options.timings, options.helper));
}

// The helper also serves as the addressing's writer; when it is null, TapAddressing makes its
// changes over its own socket.
TapDevice::TapDevice(std::string name, int index, std::array<uint8_t, 6> mac, int fd, int stop_fd,
                     RtnlSocket rtnl, RtnlSocket stats, const AddressTimings& timings,
                     std::shared_ptr<NetHelper> helper)
    : name_(std::move(name)),
      index_(index),
      mac_(mac),
      fd_(fd),
      stop_fd_(stop_fd),
      helper_(helper),
      stats_(std::move(stats)),
      read_buf_(endpoint::kMaxFrameSize),
      addressing_(std::move(rtnl), index, timings, std::move(helper)) {
  CountKernelDrops();  // what the link dropped before it was ours is not counted
}

// Adds only the growth since the last reading. Readings of 100, 103 and 103 count 0, 3 and 0, as
// the first one just sets the baseline; a lower reading counts nothing and becomes the new
// baseline.
void TapDevice::CountKernelDrops() {
  auto dropped = stats_.TxDropped(index_);
  if (!dropped) return;  // counted at the next reading that works
  if (tx_dropped_ && *dropped > *tx_dropped_) {
    core::CountDrop(core::DropPoint::kTAP, *dropped - *tx_dropped_);
  }
  tx_dropped_ = *dropped;
}

// Close releases fd_ but not the eventfd, which is closed here. A caller that wants the cleanup
// errors must call Close itself first.
TapDevice::~TapDevice() {
  (void)Close();
  ::close(stop_fd_);
}

// The check and the increment share one lock, so Close cannot see a zero count while an operation
// is slipping in. Each true result needs one EndIO.
bool TapDevice::BeginIO() {
  std::lock_guard lock(io_mu_);
  if (closing_) return false;
  ++pending_;
  return true;
}

void TapDevice::EndIO() {
  std::lock_guard lock(io_mu_);
  if (--pending_ == 0) io_cv_.notify_all();
}

bool TapDevice::Closing() {
  std::lock_guard lock(io_mu_);
  return closing_;
}

// An empty optional means no frame is ready and is returned only when wait is false. read_mu_
// guards the buffer, the gate and the drop check time, so a call without waiting can still block
// behind a waiting reader.
core::Result<std::optional<std::vector<uint8_t>>> TapDevice::Read(bool wait) {
  std::lock_guard read_lock(read_mu_);
  if (!BeginIO()) return core::Fail(core::ErrClosed());
  struct Done {
    TapDevice* self;
    ~Done() { self->EndIO(); }
  } done{this};
  for (;;) {
    if (wait) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_drop_check_) {
        next_drop_check_ = now + kDropCheck;
        CountKernelDrops();
      }
    }
    if (gate_.ShouldLook(wait)) {
      ssize_t n = ::read(fd_, read_buf_.data(), read_buf_.size());
      if (n == 0) return core::Fail(core::ErrEOF());
      if (n > 0) {
        if (static_cast<size_t>(n) < endpoint::kMinFrameSize) {
          core::CountDrop(core::DropPoint::kTAP);  // not even an Ethernet header
          continue;
        }
        return std::vector<uint8_t>(read_buf_.begin(), read_buf_.begin() + n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return core::Fail(OSError(kActionIO, errno));
      // The queue is drained: a waiting read goes on to poll, and the gate hears of the wakeup
      // afterwards.
      gate_.Looked(true);
    }
    if (!wait) return std::nullopt;
    // There is no timeout, so only a frame, a signal or the eventfd ends the wait. Nothing reads
    // the eventfd back, so once signalled it ends every later poll as well.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return core::Fail(OSError(kActionIO, errno));
    if (fds[1].revents != 0) return core::Fail(core::ErrClosed());
    gate_.Woken();
  }
}

// One write carries one whole frame, so a partial count is an error and the rest is not sent
// separately. When the device takes no more, the call waits for room or for Close.
core::Status TapDevice::WriteFrame(std::span<const uint8_t> frame) {
  if (frame.size() < endpoint::kMinFrameSize || frame.size() > endpoint::kMaxFrameSize)
    return core::Fail(core::Error::New(fmt::format(fmt::runtime(kMsgFrameLength), frame.size())));
  if (!BeginIO()) return core::Fail(core::ErrClosed());
  struct Done {
    TapDevice* self;
    ~Done() { self->EndIO(); }
  } done{this};
  for (;;) {
    ssize_t n = ::write(fd_, frame.data(), frame.size());
    if (n >= 0) {
      if (static_cast<size_t>(n) != frame.size()) return core::Fail(core::ErrShortWrite());
      return core::Ok();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return core::Fail(OSError(kActionIO, errno));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return core::Fail(OSError(kActionIO, errno));
    if (fds[1].revents != 0) return core::Fail(core::ErrClosed());
  }
}

core::Status TapDevice::Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) {
  std::lock_guard lock(configure_mu_);
  // Checked under configure_mu_: Close sets closing_ before it takes this lock, so a call that
  // gets the lock after the cleanup adds nothing.
  if (Closing()) return core::Fail(core::ErrClosed());
  return addressing_.Configure(ctx, prefix);
}

core::Status TapDevice::ConfigureRoutes(const core::Context& ctx,
                                        std::span<const endpoint::IPv4Prefix> prefixes) {
  std::lock_guard lock(configure_mu_);
  if (Closing()) return core::Fail(core::ErrClosed());
  return addressing_.ConfigureRoutes(ctx, prefixes);
}

// The cleanup runs once, and its outcome is kept in close_err_ for later calls. A failing step is
// noted and the remaining ones still run.
core::Status TapDevice::Close() {
  close_once_.Do([this] {
    std::vector<core::Error> errors;
    {
      std::unique_lock lock(io_mu_);
      closing_ = true;
      uint64_t one = 1;
      if (::write(stop_fd_, &one, sizeof(one)) < 0)
        errors.push_back(platform::SysError("eventfd", errno));
      // The wait releases io_mu_, which EndIO needs in order to count down.
      io_cv_.wait(lock, [this] { return pending_ == 0; });
    }
    // Waits for a Configure in progress, then removes routes and address while the descriptor
    // still holds the link.
    std::lock_guard lock(configure_mu_);
    if (auto status = addressing_.RemoveRoutes(0); !status) errors.push_back(status.error());
    if (auto status = addressing_.RemoveAddress(); !status) errors.push_back(status.error());
    int off = 0;
    // With the helper, this process may lack the right to switch the carrier, so EPERM is not
    // reported.
    if (::ioctl(fd_, TUNSETCARRIER, &off) != 0 && !(helper_ && errno == EPERM))
      errors.push_back(platform::SysError("TUNSETCARRIER", errno));
    if (::close(fd_) != 0) errors.push_back(platform::SysError("close", errno));
    if (!errors.empty())
      close_err_ = errors.size() == 1 ? errors.front() : core::Error::Join(errors);
  });
  if (close_err_) return core::Fail(*close_err_);
  return core::Ok();
}

namespace {

core::Result<std::vector<TAPRegistration>> ReadRegistrations() {
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) return core::Fail(OSError("枚举 TAP 驱动", rtnl.error()));
  auto links = rtnl->Links();
  if (!links) return core::Fail(OSError("枚举 TAP 驱动", links.error()));
  return TAPRegistrations(*links);
}

}  // namespace

// Uses slot 0 only: a marked link there is reused, an unmarked one is refused, and a missing one
// is created. The setup lock is held from the listing to the return, so that others taking it
// cannot change the slot in between.
core::Result<std::unique_ptr<TapDevice>> OpenTAPDevice(const core::Context& ctx,
                                                       const TAPOptions& options) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  auto lock = LockTAPSetup(ctx, options.lock);
  if (!lock) return core::Fail(lock.error());
  auto regs = ReadRegistrations();
  if (!regs) return core::Fail(regs.error());
  std::optional<TAPRegistration> existing;
  for (const auto& reg : *regs) {
    if (reg.slot != 0) continue;
    if (!reg.marked)
      return core::Fail(endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgTAPNameTaken));
    existing = reg;
  }
  auto device = TapDevice::Open(SlotName(0), !existing, options);
  if (device) {
    // Cancellation during the open must not hand out a device, so it is closed again.
    if (auto err = ctx.Err()) {
      (void)(*device)->Close();
      return core::Fail(*err);
    }
  }
  return device;
}

core::Result<std::unique_ptr<endpoint::Device>> OpenSessionTAPDevice(const core::Context& ctx,
                                                                     const TAPOptions& options) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  auto lock = LockTAPSetup(ctx, options.lock);
  if (!lock) return core::Fail(lock.error());
  auto regs = ReadRegistrations();
  if (!regs) return core::Fail(regs.error());
  // Converts the result to the endpoint::Device interface that the slot chooser works with.
  auto open = [&](const std::string& name, bool create) -> DeviceResult {
    auto device = TapDevice::Open(name, create, options);
    if (!device) return core::Fail(device.error());
    return std::unique_ptr<endpoint::Device>(std::move(*device));
  };
  // Registered links are opened under their present name without creating; a free slot number is
  // turned into a name and must be new.
  auto device = OpenSessionSlot(
      ctx, *regs, [&](const TAPRegistration& reg) { return open(reg.link.Name, false); },
      [&](uint32_t slot) { return open(SlotName(slot), true); });
  if (device) {
    if (auto err = ctx.Err()) {
      (void)(*device)->Close();
      return core::Fail(*err);
    }
  }
  return device;
}

// Opens the device node and closes it again on return. Without TUNSETIFF no link is made.
core::Status CheckTUN(const TAPOptions& options) {
  auto fd = OpenTUN(options);
  if (!fd) return core::Fail(fd.error());
  return core::Ok();
}

}  // namespace movra::netadapter
