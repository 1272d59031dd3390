// What the service does with each event of the Control stream: the session table kept in step
// with the server (also after a reconnection), offers to this PC's share and their answers, and
// the session tokens that start and renew data paths.
#include <thread>

#include "net/tls.h"
#include "workspace/control_client.h"
#include "workspace/page.h"
#include "workspace/path.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// The two statuses that end a session for good; the callers treat every other status as still
// live.
bool FinalStatus(const std::string& status) { return status == "Closed" || status == "Failed"; }

}  // namespace

// Runs task on a detached thread counted in tasks_. The count goes up before the thread exists, so
// a waiter cannot find it at zero while a task is still starting.
void WorkspaceService::Go(std::function<void()> task) {
  tasks_.Add(1);
  std::thread([this, task = std::move(task)] {
    task();
    // As for every thread that may still be ending at exit: the TLS library's state first.
    net::ReleaseThreadState();
    // Last, because a waiter may go on as soon as the count drops; the thread must not touch this
    // afterwards.
    tasks_.Done();
  }).detach();
}

// Called from the receive loop, so the next event waits until this one returns. State changes are
// made under mu, and the lock is released before Notify.
void WorkspaceService::ReceiveControl(const core::Context& conn, const pb::ControlEvent& event) {
  switch (event.event_case()) {
    case pb::ControlEvent::kProbe: {
      {
        // The new list replaces the old one whole, and is stored before the wake is sent, so
        // whoever wakes finds it in place.
        MuLock lock(*this);
        requestedNodes_.assign(event.probe().nodes().begin(), event.probe().nodes().end());
      }
      (void)probeWake_.TrySend({});
      break;
    }
    case pb::ControlEvent::kPlan:
      Log().Debug("传输计划", {{"session", event.plan().session_id()}});
      StartPath(event.plan());
      break;
    case pb::ControlEvent::kShare: {
      {
        MuLock lock(*this);
        shareID_ = event.share().share_id();
        // The server's word is not enough: online stays false while this PC has no local share,
        // even when the event says true.
        shareOnline_ = event.share().online() && HasLocalShareLocked();
        SaveStateLocked();
      }
      Notify(kEventShareStatus);
      break;
    }
    case pb::ControlEvent::kError:
      Log().Warn("中心控制事件", {{"code", event.error().code()}});
      Notify(kEventAppError, event.error().code());
      break;
    case pb::ControlEvent::kLease:
      RenewPath(event.lease());
      break;
    case pb::ControlEvent::kSession:
      UpdateSession(event.session(), false);
      break;
    case pb::ControlEvent::kOffer:
      HandleOffer(conn, event.offer());
      break;
    default:
      // No variant (or one this schema does not know), or a second `opened`: nothing to do.
      break;
  }
}

// Applies one server view of a session to the table, the offers, the path and the history. With
// only_new set, a session already in the table or the history is left alone. The event is chosen
// under mu and sent after its release.
void WorkspaceService::UpdateSession(const pb::Session& session, bool only_new) {
  const std::string& id = session.session_id();
  const std::string& me = identity_->DeviceUUID();
  if (id.empty() || (session.client_uuid() != me && session.server_uuid() != me)) return;
  std::string_view event;
  {
    MuLock lock(*this);
    // Sessions of a sign-out are closed, never shown again.
    if (FinalStatus(session.status())) {
      // A final status settles the queued sign-out close; the session then goes on to the history
      // below like any other.
      logoutDisconnects_.erase(id);
    } else if (logoutDisconnects_.contains(id) || loggingOut_ ||
               (!loggedOutLoginID_.empty() &&
                loggedOutLoginID_ == session.client_login_session_id())) {
      // Returning here keeps the session out of sessions_ and raises no event.
      QueueLogoutDisconnectLocked(id);
      return;
    }
    auto prev = sessions_.find(id);
    const bool known = prev != sessions_.end();
    if (only_new) {
      if (known) return;
      for (const auto& h : history_) {
        if (h.id == id) return;
      }
    }
    // An older relay epoch is a stale update; an equal one is applied.
    if (known && session.relay_epoch() < prev->second.relay_epoch()) return;
    // An offer can be answered only while the session waits for acceptance. Once it is erased,
    // RespondToConnection fails with kSessionExpired.
    if (session.status() != "WaitingAccept") offers_.erase(id);
    if (FinalStatus(session.status())) {
      // The session leaves the table and enters the history under one lock, so no reader holding
      // mu sees it in both or in neither. A session the table never held is recorded too.
      SessionInfo view = SessionViewLocked(session);
      if (known) sessions_.erase(prev);
      EndPathLocked(id);
      sessionTraffic_.erase(id);
      RecordHistoryLocked(std::move(view));
      event = kEventSessionClosed;
    } else {
      sessions_[id] = session;
      // Closing only marks the path as draining; the path is ended when a final status arrives.
      if (auto path = paths_.find(id); path != paths_.end() && session.status() == "Closing") {
        path->second->draining = true;
      }
      event = known ? kEventSessionUpdated : kEventSessionCreated;
    }
  }
  Notify(event, id);
}

