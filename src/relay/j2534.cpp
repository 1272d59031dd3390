// The J2534 peer table of a J2534 session, and J2534 routing between its owner and clients.
//
// Every client connection gets a fresh peer ID when it joins or resumes; the owner learns the IDs
// from "j2534_peer_up" and "j2534_peer_down". The routing of requests, responses, releases and
// state messages is not in place yet: those messages are refused.

#include <utility>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

protocol::Message PeerEvent(std::string_view kind, const std::string& id) {
  protocol::Message m;
  m.Kind = kind;
  m.PeerID = id;
  return m;
}

}  // namespace

void Switchboard::AddJ2534PeerLocked(Session& session, const PeerPtr& peer) {
  std::string id;
  do {
    id = NewID();
  } while (session.j2534_peers->contains(id));
  session.j2534_peers->emplace(id, peer);
  peer->j2534_id = id;
  if (!OwnerAway(session)) {
    EnqueueLocked(*session.a, PeerEvent(protocol::kKindJ2534PeerUp, id));
  }
}

void Switchboard::RemoveJ2534PeerLocked(Session& session, Peer& peer) {
  if (peer.j2534_id.empty()) return;
  auto it = session.j2534_peers->find(peer.j2534_id);
  if (it == session.j2534_peers->end() || it->second.get() != &peer) return;
  session.j2534_peers->erase(it);
  if (!OwnerAway(session)) {
    EnqueueLocked(*session.a, PeerEvent(protocol::kKindJ2534PeerDown, peer.j2534_id));
  }
}

bool Switchboard::OnJ2534Locked(Session& session, const PeerPtr& peer, protocol::Message& message) {
  return false;
}

}  // namespace movra::relay::internal
