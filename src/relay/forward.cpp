// Ethernet frames and "ready" from bound peers.
//
// This is the relay's hot path. A frame arrives in its own buffer (read once, never JSON); under
// the mutex the relay only picks its destinations and reserves a place in each queue; after the
// mutex is released every destination is handed the same immutable buffer. Nothing is copied per
// destination and nothing is encoded.
//
// Members reach only the owner, and only once ready and from their own MAC address. The owner's
// frames reach members by destination MAC address; frames echoed back with a member's source
// address go nowhere. Behind an in-process provider (a share's own network), IPv4 frames are
// also held to the members' addresses, so that a member sees only what is meant for it.

#include <algorithm>
#include <cctype>

#include "core/drops.h"
#include "net/ethernet.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using protocol::Message;

using net::Be16;
using net::Be32;
using net::kEthernetHeader;
using net::kIPv4MinHeader;

MACKey KeyAt(const uint8_t* p) {
  MACKey key = 0;
  for (int i = 0; i < 6; ++i) key = (key << 8) | p[i];
  return key;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal groups of group_digits digits, each followed by sep except the last.
std::optional<std::array<uint8_t, 6>> ParseGroups(std::string_view text, size_t group_digits,
                                                  char sep) {
  const size_t groups = 12 / group_digits;
  if (text.size() != groups * group_digits + (groups - 1)) return std::nullopt;
  std::array<uint8_t, 6> mac{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((i + 1) % (group_digits + 1) == 0) {
      if (text[i] != sep) return std::nullopt;
      continue;
    }
    const int d = HexDigit(text[i]);
    if (d < 0) return std::nullopt;
    mac[nibble / 2] = static_cast<uint8_t>((mac[nibble / 2] << 4) | d);
    ++nibble;
  }
  return mac;
}

bool ReadyMember(const Member& m) { return m.ready && m.peer != nullptr; }

// Reserves a place for the frame in the member's queue and counts it as delivered to it.
bool Pick(FrameFanout& fanout, Member& member, size_t bytes) {
  if (!Switchboard::ReserveFrameLocked(*member.peer)) return false;
  fanout.to.push_back(member.peer);
  member.traffic.RxBytes += bytes;
  return true;
}

}  // namespace

std::optional<std::array<uint8_t, 6>> ParseMAC(std::string_view text) {
  if (text.size() == 17 && text[2] == ':') return ParseGroups(text, 2, ':');
  if (text.size() == 17 && text[2] == '-') return ParseGroups(text, 2, '-');
  if (text.size() == 14) return ParseGroups(text, 4, '.');
  return std::nullopt;
}

IPv4Destination SharedIPv4Destination(std::span<const uint8_t> frame) {
  const auto payload = net::SkipVLANTags(frame);
  if (!payload) return {};
  const size_t at = payload->offset;
  if (payload->type != net::kEtherTypeIPv4) return {.pass = true};
  const size_t remaining = frame.size() - at;
  const uint8_t* ip = frame.data() + at;
  if (remaining < kIPv4MinHeader || (ip[0] >> 4) != 4) return {};
  const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = Be16(ip + 2);
  if (header < kIPv4MinHeader || total < header || total > remaining) return {};
  const uint32_t dst = Be32(ip + 16);
  if (dst == 0) return {};
  return {.pass = true, .ip = dst};
}

bool AcceptsSharedGroup(const Member& member, std::optional<uint32_t> dst) {
  if (!dst) return true;
  const uint32_t d = *dst;
  if (d == member.ip || d == 0xFFFFFFFFu) return true;
  if ((d >> 28) == 0xE) return true;  // 224.0.0.0 to 239.255.255.255
  if (member.prefix >= 1 && member.prefix <= 30) {
    const uint32_t host_bits = 0xFFFFFFFFu >> member.prefix;
    return d == (member.ip | host_bits);
  }
  return false;
}

