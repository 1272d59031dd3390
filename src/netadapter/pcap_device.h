// The shared adapter opened for capture and injection with libpcap.
//
// Reads run non-blocking in immediate mode and take what the capture holds in batches (libpcap's
// ring in one dispatch, the helper's socket in one recvmmsg); once a batch came back short, the
// next waiting read polls the capture descriptor together with the device's stop eventfd at once
// (no look that finds nothing), at most DeviceTimings::wait at a time, and
// re-reads the adapter's link (over its own rtnetlink socket, so in the namespace it was opened
// in) at most once per DeviceTimings::link_check, failing when the adapter is gone, no longer
// Ethernet or not connected. Only whole frames of 14..65,535 bytes are returned. The device's own
// injections are not captured back (the kernel loops a packet socket's sends to every packet
// socket but the sender).
//
// Writes that the kernel refuses for want of buffer space (EAGAIN, ENOBUFS) or for one frame
// above the MTU (EMSGSIZE) drop that frame and count it in DroppedWrites(); they are not device
// failures, so one member's burst or oversized frame does not end the device for every member.
//
// Captured frames are returned in their wire form (offload.h): a packet that receive offload
// merged, or that the host sent with TSO/GSO, comes out as its MTU-sized segments, one per
// ReadFrame, and partial checksums are completed. The adapter's offload settings are never
// changed. The MTU is re-read with the link.
//
// Every frame the device loses is counted in core/drops.h: the kernel ring's drops (read from
// libpcap at each link check and at Close), captures that are not whole frames, merged frames
// that cannot be cut, and refused writes. The ring is sized for a TCP window (16 MiB).
//
// Thread safety: one reader, one writer and one closer may run at the same time. The reader and
// the writer have a lock each, so a reader never waits for an injection in progress (the kernel
// serves a packet socket's receive ring and its sends independently). Close marks the device
// closed and signals the stop fd before it takes both locks, so a waiting reader returns
// core::ErrClosed() at once; the capture handle is closed only after every call on it has left.
#pragma once

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/sync.h"
#include "endpoint/adapter.h"
#include "netadapter/link.h"
#include "netadapter/netadapter.h"
#include "netadapter/offload.h"
#include "netadapter/polled_device.h"
#include "netadapter/rtnetlink.h"
#include "platform/unique_fd.h"

struct pcap;

namespace movra::netadapter {

class PcapDevice final : public PolledDevice {
 public:
  // Opens row's interface in the calling thread's network namespace. The caller has checked the
  // row (CheckServerEthernet) and the process's rights.
  static core::Result<std::unique_ptr<PcapDevice>> Open(const LinkRow& row,
                                                        const DeviceTimings& timings);
  // The same device over a packet socket that the network helper opened for row's interface
  // (bound, promiscuous, non-blocking, PACKET_AUXDATA on): frames are read with recvmsg and
  // their VLAN tag put back as libpcap does; everything else is the same.
  static core::Result<std::unique_ptr<PcapDevice>> OpenSocket(const LinkRow& row,
                                                              const DeviceTimings& timings,
                                                              platform::UniqueFd socket);
  ~PcapDevice() override;

  core::Status Close() override;
  // Always `adapter_unavailable`: the shared adapter's own addresses are never changed.
  core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) override;
  std::array<uint8_t, 6> MAC() const override { return mac_; }
  std::string Name() const override { return row_.Name; }
  core::Status WriteFrame(std::span<const uint8_t> frame) override;
  core::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) override;
  bool WritesBursts() const override { return true; }  // one sendmmsg

  // Frames dropped by WriteFrame for want of buffer space or for exceeding the MTU.
  uint64_t DroppedWrites() const { return dropped_writes_.load(std::memory_order_relaxed); }
  // What the wire-form mending has done so far.
  WireFrameCounts WireCounts() const;

 private:
  core::Result<std::optional<std::vector<uint8_t>>> Read(bool wait) override;
  PcapDevice(const LinkRow& row, const DeviceTimings& timings, pcap* handle, int capture_fd,
             int stop_fd, RtnlSocket rtnl);
  core::Status CheckLink();
  // The most frames one look at the capture takes.
  static constexpr size_t kReadBatch = 16;
  // Reads what the capture holds now, up to kReadBatch captures, into pending_: the number of
  // captures read (whole or not), 0 when there were none. Under read_mu_.
  core::Result<size_t> ReadRingBatch();    // libpcap's ring
  core::Result<size_t> ReadSocketBatch();  // the helper's socket, one recvmmsg
  // Puts one capture into pending_ in its wire form, or counts it dropped when it is not whole.
  void TakeCaptured(std::span<const uint8_t> captured, size_t wire_length);
  // The link's MTU now; 0 when it cannot be read.
  size_t ReadMTU() const;
  // Adds the growth of libpcap's drop counts to the process's dropped frames. Under read_mu_.
  void CountRingDrops();

  const LinkRow row_;  // as opened; its sysfs facts stand for the re-read rows
  const std::string guid_;
  const DeviceTimings timings_;
  std::array<uint8_t, 6> mac_{};
  pcap* handle_;          // null over a helper's socket
  const int capture_fd_;  // belongs to handle_, or is the helper's socket
  // ReadSocketBatch's: kReadBatch slots of the snap length, and their control data.
  struct SocketControl {
    alignas(cmsghdr) char data[CMSG_SPACE(sizeof(tpacket_auxdata))];
  };
  std::unique_ptr<uint8_t[]> socket_buf_;
  std::unique_ptr<SocketControl[]> socket_control_;
  int stop_fd_;      // eventfd
  RtnlSocket rtnl_;  // read only by ReadFrame, under read_mu_

  std::atomic<bool> done_{false};
  core::Once close_once_;
  std::optional<core::Error> close_err_;
  std::mutex read_mu_;   // the reader's: the capture side of handle_
  std::mutex write_mu_;  // the writer's: injections on handle_'s socket
  std::chrono::steady_clock::time_point next_link_check_{};  // under read_mu_
  size_t mtu_ = 0;                                           // under read_mu_
  LookGate gate_;                                            // under read_mu_
  uint64_t ring_drops_ = 0;  // libpcap's drop counts at the last reading; under read_mu_
  std::deque<std::vector<uint8_t>> pending_;  // segments not yet read; read_mu_
  std::vector<std::vector<uint8_t>> mended_;  // WireFrames' output; read_mu_
  mutable std::mutex counts_mu_;
  WireFrameCounts counts_;  // under counts_mu_
  std::atomic<uint64_t> dropped_writes_{0};
};

}  // namespace movra::netadapter
