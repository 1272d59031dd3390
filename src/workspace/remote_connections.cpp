// Connections from this PC to other PCs' shares, and the account's saved connections. Each call is
// one request to the control server; the session itself arrives as control events.
#include "workspace/account.h"
#include "workspace/control_client.h"
#include "workspace/remote_share_statuses.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Passes each request through the same steps: check the input, take a client for the control
// server, send within a time budget, and map a failure with RpcError. Connect is the one method
// here that touches shared state. It reads the own ID and the transport policy under the lock,
// sends without the lock, then locks again to see whether the sign-in is still the same. Both
// getters of saved connections build on ListSavedRemoteConnections, and rename and remove share
// SavedConnectionCall.
constexpr std::chrono::seconds kConnectBudget{10};
constexpr std::chrono::seconds kDisconnectBudget{8};
constexpr std::chrono::seconds kSavedConnectionsBudget{5};

}  // namespace

core::Status WorkspaceService::Connect(const core::Context& ctx, const std::string& share_id,
                                       const std::string& password) {
  // IDs are often pasted with the blanks of their digit groups.
  const std::string id = RemoveWhiteSpace(share_id);
  if (!ValidShareID(id)) return core::Fail(std::string(kInvalidShareID));
  std::string policy;
  {
    // The own ID is compared before a client is asked for, so it gets this refusal even when
    // nobody is signed in. The policy is copied out because the lock must not be held during a
    // request that can take ten seconds.
    MuLock lock(*this);
    if (id == shareID_) return core::Fail(std::string(kSelfConnection));
    policy = settings_.transportPolicy;
  }
  const CallBudget budget(ctx, kConnectBudget);
  // The login ID is kept beside the client: the sign-in can change while the request is under way,
  // and the reply is checked against this value.
  auto [call, login_id] = AccountManagement();
  if (!call) return core::Fail(call.error());
  pb::ConnectRequest req;
  req.set_share_id(id);
  req.set_password(password);
  req.set_transport_policy(policy);
  pb::Session session;
  auto st = call->rpc->Call(budget.ctx(), call->metadata, &ControlClient::Stub::ConnectRequest, req,
                            &session);
  if (!st) return RpcError(st);
  {
    MuLock lock(*this);
    // An empty login_ means signed out; a different ID means that another sign-in has taken over
    // since the request began.
    if (!login_ || login_->login_session_id() != login_id) {
      // The sign-in this session was asked for has ended: the session must not outlive it.
      if (!session.session_id().empty()) QueueLogoutDisconnectLocked(session.session_id());
      // Queueing needs the lock, but the flush gets the rest of the connect budget and must not
      // hold up others for that long.
      lock.Unlock();
      FlushLogoutDisconnects(budget.ctx());
      return core::Fail(std::string(kAuthenticationRequired));
    }
  }
  UpdateSession(session, true);
  (void)probeWake_.TrySend(std::monostate{});
  return core::Ok();
}

core::Status WorkspaceService::Disconnect(const core::Context& ctx, const std::string& session_id) {
  // With false the call carries no authorization, so a session can be closed when nobody is signed
  // in.
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  pb::SessionRequest req;
  req.set_session_id(session_id);
  pb::Empty resp;
  return RpcError(
      CallWithin(ctx, kDisconnectBudget, *call, &ControlClient::Stub::SessionClose, req, &resp));
}

core::Result<pb::RemoteConnectionList> WorkspaceService::ListSavedRemoteConnections(
    const core::Context& ctx) {
  auto call = Management(true);
  if (!call) return core::Fail(call.error());
  pb::Empty req;
  pb::RemoteConnectionList list;
  if (auto st = CallWithin(ctx, kSavedConnectionsBudget, *call,
                           &ControlClient::Stub::ListRemoteConnections, req, &list);
      !st) {
    return core::Fail(RpcError(st.error()));
  }
  return list;
}

core::Result<std::vector<SavedRemoteConnection>> WorkspaceService::GetSavedRemoteConnectionRecords(
    const core::Context& ctx) {
  auto list = ListSavedRemoteConnections(ctx);
  if (!list) return core::Fail(list.error());
  std::vector<SavedRemoteConnection> out;
  // Servers that predate names send the IDs alone.
  if (!list->connections().empty()) {
    // If there are records, share_ids is not read, so an ID sent in both fields is listed once.
    for (const auto& c : list->connections()) out.push_back({c.share_id(), c.name()});
  } else {
    for (const auto& id : list->share_ids()) out.push_back({id, ""});
  }
  return out;
}

core::Result<std::vector<std::string>> WorkspaceService::GetSavedRemoteConnections(
    const core::Context& ctx) {
  auto list = ListSavedRemoteConnections(ctx);
  if (!list) return core::Fail(list.error());
  return std::vector<std::string>(list->share_ids().begin(), list->share_ids().end());
}

// Takes req by value, so a caller sets its own fields first and the ID is added here. The ID is
// checked as given: "12345678 9" is refused, not cleaned. The status goes back unmapped because
// rename must still see the gRPC code.
template <class Req, class Method>
core::Status WorkspaceService::SavedConnectionCall(const core::Context& ctx,
                                                   const std::string& share_id, Method method,
                                                   Req req) {
  // Saved connections are kept under the IDs the server hands out, which never begin with 0.
  if (!QueryableShareID(share_id)) return core::Fail(std::string(kInvalidShareID));
  auto call = Management(true);
  if (!call) return core::Fail(call.error());
  req.set_share_id(share_id);
  pb::Empty resp;
  return CallWithin(ctx, kSavedConnectionsBudget, *call, method, req, &resp);
}

core::Status WorkspaceService::RenameSavedRemoteConnection(const core::Context& ctx,
                                                           const std::string& share_id,
                                                           const std::string& name) {
  pb::RenameRemoteConnectionRequest req;
  req.set_name(name);
  auto st = SavedConnectionCall(ctx, share_id, &ControlClient::Stub::RenameRemoteConnection, req);
  // This test must come before RpcError, which would replace the code it looks at.
  if (!st && ControlCode(st.error(), grpc::StatusCode::UNIMPLEMENTED)) {
    return core::Fail(std::string(kRemoteConnectionRenameUnavailable));
  }
  return RpcError(st);
}

core::Status WorkspaceService::RemoveSavedRemoteConnection(const core::Context& ctx,
                                                           const std::string& share_id) {
  return RpcError(SavedConnectionCall(ctx, share_id, &ControlClient::Stub::RemoveRemoteConnection,
                                      pb::ShareRequest()));
}

}  // namespace movra::workspace
