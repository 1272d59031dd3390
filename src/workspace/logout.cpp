// Sign-out and the queue of sessions to close: signing out ends every session of this PC at once
// locally, and each closing is sent to the control server until it confirms it. The same queue
// closes the sessions that reach this PC for a sign-in that has already ended.
#include <algorithm>

#include "core/chan.h"
#include "workspace/account.h"
#include "workspace/control_client.h"
#include "workspace/page.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

constexpr std::chrono::seconds kLogoutBudget{3};
constexpr std::chrono::seconds kFlushBudget{3};
// Closings the server confirmed are remembered this far back, so that late events for them are
// still turned into closings without the memory growing with the program's age.
constexpr size_t kRememberedClosings = 512;

bool Ended(const std::string& status) { return status == "Closed" || status == "Failed"; }

}  // namespace

void WorkspaceService::Logout(const core::Context& ctx) {
  std::lock_guard login(loginMu_);
  // The page may give up on the call; the server must still hear of the sign-out.
  const CallBudget budget(core::WithoutCancel(ctx), kLogoutBudget);
  std::optional<ManagementCall> call;
  std::optional<core::Error> call_error;
  bool signed_in = false;
  bool had_sessions = false;
  {
    MuLock lock(*this);
    if (auto c = ManagementLocked(true)) {
      call = std::move(*c);
    } else {
      call_error = c.error();
    }
    signed_in = login_.has_value();
    loggingOut_ = true;
    if (login_) loggedOutLoginID_ = login_->login_session_id();
    had_sessions = !sessions_.empty() || !paths_.empty();
    // Queueing removes from both tables: take the IDs first. A path may outlive its record.
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    for (const auto& [id, p] : paths_) ids.push_back(id);
    for (const auto& id : ids) QueueLogoutDisconnectLocked(id);
    login_.reset();
    loginError_.clear();
  }
  if (had_sessions) Notify(kEventSessionClosed);
  Notify(kEventUserStatus);

  // One slot: the task never blocks once the wait below has ended.
  core::Chan<std::optional<core::Error>> result(1);
  if (call) {
    Go([call = *call, result, ctx = budget.ctx()] {
      pb::Empty req, resp;
      auto st = call.rpc->Call(ctx, call.metadata, &ControlClient::Stub::Logout, req, &resp);
      (void)result.TrySend(st ? std::nullopt : std::optional<core::Error>(st.error()));
    });
  }
  CollectLogoutDisconnects(budget.ctx());
  FlushLogoutDisconnects(budget.ctx());

  std::optional<core::Error> outcome = call_error;
  if (call) {
    auto got = result.Recv(budget.ctx());
    if (!got) {
      outcome = got.error();
    } else if (*got) {
      outcome = **got;
    }
  }
  // A server that had already ended the sign-in refuses with Unauthenticated: nothing to tell.
  if (signed_in && outcome && !ControlCode(*outcome, grpc::StatusCode::UNAUTHENTICATED)) {
    const std::string text = RpcError(*outcome).Text();
    Log().Warn("无法通知控制服务器注销账号", {{"code", text}});
    Notify(kEventAppError, text);
  }
  MuLock lock(*this);
  loggingOut_ = false;
}

void WorkspaceService::QueueLogoutDisconnectLocked(const std::string& session_id) {
  // A closing the server already confirmed stays confirmed.
  logoutDisconnects_.try_emplace(session_id, false);
  EndPathLocked(session_id);
  sessions_.erase(session_id);
  offers_.erase(session_id);
}

void WorkspaceService::CollectLogoutDisconnects(const core::Context& ctx) {
  auto call = Management(false);
  if (!call) return;
  pb::Empty req;
  pb::SessionList list;
  if (!call->rpc->Call(ctx, call->metadata, &ControlClient::Stub::ListSessions, req, &list)) {
    return;
  }
  MuLock lock(*this);
  for (const auto& s : list.sessions()) {
    const std::string& id = s.session_id();
    if (id.empty() || Ended(s.status())) continue;
    const bool finished =
        std::any_of(history_.begin(), history_.end(), [&](const auto& h) { return h.id == id; });
    if (!finished) QueueLogoutDisconnectLocked(id);
  }
}

void WorkspaceService::FlushLogoutDisconnects(const core::Context& ctx, bool wait) {
  const CallBudget budget(ctx, kFlushBudget);
  // One flush at a time, so that a closing in flight is not sent twice. A waiting flush has the
  // lock once the running one ends (within its own budget) and sends what that one left.
  std::unique_lock flushing(logoutFlushMu_, std::defer_lock);
  if (wait) {
    flushing.lock();
  } else if (!flushing.try_lock()) {
    return;
  }
  std::vector<std::string> ids;
  ManagementCall call;
  {
    MuLock lock(*this);
    for (const auto& [id, closed] : logoutDisconnects_) {
      if (!closed) ids.push_back(id);
    }
    if (ids.empty()) return;
    auto c = ManagementLocked(false);
    // Without a connection the queue waits for the next flush.
    if (!c) return;
    call = std::move(*c);
  }
  for (const auto& id : ids) {
    if (budget.ctx().Err()) return;
    pb::SessionRequest req;
    req.set_session_id(id);
    pb::Empty resp;
    auto st =
        call.rpc->Call(budget.ctx(), call.metadata, &ControlClient::Stub::SessionClose, req, &resp);
    const bool unknown = !st && ControlCode(st.error(), grpc::StatusCode::NOT_FOUND);
    // The server does not know the session: it is as closed as it can be.
    if (!st && !unknown) continue;
    MuLock lock(*this);
    if (auto it = logoutDisconnects_.find(id); it != logoutDisconnects_.end() && !it->second) {
      it->second = true;
      logoutCloseOrder_.push_back(id);
      if (logoutCloseOrder_.size() > kRememberedClosings) {
        const std::string oldest = logoutCloseOrder_.front();
        logoutCloseOrder_.erase(logoutCloseOrder_.begin());
        if (auto o = logoutDisconnects_.find(oldest); o != logoutDisconnects_.end() && o->second) {
          logoutDisconnects_.erase(o);
          sessionTraffic_.erase(oldest);
        }
      }
    }
    if (unknown) sessionTraffic_.erase(id);
  }
}

}  // namespace movra::workspace
