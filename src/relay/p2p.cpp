// Peer-to-peer signalling: the relay tells an owner and a member when to try a direct link
// ("p2p_start") and when an attempt is over ("p2p_stop"). Only connections that take part
// (Peer::p2p: a relay that offers signalling, a handshake that asked for it, a TLS connection)
// are ever offered an attempt; an attempt belongs to the member's connection.

#include <utility>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

// The signalling message of kind for member connection m: its attempt, its J2534 peer ID, or
// else its member ID and MAC address.
protocol::Message P2PMessage(std::string_view kind, const Peer& m) {
  protocol::Message msg;
  msg.Kind = kind;
  msg.AttemptID = m.attempt_id;
  if (!m.j2534_id.empty()) {
    msg.PeerID = m.j2534_id;
  } else if (m.member) {
    msg.PeerID = m.member->id;
    msg.MAC = FormatMAC(m.member->mac);
  }
  return msg;
}

}  // namespace

void Switchboard::StartP2PLocked(Session& session, const PeerPtr& member) {
  const PeerPtr& owner = session.a;
  if (!member->p2p || member->finishing || !member->attempt_id.empty()) return;
  if (!owner || owner->finishing || !owner->p2p) return;
  if (owner->waiting.load() >= kFrameQueueLimit || member->waiting.load() >= kFrameQueueLimit) {
    return;
  }
  member->attempt_id = NewID();
  protocol::Message start = P2PMessage(protocol::kKindP2PStart, *member);
  if (EnqueueLocked(*owner, start)) EnqueueLocked(*member, std::move(start));
}

void Switchboard::StopP2PLocked(Peer& member, Peer* tell) {
  if (member.attempt_id.empty()) return;
  if (tell != nullptr) EnqueueLocked(*tell, P2PMessage(protocol::kKindP2PStop, member));
  member.attempt_id.clear();
}

void Switchboard::StopP2PForMembersLocked(Session& session) {
  for (const auto& [token, member] : session.members) {
    if (member->peer) StopP2PLocked(*member->peer, member->peer.get());
  }
}

}  // namespace movra::relay::internal
