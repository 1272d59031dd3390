// What a bound peer sends: one route per kind, checked for its sender and session type. Anything
// without a route, from the wrong sender or session, or refused by its handler is answered with
// "error" / "invalid_message" and otherwise ignored; the connection stays open.

#include <array>
#include <string_view>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using protocol::Message;

// "frame" first: it is by far the most frequent kind.
constexpr std::array kRoutes = {
    KindRoute{protocol::kKindFrame, Sender::kAny, SessionKind::kAny, &Switchboard::OnFrameLocked},
    KindRoute{protocol::kKindPing, Sender::kAny, SessionKind::kAny, &Switchboard::OnPingLocked},
    KindRoute{protocol::kKindPong, Sender::kAny, SessionKind::kAny, &Switchboard::OnPongLocked},
    KindRoute{protocol::kKindEnd, Sender::kOwner, SessionKind::kAny, &Switchboard::OnEndLocked},
    KindRoute{protocol::kKindLeave, Sender::kMember, SessionKind::kAny,
              &Switchboard::OnLeaveLocked},
    KindRoute{protocol::kKindReady, Sender::kMember, SessionKind::kEthernet,
              &Switchboard::OnReadyLocked},
    KindRoute{protocol::kKindJ2534State, Sender::kAny, SessionKind::kJ2534,
              &Switchboard::OnJ2534Locked},
    KindRoute{protocol::kKindJ2534Release, Sender::kAny, SessionKind::kJ2534,
              &Switchboard::OnJ2534Locked},
    KindRoute{protocol::kKindJ2534Request, Sender::kAny, SessionKind::kJ2534,
              &Switchboard::OnJ2534Locked},
    KindRoute{protocol::kKindJ2534Released, Sender::kAny, SessionKind::kJ2534,
              &Switchboard::OnJ2534Locked},
    KindRoute{protocol::kKindJ2534Response, Sender::kAny, SessionKind::kJ2534,
              &Switchboard::OnJ2534Locked},
};

// The owner is the peer without a member, and a route's kAny skips the test it stands for. A
// "ready" from a member of a J2534 session, for example, passes both sender tests and fails at the
// Ethernet one.
bool Fits(const KindRoute& route, const Session& session, const Peer& peer) {
  const bool owner = peer.member == nullptr;
  if (route.sender == Sender::kOwner && !owner) return false;
  if (route.sender == Sender::kMember && owner) return false;
  if (route.session == SessionKind::kEthernet && session.IsJ2534()) return false;
  if (route.session == SessionKind::kJ2534 && !session.IsJ2534()) return false;
  return true;
}

Message Refusal() {
  Message m;
  m.Kind = protocol::kKindError;
  m.Code = kCodeInvalidMessage;
  return m;
}

}  // namespace

// Holds while the table still maps the session's ID to this very object and the session, or the
// member, still points back at this peer. Pointers are compared because a resumed member keeps its
// token and session but has a new peer, so the old one must fail here.
bool Switchboard::IsCurrentLocked(const Peer& peer) const {
  const Session* session = peer.session.get();
  if (session == nullptr) return false;
  auto it = sessions_.find(session->id);
  if (it == sessions_.end() || it->second.get() != session) return false;
  if (peer.member) return peer.member->peer.get() == &peer;
  return session->a.get() == &peer;
}

void Switchboard::ReceiveLocked(const PeerPtr& peer, Message& message) {
  // A peer that lost its place gets no answer, and its late messages cannot act on a session it no
  // longer belongs to. A null session also stops here, which makes the dereference below valid.
  if (!IsCurrentLocked(*peer)) return;
  Session& session = *peer->session;
  // A message carrying this field is refused whatever its kind, before a route is looked up.
  if (message.J2534Registry) {
    EnqueueLocked(*peer, Refusal());
    return;
  }
  for (const KindRoute& route : kRoutes) {
    if (route.kind != message.Kind) continue;
    // Fits runs first, so a handler can rely on the route's sender and session type. A handler's
    // false leads to the same refusal as a misfit; each kind has one route, so the search ends
    // there.
    if (Fits(route, session, *peer) && (this->*route.handler)(session, peer, message)) return;
    break;
  }
  EnqueueLocked(*peer, Refusal());
}

bool Switchboard::OnPingLocked(Session& session, const PeerPtr& peer, Message&) {
  Message pong;
  pong.Kind = protocol::kKindPong;
  EnqueueLocked(*peer, std::move(pong));
  // Each ping or pong of a ready member comes through here, so StartP2PLocked is called repeatedly
  // for the same peer. An owner has no member and is passed over.
  if (peer->member && peer->member->ready) StartP2PLocked(session, peer);
  return true;
}

bool Switchboard::OnPongLocked(Session& session, const PeerPtr& peer, Message&) {
  if (peer->member && peer->member->ready) StartP2PLocked(session, peer);
  return true;
}

bool Switchboard::OnEndLocked(Session&, const PeerPtr& peer, Message&) {
  // A copy, so that the session stays alive through the call even if ending it clears
  // peer->session.
  const SessionPtr session = peer->session;
  EndSessionLocked(session, kCodeSessionEnded);
  return true;
}

bool Switchboard::OnLeaveLocked(Session&, const PeerPtr& peer, Message&) {
  // Both pointers are copied before the removal, which may detach them from the peer.
  const SessionPtr session = peer->session;
  const MemberPtr member = peer->member;
  RemoveMemberLocked(session, member);
  Message stopped;
  stopped.Kind = protocol::kKindStopped;
  FinishLocked(*peer, std::move(stopped));
  return true;
}

}  // namespace movra::relay::internal