// Only the serving side answers offers. Without a local share the offer is rejected automatically,
// with one it is accepted automatically, and with manual acceptance the user is asked through an
// event.
void WorkspaceService::HandleOffer(const core::Context& conn, const pb::Session& session) {
  if (session.server_uuid() != identity_->DeviceUUID()) return;
  UpdateSession(session, false);
  const std::string id = session.session_id();
  bool manual = false;
  bool shared = false;
  {
    MuLock lock(*this);
    // Looked up again because UpdateSession may have refused the session, as for a sign-out or an
    // older relay epoch.
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.status() != "WaitingAccept") return;
    shared = HasLocalShareLocked();
    manual = shared && ManualAcceptLocked();
    // Entered before any answer can start, since RespondToConnection requires the entry. The value
    // records whether the user has to decide.
    offers_[id] = manual;
  }
  if (manual) {
    Notify(kEventShareRequest, id);
    return;
  }
  // The answer is sent on a task of its own: the receive loop never waits for a send.
  Go([this, conn, id, shared] {
    if (conn.Err()) return;
    if (auto st = RespondToConnection(id, shared); !st) {
      Log().Warn("自动应答连接请求失败", {{"session", id}, {"error", st.error().Text()}});
    }
  });
}

// Sends the decision for a pending offer, whether the user's or the automatic one. The stream is
// copied under mu and written after its release; a null stream makes Send fail.
core::Status WorkspaceService::RespondToConnection(const std::string& session_id, bool accept) {
  std::shared_ptr<ControlStream> stream;
  {
    MuLock lock(*this);
    if (!offers_.contains(session_id)) return core::Fail(std::string(kSessionExpired));
    if (accept && !HasLocalShareLocked()) return core::Fail(std::string(kShareOffline));
    stream = stream_;
  }
  pb::DeviceCommand command;
  auto* decision = command.mutable_decision();
  decision->set_session_id(session_id);
  decision->set_accept(accept);
  if (!accept) decision->set_reason(std::string(kConnectionRejected));
  if (auto sent = Send(stream, command); !sent) return sent;
  {
    MuLock lock(*this);
    // Erased only after a successful send, so a failed send does not itself use up the offer.
    offers_.erase(session_id);
  }
  Notify(kEventSessionUpdated, session_id);
  return core::Ok();
}

