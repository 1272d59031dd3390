// Admission of a peer's first message, before any session state is touched, and a managed
// relay's periodic check of an owner's session.
//
// An in-process attachment is held to its LocalChannel. A listener's peer at an unmanaged relay
// is admitted unless it presents a relay key. A managed relay admits only TLS connections whose
// handshake its session directory confirms through the admission hook; a directory that cannot
// be asked refuses newcomers but never ends a running session, only an explicit refusal does.

#include <memory>
#include <string_view>

#include "core/select.h"
#include "core/timer.h"
#include "relay/switchboard.h"
#include "sessiondir/client.h"

namespace movra::relay::internal {
namespace {

using Code = std::optional<std::string_view>;

// Bounds of what a managed relay's client may present, in bytes.
constexpr size_t kMinRelayKey = 16;
constexpr size_t kMaxRelayKey = 128;
constexpr size_t kMaxSessionID = 128;

// The local channel's rules: its resource, its session, no relay key, no peer-to-peer signalling,
// and the handshakes of its role.
bool FitsChannel(const LocalChannel& channel, const protocol::Message& first) {
  const std::string_view type =
      first.SessionType.empty() ? protocol::kSessionTypeEthernet : first.SessionType;
  if (type != channel.Resource || first.SessionID != channel.SessionID) return false;
  if (!first.RelayKey.empty() || first.P2P) return false;
  if (channel.Provider) {
    return first.Kind == protocol::kKindCreate || first.Kind == protocol::kKindResumeA;
  }
  return first.Kind == protocol::kKindJoin;
}

// The directory said no: the session is unknown to it or the question was denied.
bool Refused(const core::Error& error) {
  return error.Is(sessiondir::ErrSessionDenied()) || error.Is(sessiondir::ErrSessionNotFound());
}

}  // namespace

Code Switchboard::Admit(const Peer& peer, const protocol::Message& first) {
  if (peer.local) {
    if (!FitsChannel(*peer.local, first)) return kCodeInvalidMessage;
    return std::nullopt;
  }
  if (!Managed()) {
    if (!first.RelayKey.empty()) return kCodeInvalidRelayKey;
    return std::nullopt;
  }
  if (!peer.tls) return kCodeTLSRequired;

  Authorization question;
  if (first.SessionType.empty()) {
    question.SessionType = protocol::kSessionTypeEthernet;
  } else if (first.SessionType == protocol::kSessionTypeEthernet ||
             first.SessionType == protocol::kSessionTypeJ2534) {
    question.SessionType = first.SessionType;
  } else {
    return kCodeInvalidMessage;
  }
  question.SessionID = first.SessionID;
  question.RelayAddress = public_address_;
  Code refusal;
  if (first.Kind == protocol::kKindCreate || first.Kind == protocol::kKindJoin) {
    if (first.RelayKey.size() < kMinRelayKey || first.RelayKey.size() > kMaxRelayKey ||
        first.SessionID.empty() || first.SessionID.size() > kMaxSessionID) {
      return kCodeInvalidRelayKey;
    }
    question.Key = first.RelayKey;
    question.Role =
        first.Kind == protocol::kKindCreate ? sessiondir::kRoleOwner : sessiondir::kRoleMember;
    question.Purpose = sessiondir::kPurposeRelay;
    refusal = kCodeInvalidRelayKey;
  } else if (first.Kind == protocol::kKindResumeA || first.Kind == protocol::kKindResumeB) {
    if (first.SessionID.empty() || first.ResumeToken.empty()) return kCodeInvalidResume;
    question.Purpose = sessiondir::kPurposeActive;
    refusal = kCodeInvalidSession;
  } else {
    return kCodeInvalidMessage;
  }

  // The question has a time limit of its own: the connection's deadlines do not bound it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timings_.admission);
  const core::Status answer = authorize_(ctx, question);
  const bool late = ctx.Err().has_value();
  cancel();
  if (answer && !late) return std::nullopt;
  if (!answer && Refused(answer.error())) return refusal;
  // Not asked, failed to answer, or answered after the time limit.
  return kCodeDirectoryUnavailable;
}

void Switchboard::MonitorSession(const core::Context& ctx, const PeerPtr& owner) {
  Authorization question;
  std::weak_ptr<Session> watched;
  {
    std::lock_guard lock(mu_);
    if (!owner->session) return;
    watched = owner->session;
    question.SessionID = owner->session->id;
    question.SessionType =
        owner->session->IsJ2534() ? protocol::kSessionTypeJ2534 : protocol::kSessionTypeEthernet;
  }
  question.RelayAddress = public_address_;
  question.Purpose = sessiondir::kPurposeActive;

  core::Ticker ticker(timings_.session_check);
  bool leave = false;
  core::Select wait;
  wait.Done(ctx, [&] { leave = true; }).Ticker(ticker, [] {});
  for (;;) {
    wait.Run();
    if (leave) break;
    auto [check, cancel] = core::WithTimeout(ctx, timings_.admission);
    const core::Status answer = authorize_(check, question);
    cancel();
    // Only an explicit refusal ends a session; a directory that cannot be asked does not.
    if (answer || !Refused(answer.error())) continue;
    std::lock_guard lock(mu_);
    const SessionPtr session = watched.lock();
    if (session && session->a == owner) {
      auto it = sessions_.find(session->id);
      if (it != sessions_.end() && it->second == session) {
        EndSessionLocked(session, kCodeSessionEnded);
      }
    }
    break;
  }
  ticker.Stop();
}

}  // namespace movra::relay::internal
