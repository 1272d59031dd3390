// The direct paths of one call of the forwarding loop: which of the relay's direct-link proposals
// to follow, which accepted link belongs to which member, whether an outgoing frame can take a
// member's direct link instead of the relay, and which frames that arrive over a link may be
// delivered.
//
// Whenever no direct link is live for a frame, the frame goes through the relay; the paths never
// hold a frame back. Without a peer set nothing is started, accepted or sent direct, but the
// sharing side still keeps its member tables, which also count the members a frame sent through
// the relay reaches.
//
// Safe form: on the sharing side a frame goes over a member's direct link only when it passes the
// relay's own delivery test for that member (an IPv4 frame, behind any VLAN tags, must be
// addressed to the member's leased address; a broken IPv4 header never goes direct). Every other
// frame goes to the relay, which decides, so a member cannot take another member's traffic over
// its link.
//
// Private to the package. Not thread safe: the loop's task alone uses it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chan.h"
#include "direct/peers.h"
#include "protocol/protocol.h"

namespace movra::endpoint {

// The direct peer set as the paths use it: direct::Peers in the program, a fake in tests.
class DirectPeers {
 public:
  virtual ~DirectPeers() = default;
  virtual void Start(const protocol::Message& message) = 0;
  virtual void Stop(const protocol::Message& message) = 0;
  virtual bool Current(std::string_view peer_id, std::string_view attempt_id) const = 0;
  virtual core::Chan<direct::Event> Events() const = 0;
  // Ends every attempt and waits for their tasks.
  virtual void Close() = 0;
};

// peers behind the interface; null when peers is absent.
std::unique_ptr<DirectPeers> WrapPeers(direct::Peers peers);

class EthernetPaths {
 public:
  using MAC = std::array<uint8_t, 6>;

  // sharing: the sharing side. peers: null without direct links. local_mac: the connecting side's
  // own device MAC (ignored on the sharing side).
  EthernetPaths(bool sharing, std::unique_ptr<DirectPeers> peers, std::optional<MAC> local_mac);
  ~EthernetPaths() { Close(); }
  EthernetPaths(const EthernetPaths&) = delete;
  EthernetPaths& operator=(const EthernetPaths&) = delete;

  bool HasPeers() const { return peers_ != nullptr; }
  // The direct-link events; the nil channel without a peer set.
  core::Chan<direct::Event> Events() const;
  // Closes the peer set (every attempt ends). Later calls do nothing.
  void Close();

  // Sharing side: rebuilds the member tables from a members list; links whose member is no longer
  // online under the same MAC are ended. True when a live link was dropped.
  bool UpdateMembers(const std::vector<protocol::Member>& members);
  // Follows a "p2p_start" when it fits this side.
  void Start(bool active, const protocol::Message& message);
  // Ends the attempt named by the message's peer_id and attempt_id. True when a live link was
  // dropped.
  bool Stop(const protocol::Message& message);

  struct Accepted {
    std::optional<protocol::FrameBuffer> frame;  // to deliver like a frame from the relay
    bool new_link = false;
  };
  // A direct-link event that is not a closing one.
  Accepted Accept(bool active, const direct::Event& event);
  // Offers a message of kind "frame" to a direct link: the member's peer id when a link took it.
  std::optional<std::string> Send(const protocol::Message& message);

  // Sharing side: how many members a frame sent through the relay reaches.
  uint64_t Deliveries(std::span<const uint8_t> frame) const;
  // Connecting side: the last "p2p_start" followed (an empty message when none).
  const protocol::Message& Offer() const { return offer_; }

 private:
  bool SafeForMember(std::span<const uint8_t> frame, uint64_t member_mac) const;

  const bool sharing_;
  std::unique_ptr<DirectPeers> peers_;
  std::optional<MAC> local_mac_;
  bool closed_ = false;
  // Every online member with a valid MAC: id to MAC.
  std::unordered_map<std::string, uint64_t> member_macs_;
  // Every member with a valid MAC: MAC to whether it is online.
  std::unordered_map<uint64_t, bool> member_online_;
  // Online members with a valid MAC and a leased IPv4 address: MAC to that address.
  std::unordered_map<uint64_t, uint32_t> member_ips_;
  // Sharing side: the accepted link of each member MAC.
  std::unordered_map<uint64_t, direct::Event> links_;
  // Connecting side.
  protocol::Message offer_;
  std::optional<direct::Event> link_;
};

}  // namespace movra::endpoint
