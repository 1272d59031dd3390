#pragma once

// The TCP connections of the members of an Ethernet share, as the sharing side sees them pass.
//
// Every frame that the forwarding loop hands on between the link and the adapter (or the TCP
// terminator) is shown to Observe; TCP segments over IPv4 of an online member drive a small state
// machine per connection ("connecting", "connected", "closing", finished). Finished flows stay
// hidden in the table until they expire, so that late segments of a closed connection do not show
// up again as "connected". Snapshot gives the live connections for the run's snapshot.
//
// Touched only by the run's forwarding loop, on its task; no lock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timer.h"
#include "endpoint/snapshot.h"
#include "protocol/protocol.h"

namespace movra::endpoint {

// TCP flag bits.
inline constexpr uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPAck = 0x10;

// The parts of a TCP segment over IPv4 that the tracker uses. Addresses in host order.
struct ObservedTCP {
  uint32_t src_ip, dst_ip;
  uint16_t src_port, dst_port;
  uint8_t flags;
  uint32_t seq, ack;
  uint32_t payload;  // bytes of TCP payload
};

// The TCP segment of an Ethernet frame (behind any number of 802.1Q/802.1ad tags): an unfragmented
// IPv4 packet with sound header lengths, trackable distinct addresses, non-zero ports and no SYN
// together with FIN or RST. Nothing for any other frame.
std::optional<ObservedTCP> ReadObservedTCP(std::span<const uint8_t> frame) noexcept;

// Whether an IPv4 address can be tracked: not 0.0.0.0, not 255.255.255.255, not loopback
// (127.0.0.0/8), not multicast or reserved above it (224.0.0.0/4).
bool ValidTCPAddress(uint32_t address_host_order) noexcept;
// The same for a member's address as text: plain dotted-decimal IPv4 only.
bool ValidTCPAddress(std::string_view text) noexcept;

class TCPConnectionTracker {
 public:
  static constexpr size_t kMaxFlows = 4096;
  static constexpr core::Duration kConnectingExpiry = std::chrono::seconds(60);
  static constexpr core::Duration kClosingExpiry = std::chrono::seconds(30);

  // A new members list (not "traffic"): the trackable online members by address; flows of a
  // member that left, went offline or changed its MAC are removed.
  void UpdateMembers(const std::vector<protocol::Member>& members);
  // One frame passing: from_member when it comes from the link (sent by the member), managed when
  // it goes to or comes from the TCP terminator.
  void Observe(std::span<const uint8_t> frame, bool from_member, bool managed, core::TimePoint now);
  // Removes every flow whose expiry has come.
  void Expire(core::TimePoint now);
  // Expire, then the live (not finished) connections sorted by client address and port, then
  // remote address and port, all numeric.
  std::vector<TCPConnection> Snapshot(core::TimePoint now);
  // Forgets every flow (the device failed); the members stay.
  void Clear() noexcept { flows_.clear(); }

  size_t FlowCount() const noexcept { return flows_.size(); }

 private:
  struct MemberEntry {
    std::string id;
    uint64_t mac = 0;  // MACKey
  };
  struct Key {
    uint32_t client_ip = 0, remote_ip = 0;
    uint16_t client_port = 0, remote_port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Sequence {
    bool seen = false;
    uint32_t value = 0;
  };
  enum class Status : uint8_t { kFinished, kConnecting, kConnected, kClosing };
  struct Flow {
    Status status = Status::kConnecting;
    bool managed = false;
    std::optional<core::TimePoint> expires;  // none: never
    std::array<Sequence, 2> syn{};           // pure SYN per direction
    bool syn_ack = false;
    std::array<Sequence, 2> fin{};  // the number acknowledging each direction's FIN
    std::array<bool, 2> fin_acked{};
  };

  static void Finish(Flow& flow, core::TimePoint now);

  std::unordered_map<uint32_t, MemberEntry> member_by_ip_;
  std::unordered_map<Key, Flow, KeyHash> flows_;
};

}  // namespace movra::endpoint
