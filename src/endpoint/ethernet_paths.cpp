/*
 * Keeps the tables that decide which direct links are followed and which frames may use them, and
 * checks each proposal, link event and frame against those tables. Start passes a fitting proposal
 * to the peer set, Accept stores the link that comes up for it, Send uses that link, and Stop or a
 * members update removes it. On the sharing side UpdateMembers must run first, because Start and
 * Accept look the peer up in the member tables; the connecting side compares with its own MAC and
 * the stored offer instead. Send and Accept also ask the peer set whether the attempt is still
 * current, so a replaced attempt carries nothing even while its link is still stored.
 */
#include "endpoint/ethernet_paths.h"

#include <utility>

#include "endpoint/mac.h"
#include "relay/switchboard.h"

namespace movra::endpoint {

namespace {

// Two 6-byte addresses and the 2-byte type. The address reads below rely on this length having
// been checked first.
constexpr size_t kMinFrame = 14;
constexpr size_t kMaxFrame = 65535;

// The lowest bit of the first destination byte marks a group: 0xff and 0x01 have it set, 0x02 does
// not. The frame must not be empty.
bool GroupAddress(std::span<const uint8_t> frame) { return (frame[0] & 1) != 0; }

class RealPeers final : public DirectPeers {
 public:
  explicit RealPeers(direct::Peers peers) : peers_(std::move(peers)) {}
  void Start(const protocol::Message& message) override { peers_.Start(message); }
  void Stop(const protocol::Message& message) override { peers_.Stop(message); }
  bool Current(std::string_view peer_id, std::string_view attempt_id) const override {
    return peers_.Current(peer_id, attempt_id);
  }
  core::Chan<direct::Event> Events() const override { return peers_.Events(); }
  void Close() override { peers_.Close(); }

 private:
  direct::Peers peers_;
};

protocol::Message StopOf(const direct::Event& event) {
  protocol::Message message;
  message.PeerID = event.PeerID;
  message.AttemptID = event.AttemptID;
  return message;
}

}  // namespace

std::unique_ptr<DirectPeers> WrapPeers(direct::Peers peers) {
  if (!peers) return nullptr;
  return std::make_unique<RealPeers>(std::move(peers));
}

EthernetPaths::EthernetPaths(bool sharing, std::unique_ptr<DirectPeers> peers,
                             std::optional<MAC> local_mac)
    : sharing_(sharing), peers_(std::move(peers)) {
  if (!sharing_ && peers_) local_mac_ = local_mac;
}

core::Chan<direct::Event> EthernetPaths::Events() const {
  return peers_ ? peers_->Events() : core::Chan<direct::Event>();
}

void EthernetPaths::Close() {
  // The destructor calls Close too, so the flag keeps an explicit Close from reaching the peer set
  // twice.
  if (peers_ && !std::exchange(closed_, true)) peers_->Close();
}

bool EthernetPaths::UpdateMembers(const std::vector<protocol::Member>& members) {
  member_macs_.clear();
  member_online_.clear();
  member_ips_.clear();
  for (const auto& member : members) {
    const auto mac = EthernetMAC(member.MAC);
    if (!mac) continue;
    const uint64_t key = MACKey(mac->data());
    const bool online = member.Status == protocol::kMemberOnline;
    // Offline members are recorded as well, because Send and Deliveries must recognise their MACs
    // as a frame's source.
    member_online_[key] = online;
    if (!online) continue;
    member_macs_[member.ID] = key;
    if (auto ip = relay::internal::IPNumber(member.IP)) member_ips_[key] = *ip;
  }
  // Collected first and stopped afterwards: Stop erases from links_, which would invalidate this
  // loop's iterator.
  std::vector<protocol::Message> ended;
  for (const auto& [mac, event] : links_) {
    const auto it = member_macs_.find(event.PeerID);
    if (it == member_macs_.end() || it->second != mac) ended.push_back(StopOf(event));
  }
  bool dropped = false;
  // Stop stands left of the || so that it runs for each message; the other way round, the first
  // drop would skip the rest.
  for (const auto& message : ended) dropped = Stop(message) || dropped;
  return dropped;
}

void EthernetPaths::Start(bool active, const protocol::Message& message) {
  if (!peers_ || !active || message.PeerID.empty() || message.AttemptID.empty()) return;
  const auto mac = EthernetMAC(message.MAC);
  if (!mac) return;
  if (sharing_) {
    const auto it = member_macs_.find(message.PeerID);
    if (it == member_macs_.end() || it->second != MACKey(mac->data())) return;
  } else {
    if (!local_mac_ || *local_mac_ != *mac) return;
    // Accept takes a link only for the attempt remembered here.
    offer_ = message;
  }
  peers_->Start(message);
}

bool EthernetPaths::Stop(const protocol::Message& message) {
  // The peer set is told even when no link is stored, so an attempt that has not yet come up ends
  // too.
  if (peers_) peers_->Stop(message);
  if (sharing_) {
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->second.PeerID == message.PeerID && it->second.AttemptID == message.AttemptID) {
        links_.erase(it);
        return true;
      }
    }
    return false;
  }
  if (!offer_.PeerID.empty() && offer_.PeerID == message.PeerID &&
      offer_.AttemptID == message.AttemptID) {
    // The message may be the reference Offer returned, so it is not read after this reset. The
    // result is false when the offer had no link yet.
    offer_ = protocol::Message{};
    return std::exchange(link_, std::nullopt).has_value();
  }
  return false;
}

