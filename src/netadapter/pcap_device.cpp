#include "netadapter/pcap_device.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/drops.h"
#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

// Merged packets may exceed the largest frame before they are cut into segments.
constexpr int kSnapLength = 262144;
constexpr int kReadTimeoutMillis = 50;
// The kernel's capture ring. libpcap's default (2 MiB) holds only about 32 merged 64 KiB packets,
// less than one TCP window of a fast flow; a burst beyond the ring is lost before it is read.
constexpr int kCaptureBufferBytes = 16 << 20;

constexpr std::string_view kMsgNoEthernetFrames = "所选网卡未提供以太网帧";
constexpr std::string_view kMsgNoLongerEthernet = "所选适配器已无法提供以太网帧";
constexpr std::string_view kMsgReadFailed = "Npcap 网卡读取失败";
constexpr std::string_view kMsgConfigureRefused = "不能通过 Movra 配置 Server 网卡的 IP";

core::Error Unavailable(std::string_view message) {
  return endpoint::NewError(endpoint::kCodeAdapterUnavailable, message);
}

// "<action>失败（<library text>）".
core::Error PcapError(std::string_view action, std::string_view text) {
  return Unavailable(fmt::format("{}失败（{}）", action, text));
}

}  // namespace

core::Result<std::unique_ptr<PcapDevice>> PcapDevice::Open(const LinkRow& row,
                                                           const DeviceTimings& timings) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_create(row.Name.c_str(), errbuf);
  if (handle == nullptr) return core::Fail(PcapError("打开 Npcap 网卡", errbuf));
  auto fail = [&](core::Error err) -> core::Result<std::unique_ptr<PcapDevice>> {
    pcap_close(handle);
    return core::Fail(std::move(err));
  };
  pcap_set_snaplen(handle, kSnapLength);
  pcap_set_promisc(handle, 1);
  pcap_set_immediate_mode(handle, 1);
  pcap_set_timeout(handle, kReadTimeoutMillis);
  pcap_set_buffer_size(handle, kCaptureBufferBytes);
  int activated = pcap_activate(handle);
  if (activated == PCAP_ERROR_PERM_DENIED)
    return fail(endpoint::NewError(endpoint::kCodeAdminRequired, kMsgAdminRequired));
  if (activated == PCAP_ERROR_NO_SUCH_DEVICE) return fail(Unavailable(kMsgAdapterNotFound));
  if (activated < 0) return fail(PcapError("打开 Npcap 网卡", pcap_geterr(handle)));
  if (pcap_datalink(handle) != DLT_EN10MB) return fail(Unavailable(kMsgNoEthernetFrames));
  if (pcap_setnonblock(handle, 1, errbuf) != 0)
    return fail(PcapError("设置 Npcap 非阻塞读取", errbuf));
  int capture_fd = pcap_get_selectable_fd(handle);
  if (capture_fd < 0) return fail(OSError("打开 Npcap 数据就绪事件", EBADF));
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail(OSError("创建 Npcap 停止事件", errno));
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) {
    ::close(stop_fd);
    return fail(OSError("读取所选以太网适配器状态", rtnl.error()));
  }
  return std::unique_ptr<PcapDevice>(
      new PcapDevice(row, timings, handle, capture_fd, stop_fd, std::move(*rtnl)));
}

core::Result<std::unique_ptr<PcapDevice>> PcapDevice::OpenSocket(const LinkRow& row,
                                                                 const DeviceTimings& timings,
                                                                 platform::UniqueFd socket) {
  if (!socket) return core::Fail(OSError("打开 Npcap 网卡", EBADF));
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return core::Fail(OSError("创建 Npcap 停止事件", errno));
  auto rtnl = RtnlSocket::Open();
  if (!rtnl) {
    ::close(stop_fd);
    return core::Fail(OSError("读取所选以太网适配器状态", rtnl.error()));
  }
  return std::unique_ptr<PcapDevice>(
      new PcapDevice(row, timings, nullptr, socket.Release(), stop_fd, std::move(*rtnl)));
}