bool Switchboard::ReserveFrameLocked(Peer& peer) {
  if (peer.finishing || peer.Stopped()) return false;
  if (peer.waiting.load(std::memory_order_relaxed) >= kFrameQueueLimit) {
    core::CountDrop(core::DropPoint::kRelayFrames);
    return false;
  }
  peer.waiting.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Switchboard::DeliverFrames(Peer& from, std::vector<PeerPtr>* behind) {
  FrameFanout& fanout = from.fanout;
  for (const PeerPtr& to : fanout.to) {
    // A peer cut off meanwhile has no writer left; the frame is lost with it. A queue that filled
    // up with control messages meanwhile drops the frame: frames never cut a peer off.
    // The place was counted when it was reserved: the frame goes in without counting again.
    if (to->Stopped() || !to->PutReserved(Delivery::Frame(fanout.frame), behind == nullptr)) {
      to->Taken();
      core::CountDrop(core::DropPoint::kRelayFrames);
    } else if (behind != nullptr &&
               std::find(behind->begin(), behind->end(), to) == behind->end()) {
      behind->push_back(to);
    }
  }
  fanout.to.clear();
  fanout.frame = {};
}

bool Switchboard::ForwardLocked(Session& session, Peer& peer, const protocol::FrameBuffer& frame) {
  if (OwnerAway(session) || frame.size() < kEthernetHeader) return false;
  FrameFanout& fanout = peer.fanout;
  const size_t bytes = frame.size();
  const MACKey src = KeyAt(frame.data() + 6);

  if (Member* member = peer.member.get()) {
    if (!member->ready || src != KeyOfMAC(member->mac)) return false;
    if (!ReserveFrameLocked(*session.a)) return false;
    fanout.to.push_back(session.a);
    fanout.frame = frame;
    member->traffic.TxBytes += bytes;
    return true;
  }

  // A member's own frame that the owner's network echoed back is not returned to the members.
  if (session.by_mac.contains(src)) return false;
  std::optional<uint32_t> dst;
  if (peer.local && peer.local->Provider) {
    const IPv4Destination d = SharedIPv4Destination(frame.Span());
    if (!d.pass) return false;
    dst = d.ip;
  }
  if ((frame.data()[0] & 1) != 0) {
    for (const auto& [token, member] : session.members) {
      if (ReadyMember(*member) && AcceptsSharedGroup(*member, dst)) Pick(fanout, *member, bytes);
    }
  } else if (auto it = session.by_mac.find(KeyAt(frame.data())); it != session.by_mac.end()) {
    Member& member = *it->second;
    if (ReadyMember(member) && (!dst || *dst == member.ip)) Pick(fanout, member, bytes);
  }
  if (fanout.to.empty()) return false;
  fanout.frame = frame;
  return true;
}

bool Switchboard::OnFrameLocked(Session& session, const PeerPtr& peer, Message& message) {
  // Frames have no place in a J2534 session: ignored without a word.
  if (session.IsJ2534()) return true;
  if (ForwardLocked(session, *peer, message.Frame)) ScheduleTrafficUpdateLocked(peer->session);
  return true;
}

bool Switchboard::MarkReadyLocked(Session& session, const MemberPtr& entry, std::string_view text) {
  Member& member = *entry;
  const auto mac = ParseMAC(text);
  if (!mac || ((*mac)[0] & 1) != 0 || *mac == std::array<uint8_t, 6>{}) return false;
  if (member.ready && member.mac != *mac) return false;
  const MACKey key = KeyOfMAC(*mac);
  auto holder = session.by_mac.find(key);
  if (holder != session.by_mac.end() && holder->second.get() != &member) return false;
  if (member.mac != std::array<uint8_t, 6>{} && member.mac != *mac) {
    if (auto old = session.by_mac.find(KeyOfMAC(member.mac));
        old != session.by_mac.end() && old->second.get() == &member) {
      session.by_mac.erase(old);
    }
  }
  if (holder == session.by_mac.end()) session.by_mac.emplace(key, entry);
  member.mac = *mac;
  member.ready = true;
  return true;
}

bool Switchboard::OnReadyLocked(Session& session, const PeerPtr& peer, Message& message) {
  if (!MarkReadyLocked(session, peer->member, message.MAC)) return false;
  Message ack;
  ack.Kind = protocol::kKindReadyAck;
  ack.Code = AStatus(session);
  EnqueueLocked(*peer, std::move(ack));
  peer->active.store(true, std::memory_order_release);
  const bool resumed = peer->resuming;
  peer->resuming = false;
  PublishMembersLocked(session, resumed ? protocol::kMembersResumed : protocol::kMembersReady);
  StartP2PLocked(session, peer);
  return true;
}

}  // namespace movra::relay::internal