EthernetPaths::Accepted EthernetPaths::Accept(bool active, const direct::Event& event) {
  if (!peers_ || !active || !event.Link) return {};
  if (!peers_->Current(event.PeerID, event.AttemptID)) return {};

  std::optional<uint64_t> expected;
  const direct::Event* stored = nullptr;
  if (sharing_) {
    if (auto it = member_macs_.find(event.PeerID); it != member_macs_.end()) {
      expected = it->second;
      if (auto link = links_.find(it->second); link != links_.end()) stored = &link->second;
    }
  } else {
    if (local_mac_) expected = MACKey(local_mac_->data());
    if (link_) stored = &*link_;
  }

  // A message with a kind arrived over a link and must come from the stored one; an empty kind
  // announces a new link.
  if (!event.Message.Kind.empty()) {
    if (!stored || stored->Link != event.Link || !expected) return {};
    if (event.Message.Kind != protocol::kKindFrame) return {};
    const protocol::FrameBuffer& frame = event.Message.Frame;
    if (frame.size() < kMinFrame || frame.size() > kMaxFrame) return {};
    const auto bytes = frame.Span();
    if (GroupAddress(bytes)) return {};
    const uint64_t dst = MACKey(bytes.data()), src = MACKey(bytes.data() + 6);
    if (sharing_) {
      if (src != *expected) return {};
    } else if (dst != *expected || src == *expected) {
      return {};
    }
    return {frame, false};
  }

  const auto mac = EthernetMAC(event.MAC);
  if (!mac || !expected || MACKey(mac->data()) != *expected) return {};
  direct::Event link{event.PeerID, event.AttemptID, event.MAC, event.Link, {}, false};
  if (sharing_) {
    // The key is the MAC, so a newer attempt's link replaces the older one.
    links_[*expected] = std::move(link);
  } else {
    if (event.PeerID != offer_.PeerID || event.AttemptID != offer_.AttemptID) return {};
    link_ = std::move(link);
  }
  return {std::nullopt, true};
}

std::optional<std::string> EthernetPaths::Send(const protocol::Message& message) {
  if (!peers_) return std::nullopt;
  const auto frame = message.Frame.Span();
  if (frame.size() < kMinFrame || frame.size() > kMaxFrame || GroupAddress(frame)) {
    return std::nullopt;
  }
  const direct::Event* link = nullptr;
  if (sharing_) {
    if (member_online_.contains(MACKey(frame.data() + 6))) return std::nullopt;
    const uint64_t dst = MACKey(frame.data());
    const auto it = links_.find(dst);
    if (it == links_.end() || !SafeForMember(frame, dst)) return std::nullopt;
    link = &it->second;
  } else {
    if (!local_mac_ || MACKey(frame.data() + 6) != MACKey(local_mac_->data()) || !link_) {
      return std::nullopt;
    }
    link = &*link_;
  }
  // After Start has replaced an attempt, the old link stays stored until the new one is accepted;
  // this check keeps frames off it.
  if (!peers_->Current(link->PeerID, link->AttemptID)) return std::nullopt;
  if (!link->Link->Send(message)) return std::nullopt;
  return link->PeerID;
}

bool EthernetPaths::SafeForMember(std::span<const uint8_t> frame, uint64_t member_mac) const {
  // The relay's test for a unicast frame of the sharing side: a frame that is not IPv4 passes, a
  // broken one is dropped, an IPv4 one must be addressed to the member's leased address.
  const auto destination = relay::internal::SharedIPv4Destination(frame);
  if (!destination.pass) return false;
  if (!destination.ip) return true;
  // A member without a recorded address gets no IPv4 frame direct.
  const auto it = member_ips_.find(member_mac);
  return it != member_ips_.end() && it->second == *destination.ip;
}

uint64_t EthernetPaths::Deliveries(std::span<const uint8_t> frame) const {
  if (frame.size() < kMinFrame) return 0;
  if (member_online_.contains(MACKey(frame.data() + 6))) return 0;  // a member's own frame
  if (GroupAddress(frame)) return member_macs_.size();
  const auto it = member_online_.find(MACKey(frame.data()));
  return it != member_online_.end() && it->second ? 1 : 0;
}

}  // namespace movra::endpoint