PcapDevice::PcapDevice(const LinkRow& row, const DeviceTimings& timings, pcap* handle,
                       int capture_fd, int stop_fd, RtnlSocket rtnl)
    : row_(row),
      guid_(InterfaceGUID(row.Name)),
      timings_(timings),
      handle_(handle),
      capture_fd_(capture_fd),
      stop_fd_(stop_fd),
      rtnl_(std::move(rtnl)) {
  std::memcpy(mac_.data(), row.Address.data(), std::min(row.Address.size(), mac_.size()));
  mtu_ = ReadMTU();
  // Left uninitialised: only the pages that frames reach are ever backed.
  if (handle_ == nullptr) {
    socket_buf_.reset(new uint8_t[kReadBatch * kSnapLength]);
    socket_control_.reset(new SocketControl[kReadBatch]);
  }
}

size_t PcapDevice::ReadMTU() const {
  ifreq request{};
  if (row_.Name.size() >= sizeof(request.ifr_name)) return 0;
  std::memcpy(request.ifr_name, row_.Name.data(), row_.Name.size());
  // Any socket answers for its namespace; the capture's own is in the adapter's.
  if (::ioctl(capture_fd_, SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return 0;
  return static_cast<size_t>(request.ifr_mtu);
}

WireFrameCounts PcapDevice::WireCounts() const {
  std::lock_guard lock(counts_mu_);
  return counts_;
}

PcapDevice::~PcapDevice() { (void)Close(); }

void PcapDevice::CountRingDrops() {
  if (handle_ == nullptr) {
    // The socket's counts start again at every reading.
    tpacket_stats stats{};
    socklen_t len = sizeof(stats);
    if (::getsockopt(capture_fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0 &&
        stats.tp_drops != 0)
      core::CountDrop(core::DropPoint::kCaptureRing, stats.tp_drops);
    return;
  }
  pcap_stat stats{};
  if (pcap_stats(handle_, &stats) != 0) return;
  // Both counts run from the capture's start; only their growth is new.
  const uint64_t dropped = uint64_t{stats.ps_drop} + stats.ps_ifdrop;
  if (dropped > ring_drops_) core::CountDrop(core::DropPoint::kCaptureRing, dropped - ring_drops_);
  ring_drops_ = dropped;
}

core::Status PcapDevice::Configure(const core::Context&, const endpoint::IPv4Prefix&) {
  return core::Fail(Unavailable(kMsgConfigureRefused));
}

core::Status PcapDevice::CheckLink() {
  auto fresh = rtnl_.Link(row_.Index);
  if (!fresh) {
    if (platform::ErrnoOf(fresh.error()) == ENODEV)
      return core::Fail(Unavailable(kMsgAdapterNotFound));
    return core::Fail(OSError("读取所选以太网适配器状态", fresh.error()));
  }
  // A renamed link has another GUID: for the session it is another adapter.
  if (!SameGUID(InterfaceGUID(fresh->Name), guid_))
    return core::Fail(Unavailable(kMsgAdapterNotFound));
  fresh->Wireless = row_.Wireless;
  fresh->DevType = row_.DevType;
  bool physical = PhysicalEthernet(*fresh);
  if (!physical && !VirtualEthernet(*fresh)) return core::Fail(Unavailable(kMsgNoLongerEthernet));
  LinkStatus status = ConnectionStatus(*fresh, physical);
  if (!status.connected)
    return core::Fail(Unavailable(fmt::format("{}{}", kMsgAdapterPrefix, status.label)));
  return core::Ok();
}

core::Result<std::optional<std::vector<uint8_t>>> PcapDevice::Read(bool wait) {
  std::lock_guard read_lock(read_mu_);
  for (;;) {
    if (done_.load(std::memory_order_acquire)) return core::Fail(core::ErrClosed());
    if (!pending_.empty()) {
      std::vector<uint8_t> next = std::move(pending_.front());
      pending_.pop_front();
      return next;
    }
    auto now = std::chrono::steady_clock::now();
    // The adapter's checks are the waiting reader's: a look that does not wait skips them.
    if (wait && now >= next_link_check_) {
      next_link_check_ = now + timings_.link_check;
      if (auto status = CheckLink(); !status) return core::Fail(status.error());
      if (size_t mtu = ReadMTU(); mtu != 0) mtu_ = mtu;
      CountRingDrops();
    }
    // A batch that came back short emptied the capture.
    if (gate_.ShouldLook(wait)) {
      auto got = handle_ == nullptr ? ReadSocketBatch() : ReadRingBatch();
      if (!got) return core::Fail(got.error());
      gate_.Looked(*got < kReadBatch);
      if (*got != 0) continue;
    }
    if (!wait) return std::nullopt;
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {capture_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timings_.wait.count())) < 0 && errno != EINTR)
      return core::Fail(OSError("等待 Npcap 数据", errno));
    gate_.Woken();
  }
}

void PcapDevice::TakeCaptured(std::span<const uint8_t> captured, size_t wire_length) {
  if (captured.size() != wire_length || captured.size() < endpoint::kMinFrameSize) {
    core::CountDrop(core::DropPoint::kCaptureSkipped);  // truncated: skip it
    return;
  }
  WireFrameCounts counts;
  mended_.clear();
  WireFrames(std::vector<uint8_t>(captured.begin(), captured.end()), mtu_, mended_, &counts);
  if (counts.segmented != 0 || counts.completed != 0 || counts.dropped != 0) {
    std::lock_guard lock(counts_mu_);
    counts_.segmented += counts.segmented;
    counts_.completed += counts.completed;
    counts_.dropped += counts.dropped;
    core::CountDrop(core::DropPoint::kSegmenter, counts.dropped);
  }
  for (auto& piece : mended_) {
    if (piece.size() < endpoint::kMinFrameSize || piece.size() > endpoint::kMaxFrameSize) {
      core::CountDrop(core::DropPoint::kCaptureSkipped);  // out of bounds: skip it
      continue;
    }
    pending_.push_back(std::move(piece));
  }
}

core::Result<size_t> PcapDevice::ReadRingBatch() {
  // Every frame the ring holds, up to the batch, in one call: libpcap looks at the ring's memory
  // and makes a system call only when the first frame is not there yet.
  const int got = pcap_dispatch(
      handle_, static_cast<int>(kReadBatch),
      [](u_char* user, const pcap_pkthdr* header, const u_char* data) {
        auto* self = reinterpret_cast<PcapDevice*>(user);
        if (header == nullptr || data == nullptr) return;
        self->TakeCaptured(std::span<const uint8_t>(data, header->caplen), header->len);
      },
      reinterpret_cast<u_char*>(this));
  if (got == PCAP_ERROR_BREAK) return core::Fail(core::ErrEOF());
  if (got < 0) return core::Fail(Unavailable(kMsgReadFailed));
  return static_cast<size_t>(got);
}

core::Result<size_t> PcapDevice::ReadSocketBatch() {
  // Room for a VLAN tag in front of each frame, so that putting it back moves no more than the
  // header.
  constexpr size_t kTagRoom = 4;
  const size_t slot = kSnapLength;
  std::array<iovec, kReadBatch> iov;
  std::array<mmsghdr, kReadBatch> msgs;
  for (size_t i = 0; i < kReadBatch; ++i) {
    iov[i] = {socket_buf_.get() + i * slot + kTagRoom, slot - kTagRoom};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = socket_control_[i].data;
    msgs[i].msg_hdr.msg_controllen = sizeof(socket_control_[i].data);
  }
  int n;
  do {
    n = ::recvmmsg(capture_fd_, msgs.data(), kReadBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return core::Fail(Unavailable(kMsgReadFailed));
  }
  for (int i = 0; i < n; ++i) {
    msghdr& msg = msgs[i].msg_hdr;
    const size_t len = msgs[i].msg_len;
    uint8_t* start = socket_buf_.get() + i * slot + kTagRoom;
    if ((msg.msg_flags & MSG_TRUNC) != 0 || len > iov[i].iov_len) {
      core::CountDrop(core::DropPoint::kCaptureSkipped);  // not whole: skipped
      continue;
    }
    size_t size = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); len >= endpoint::kMinFrameSize && c != nullptr;
         c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
          c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
        continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
      const bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0 || aux.tp_vlan_tci != 0;
      if (!tagged) continue;
      const uint16_t tpid =
          (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : 0x8100;
      // The tag goes back between the addresses and the type, as it was on the wire.
      std::memmove(start - kTagRoom, start, 12);
      start -= kTagRoom;
      start[12] = static_cast<uint8_t>(tpid >> 8);
      start[13] = static_cast<uint8_t>(tpid);
      start[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
      start[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
      size += kTagRoom;
    }
    TakeCaptured(std::span<const uint8_t>(start, size), size);
  }
  return static_cast<size_t>(n);
}

namespace {

core::Status CheckFrameLength(std::span<const uint8_t> frame) {
  if (frame.size() < endpoint::kMinFrameSize || frame.size() > endpoint::kMaxFrameSize)
    return core::Fail(fmt::format("无效的以太网帧长度 {}", frame.size()));
  return core::Ok();
}

// A send error that drops the frame (no buffer space, or longer than the adapter's MTU) and
// leaves the device usable.
bool DropsTheFrame(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EMSGSIZE;
}

}  // namespace

core::Status PcapDevice::WriteFrame(std::span<const uint8_t> frame) {
  if (auto valid = CheckFrameLength(frame); !valid) return valid;
  std::lock_guard write_lock(write_mu_);
  if (done_.load(std::memory_order_acquire)) return core::Fail(core::ErrClosed());
  // What pcap_inject does, on the capture's own socket (bound to the adapter), without touching
  // the handle's state that the reader uses.
  const ssize_t sent = ::send(capture_fd_, frame.data(), frame.size(), 0);
  if (sent < 0) {
    const int err = errno;
    if (DropsTheFrame(err)) {
      dropped_writes_.fetch_add(1, std::memory_order_relaxed);
      core::CountDrop(core::DropPoint::kDeviceWrite);
      return core::Ok();
    }
    return core::Fail(OSError("Npcap 网卡写入", err));
  }
  if (static_cast<size_t>(sent) != frame.size())
    return core::Fail(OSError("Npcap 网卡写入", core::ErrShortWrite()));
  return core::Ok();
}

core::Status PcapDevice::WriteFrames(std::span<const std::span<const uint8_t>> frames) {
  if (frames.size() == 1) return WriteFrame(frames[0]);
  for (const auto& frame : frames) {
    if (auto valid = CheckFrameLength(frame); !valid) return valid;
  }
  std::lock_guard write_lock(write_mu_);
  if (done_.load(std::memory_order_acquire)) return core::Fail(core::ErrClosed());
  // One system call for the burst on the capture's own socket, which is bound to the adapter:
  // what pcap_inject does for each frame.
  const int fd = capture_fd_;
  std::vector<iovec> iov(frames.size());
  std::vector<mmsghdr> msgs(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    iov[i] = {const_cast<uint8_t*>(frames[i].data()), frames[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < frames.size()) {
    const int n =
        ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(frames.size() - done), 0);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        if (msgs[done + i].msg_len != frames[done + i].size())
          return core::Fail(OSError("Npcap 网卡写入", core::ErrShortWrite()));
      }
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (DropsTheFrame(err)) {
      // The frame that did not fit is dropped, as WriteFrame drops it; the rest still go.
      dropped_writes_.fetch_add(1, std::memory_order_relaxed);
      core::CountDrop(core::DropPoint::kDeviceWrite);
      ++done;
      continue;
    }
    return core::Fail(OSError("Npcap 网卡写入", err));
  }
  return core::Ok();
}

core::Status PcapDevice::Close() {
  close_once_.Do([this] {
    done_.store(true, std::memory_order_release);
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    std::scoped_lock locks(read_mu_, write_mu_);
    CountRingDrops();
    if (handle_ != nullptr) {
      pcap_close(handle_);
      handle_ = nullptr;
    } else {
      ::close(capture_fd_);
    }
    if (::close(stop_fd_) != 0) close_err_ = platform::SysError("close stop eventfd", errno);
    stop_fd_ = -1;
  });
  if (close_err_) return core::Fail(*close_err_);
  return core::Ok();
}

}  // namespace movra::netadapter
