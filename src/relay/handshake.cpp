// The handshake: the first message of a peer creates, joins or resumes a session.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using protocol::Message;
using Code = std::optional<std::string_view>;

// A handshake answer: the session and the resume token of the one it answers.
Message Answer(std::string_view kind, const Session& session, const std::string& token) {
  Message m;
  m.Kind = kind;
  m.SessionID = session.id;
  m.ResumeToken = token;
  // Left unset for Ethernet, matching the handshake below, which reads an empty type as Ethernet.
  if (session.IsJ2534()) m.SessionType = protocol::kSessionTypeJ2534;
  return m;
}

// "created", and the owner's "resumed".
Message OwnerHandshake(std::string_view kind, const Session& session) {
  Message m = Answer(kind, session, session.a_token);
  m.J2534HostOwned = session.IsJ2534();
  return m;
}

// "joined", and a member's "resumed".
Message LeaseMessage(std::string_view kind, const Session& session, const Member& member) {
  Message m = Answer(kind, session, member.token);
  // A J2534 member holds no address, so it gets the owner's registry profile in place of a lease.
  if (session.IsJ2534()) {
    m.J2534Registry = session.j2534_registry;
  } else {
    m.IP = IPAddress(member.ip);
    m.Prefix = member.prefix;
  }
  return m;
}

// A local Ethernet member's address and prefix length (AttachLocal checked the form).
std::pair<uint32_t, int> VirtualLease(const LocalChannel& channel) {
  const std::string_view cidr = channel.VirtualIP;
  const size_t slash = cidr.find('/');
  int prefix = 0;
  std::from_chars(cidr.data() + slash + 1, cidr.data() + cidr.size(), prefix);
  return {IPNumber(cidr.substr(0, slash)).value_or(0), prefix};
}

}  // namespace