// Brings sessions known before the reconnection back in step with the server's list. Sessions
// outside the snapshot are ignored, and a failed listing changes nothing.
void WorkspaceService::RecoverSessions(const core::Context& conn,
                                       const std::shared_ptr<ControlStream>& stream) {
  std::map<std::string, uint64_t> snapshot;
  ManagementCall call;
  {
    MuLock lock(*this);
    for (const auto& [id, s] : sessions_) snapshot[id] = s.relay_epoch();
    // Sign-out closes join with epoch 0, which keeps them out of the failure report below; a
    // session already in the snapshot keeps its epoch.
    for (const auto& [id, confirmed] : logoutDisconnects_) snapshot.try_emplace(id, 0);
    if (snapshot.empty()) return;
    auto c = ManagementLocked(false);
    if (!c) return;
    call = std::move(*c);
  }
  // One budget covers both the listing and the loop over its results.
  auto [ctx, cancel] = core::WithTimeout(conn, options_.timings.recover_budget);
  pb::Empty req;
  pb::SessionList list;
  if (!call.rpc->Call(ctx, call.metadata, &ControlClient::Stub::ListSessions, req, &list)) {
    cancel();
    return;
  }
  for (const auto& s : list.sessions()) {
    if (ctx.Err()) break;
    auto it = snapshot.find(s.session_id());
    if (it == snapshot.end()) continue;
    if (FinalStatus(s.status())) {
      UpdateSession(s, false);
    } else if ((s.status() == "Connecting" || s.status() == "Connected") && it->second != 0 &&
               it->second == s.relay_epoch()) {
      {
        // A session with a working path needs no new plan.
        MuLock lock(*this);
        if (paths_.contains(s.session_id()) && PathReadyLocked(s.session_id())) continue;
      }
      // Reports the transport as failed for exactly the epoch in the snapshot. With 3 in the
      // snapshot and Connected at 3 in the list, a session without a ready path is reported; if
      // the list says 4, the session has moved on and is left alone.
      pb::DeviceCommand command;
      auto* result = command.mutable_result();
      result->set_session_id(s.session_id());
      result->set_relay_epoch(it->second);
      result->set_success(false);
      result->set_transport_ready(false);
      result->set_reason("TransportFailure");
      (void)Send(stream, command);
    }
  }
  cancel();
}

// Accepts a token only if its signature verifies and its claims match this session, device, role
// and relay epoch as well as the current connection. Every mismatch gives the same error.
core::Result<controlauth::Claims> WorkspaceService::ValidateSessionToken(
    const std::string& token, const std::string& session_id, uint64_t relay_epoch, bool provider) {
  std::vector<uint8_t> key;
  uint64_t connection_epoch = 0;
  {
    // Key and epoch are copied under one lock, so both belong to the same connection. After a loss
    // the epoch is 0, which fails the check below.
    MuLock lock(*this);
    key = signingPublicKey_;
    connection_epoch = connectionEpoch_;
  }
  auto claims = controlauth::Verify(key, token, std::chrono::system_clock::now());
  if (!claims || claims->SessionID != session_id || claims->DeviceUUID != identity_->DeviceUUID() ||
      claims->Role != (provider ? "a" : "b") || claims->Purpose != "session" ||
      claims->RelayEpoch != relay_epoch || connection_epoch == 0 ||
      claims->ConnectionEpoch != connection_epoch) {
    return core::Fail(std::string(kInvalidSessionToken));
  }
  return std::move(*claims);
}

void WorkspaceService::RenewPath(const pb::SessionLease& lease) {
  // Leases renew running paths; a lease for a session without a path is dropped.
  std::shared_ptr<WorkspacePath> path;
  {
    MuLock lock(*this);
    auto it = paths_.find(lease.session_id());
    if (it == paths_.end()) return;
    path = it->second;
  }
  // Checked against the path's own epoch and role, not the lease's, so a token for an earlier
  // relay epoch cannot extend this path. A rejected token leaves the expiry as it was.
  auto claims =
      ValidateSessionToken(lease.session_token(), lease.session_id(), path->epoch, path->provider);
  if (!claims) return;
  path->expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                      claims->ExpiresAt.time_since_epoch())
                      .count();
}

bool WorkspaceService::HasLocalShareLocked() const { return share_ != nullptr; }

// Call with mu held. Without a share the answer is false, so config is never read through a null
// share_.
bool WorkspaceService::ManualAcceptLocked() const {
  return share_ != nullptr && share_->config.manualAccept;
}


}  // namespace movra::workspace