// Returns nullopt once the peer is attached, or the code to refuse it with. Every refusal comes
// before the session table, a member or an existing connection is changed, so a failed handshake
// disturbs nobody; keep new checks above those changes.
Code Switchboard::HandshakeLocked(const PeerPtr& peer, const Message& first) {
  if (stopping_) return kCodeServerStopping;
  peer->p2p = punch_enabled_ && first.P2P && peer->tls;

  bool j2534;
  if (first.SessionType.empty() || first.SessionType == protocol::kSessionTypeEthernet) {
    j2534 = false;
  } else if (first.SessionType == protocol::kSessionTypeJ2534) {
    j2534 = true;
  } else {
    return kCodeInvalidMessage;
  }
  // A registry profile is accepted only from the creator of a J2534 session, and must validate; in
  // a join or resume it is an error, not ignored.
  if (first.J2534Registry &&
      (!j2534 || first.Kind != protocol::kKindCreate || !first.J2534Registry->Validate())) {
    return kCodeInvalidMessage;
  }

  if (first.Kind == protocol::kKindCreate) {
    if (j2534 && !first.J2534HostOwned) return kCodeHostOwnershipRequired;
    std::string id;
    if (peer->local || Managed()) {
      // An in-process attachment and a managed relay's client name their session.
      if (sessions_.contains(first.SessionID)) return kCodeSessionExists;
      id = first.SessionID;
    } else {
      // Unlike a chosen name, a generated ID that collides is simply drawn again.
      do {
        id = NewID();
      } while (sessions_.contains(id));
    }
    auto session = std::make_shared<Session>();
    session->id = id;
    session->a_token = NewToken();
    session->a = peer;
    if (j2534) {
      // The J2534 routing functions dereference this table without a check, so it must exist
      // before a client can join.
      session->j2534_peers.emplace();
      session->j2534_registry = first.J2534Registry;
    } else {
      ReserveHostIP(session->used_ips, first.IP);
      for (const auto& ip : first.HostIPs) ReserveHostIP(session->used_ips, ip);
    }
    sessions_.emplace(id, session);
    peer->session = session;
    EnqueueLocked(*peer, OwnerHandshake(protocol::kKindCreated, *session));
    PublishMembersLocked(*session, protocol::kMembersSnapshot);
    // Stored last with release order: a thread that loads true with acquire also sees the session
    // set above.
    peer->active.store(true, std::memory_order_release);
    return std::nullopt;
  }

  if (first.Kind != protocol::kKindJoin && first.Kind != protocol::kKindResumeA &&
      first.Kind != protocol::kKindResumeB) {
    return kCodeInvalidMessage;
  }
  auto it = sessions_.find(first.SessionID);
  if (it == sessions_.end()) return kCodeInvalidSession;
  const SessionPtr session = it->second;
  if (session->IsJ2534() != j2534) return kCodeSessionTypeMismatch;

  if (first.Kind == protocol::kKindJoin) {
    // A new member needs the owner present; a returning one does not, see resume_b below.
    if (OwnerAway(*session)) return kCodeAOffline;
    auto member = std::make_shared<Member>();
    member->id = NewID();
    member->token = NewToken();
    member->peer = peer;
    if (j2534) {
      member->ready = true;
      // Keyed by the token's SHA-256, so resume_b has to hash what it receives to find the member.
      session->members.emplace(TokenKey(member->token), member);
      peer->session = session;
      peer->member = member;
      // Queued before the owner hears of this client, so nothing the owner sends in reply can
      // precede "joined".
      EnqueueLocked(*peer, LeaseMessage(protocol::kKindJoined, *session, *member));
      AddJ2534PeerLocked(*session, peer);
      peer->active.store(true, std::memory_order_release);
      StartP2PLocked(*session, peer);
      return std::nullopt;
    }
    // An in-process member brings its own address, which may lie outside the pool; only a clash
    // with a used one refuses it.
    if (peer->local) {
      const auto [ip, prefix] = VirtualLease(*peer->local);
      if (session->used_ips.contains(ip)) return kCodePoolExhausted;
      member->ip = ip;
      member->prefix = prefix;
    } else {
      const auto ip = RandomFreeIP(session->used_ips);
      if (!ip) return kCodePoolExhausted;
      member->ip = *ip;
      member->prefix = kLeasePrefix;
    }
    session->members.emplace(TokenKey(member->token), member);
    // Recorded under the same lock as the draw, so the next join cannot be given this address.
    session->used_ips.insert(member->ip);
    peer->session = session;
    peer->member = member;
    EnqueueLocked(*peer, LeaseMessage(protocol::kKindJoined, *session, *member));
    PublishMembersLocked(*session, protocol::kMembersJoined);
    return std::nullopt;
  }

  if (first.Kind == protocol::kKindResumeA) {
    if (j2534 && !first.J2534HostOwned) return kCodeHostOwnershipRequired;
    // Checked before the old connection is touched: a wrong token cannot displace the current
    // owner.
    if (!TokenEqual(first.ResumeToken, session->a_token)) return kCodeInvalidResume;
    bool was_away = OwnerAway(*session);
    if (const PeerPtr old = session->a) {
      StopP2PForMembersLocked(*session);
      old->Abort(kEndReplaced, protocol::kKindResumeA);
      if (j2534 || old->p2p || peer->p2p) {
        // Members must see the owner go and come back: their direct links and J2534 state
        // belonged to the old connection.
        session->a = nullptr;
        NotifyAStatusLocked(*session);
        was_away = true;
      }
    }
    // The owner is back, so the expiry must not fire on this session.
    session->a_expiry.Stop();
    session->a = peer;
    peer->session = session;
    EnqueueLocked(*peer, OwnerHandshake(protocol::kKindResumed, *session));
    peer->active.store(true, std::memory_order_release);
    // Must follow the assignment of session->a, so that members are told of a present owner. A
    // plain Ethernet takeover without P2P on either side skips it.
    if (was_away) NotifyAStatusLocked(*session);
    PublishMembersLocked(*session, protocol::kMembersSnapshot);
    for (const auto& [token, member] : session->members) {
      if (member->ready && member->peer) StartP2PLocked(*session, member->peer);
    }
    return std::nullopt;
  }

  // resume_b
  auto m = session->members.find(TokenKey(first.ResumeToken));
  // An unknown token and a mismatched one get the same answer.
  if (m == session->members.end() || !TokenEqual(first.ResumeToken, m->second->token)) {
    return kCodeInvalidResume;
  }
  const MemberPtr member = m->second;
  if (const PeerPtr old = member->peer) {
    StopP2PLocked(*old, session->a.get());
    old->Abort(kEndReplaced, protocol::kKindResumeB);
    // The owner sees the old ID go down before AddJ2534PeerLocked announces a new one. A later
    // removal of the old peer finds no entry and sends nothing.
    if (j2534) RemoveJ2534PeerLocked(*session, *old);
  }
  member->expiry.Stop();
  // The member record is reused, so its ID, token and any leased address survive the reconnect.
  member->peer = peer;
  member->ready = j2534;
  peer->session = session;
  peer->member = member;
  peer->resuming = true;
  EnqueueLocked(*peer, LeaseMessage(protocol::kKindResumed, *session, *member));
  if (j2534) {
    peer->active.store(true, std::memory_order_release);
    AddJ2534PeerLocked(*session, peer);
    // With the owner away, AddJ2534PeerLocked had nobody to notify; the client learns of it here,
    // right after "resumed".
    if (OwnerAway(*session)) {
      Message status;
      status.Kind = protocol::kKindPeerStatus;
      status.Code = kCodeAOffline;
      EnqueueLocked(*peer, std::move(status));
    }
    StartP2PLocked(*session, peer);
  } else {
    PublishMembersLocked(*session, protocol::kMembersSnapshot);
  }
  return std::nullopt;
}

}  // namespace movra::relay::internal
