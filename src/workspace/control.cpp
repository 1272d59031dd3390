// One control connection: device authentication, the Control stream's opening handshake, the
// receive loop, and the clean-up when it ends.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "workspace/control_client.h"
#include "workspace/page.h"
#include "workspace/path.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct ControlStream {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<pb::DeviceCommand, pb::ControlEvent>> rw;
  bool finished = false;  // sendMu: no write may touch rw once the call is finished
};

namespace {

std::string HostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

bool DeviceUnknown(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::NOT_FOUND || st.error_message() == "DeviceNotFound";
}

}  // namespace

ControlOutcome WorkspaceService::Control(const core::Context& ctx) {
  auto [conn_ctx, conn_cancel] = core::WithCancel(ctx);
  struct CancelOnExit {
    core::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{conn_cancel};

  // Every identity call of this connection shares one deadline, and so does the dial and TLS
  // handshake before them when the connection is ours to make.
  const auto auth_deadline = std::chrono::system_clock::now() + options_.timings.auth_timeout;
  grpc::ChannelArguments args;
  // Pings while a call is open, so that a half-open TCP connection fails the stream (and with it
  // the next send) instead of hanging until the kernel gives up.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  auto [dial_ctx, dial_cancel] = core::WithTimeout(conn_ctx, options_.timings.auth_timeout);
  auto connection = NewControlConnection(dial_ctx, args);
  dial_cancel();
  if (!connection) return ControlOutcome{false, connection.error()};
  // Declared after the connection, so the stubs go before the channel and its bridge.
  std::shared_ptr<grpc::Channel> channel = connection->channel;
  auto identity = pb::Identity::NewStub(channel);
  const deviceidentity::Identity& id = *identity_;

  const auto fail = [&](const grpc::Status& st) {
    const bool local =
        conn_ctx.Err().has_value() || (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                                       std::chrono::system_clock::now() >= auth_deadline);
    return ControlOutcome{false, StatusError(st, local)};
  };
  const auto call = [&](const auto& body) {
    grpc::ClientContext cc;
    cc.set_deadline(auth_deadline);
    core::ArmedAfterFunc cancel(conn_ctx, [&cc] { cc.TryCancel(); });
    grpc::Status st = body(cc);
    cancel.Disarm();
    return st;
  };

  pb::AuthChallengeRequest challenge_req;
  challenge_req.set_device_uuid(id.DeviceUUID());
  challenge_req.set_instance_id(id.InstanceID());
  pb::Challenge challenge;
  grpc::Status st = call([&](grpc::ClientContext& cc) {
    return identity->AuthChallenge(&cc, challenge_req, &challenge);
  });
  if (DeviceUnknown(st)) {
    pb::RegisterDeviceRequest reg;
    reg.set_device_uuid(id.DeviceUUID());
    reg.set_public_key(std::string(id.PublicKey().begin(), id.PublicKey().end()));
    reg.set_device_name(HostName());
    pb::Empty empty;
    st = call([&](grpc::ClientContext& cc) { return identity->RegisterDevice(&cc, reg, &empty); });
    if (!st.ok()) return fail(st);
    st = call([&](grpc::ClientContext& cc) {
      return identity->AuthChallenge(&cc, challenge_req, &challenge);
    });
  }
  if (!st.ok()) return fail(st);

  const auto& nonce = challenge.nonce();
  const auto signature = id.SignChallenge(
      challenge.id(), std::span(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()));
  pb::AuthenticateDeviceRequest auth;
  auth.set_device_uuid(id.DeviceUUID());
  auth.set_instance_id(id.InstanceID());
  auth.set_challenge_id(challenge.id());
  auth.set_signature(std::string(signature.begin(), signature.end()));
  pb::DeviceCredential credential;
  st = call([&](grpc::ClientContext& cc) {
    return identity->AuthenticateDevice(&cc, auth, &credential);
  });
  if (!st.ok()) return fail(st);

  // The stream lives as long as the connection; it has no deadline of its own.
  auto stream = std::make_shared<ControlStream>();
  core::ArmedAfterFunc stream_cancel(conn_ctx, [s = stream.get()] { s->context.TryCancel(); });
  stream->rw = identity->Control(&stream->context);
  const auto finish = [&] {
    std::lock_guard send(sendMu_);
    stream->finished = true;
    const bool local = conn_ctx.Err().has_value();
    return StatusError(stream->rw->Finish(), local);
  };

  pb::ControlEvent first;
  {
    // Nothing may keep the opening waiting: the timer ends the connection.
    auto [open_ctx, open_cancel] = core::WithTimeout(conn_ctx, options_.timings.open_timeout);
    // Set by the timer before it cancels; stable once the timer is disarmed.
    auto fired = std::make_shared<bool>(false);
    core::ArmedAfterFunc open_timer(open_ctx, [fired, open_ctx, cancel = conn_cancel] {
      // The connection's own end also ends open_ctx; only the deadline is the timer's.
      if (open_ctx.Err() && open_ctx.Err()->Is(core::ErrDeadlineExceeded())) {
        *fired = true;
        cancel();
      }
    });
    pb::DeviceCommand open;
    open.mutable_open()->set_device_token(credential.device_token());
    if (auto sent = Send(stream, open); !sent) {
      open_timer.Disarm();
      open_cancel();
      return ControlOutcome{false, finish()};
    }
    const bool got = stream->rw->Read(&first);
    if (got && options_.first_event_received) options_.first_event_received(conn_ctx);
    open_timer.Disarm();
    open_cancel();
    // A timer that fired after the first event arrived has still cancelled the stream: that
    // is the receive error, not an accepted stream.
    if (!got || *fired) return ControlOutcome{false, finish()};
  }

  // A refused stream is ours to end: the server need not close it.
  const auto refuse = [&] {
    stream->context.TryCancel();
    (void)finish();
  };
  if (first.event_case() == pb::ControlEvent::kError) {
    refuse();
    return ControlOutcome{false, core::Error::New(first.error().code())};
  }
  if (first.event_case() != pb::ControlEvent::kOpened ||
      first.opened().signing_public_key().size() != 32 || first.opened().connection_epoch() == 0) {
    refuse();
    return ControlOutcome{false, core::Error::New(std::string(kControlProtocol))};
  }

  {
    MuLock lock(*this);
    const auto& key = first.opened().signing_public_key();
    stream_ = stream;
    rpc_ = std::make_shared<ControlClient>(channel);
    signingPublicKey_.assign(key.begin(), key.end());
    connectionEpoch_ = first.opened().connection_epoch();
    deviceToken_ = credential.device_token();
    shareID_ = first.opened().share_id();
    controlError_.clear();
  }
  Notify(kEventControlStatus);

  // The reconciliation with the server runs beside the receive loop and ends with the
  // connection; nothing waits for it.
  Go([this, conn_ctx, stream] { RecoverSessions(conn_ctx, stream); });
  // The heartbeat and the relay prober live exactly as long as the connection.
  std::thread heartbeat(
      [this, conn_ctx, stream, conn_cancel] { MaintainControl(conn_ctx, stream, conn_cancel); });
  std::thread prober([this, conn_ctx, stream] { MaintainProbes(conn_ctx, stream); });
  // The local share is published again (or a stale one withdrawn) on every open.
  Go([this, conn_ctx, enabled = first.opened().share_enabled()] {
    RestoreShare(conn_ctx, enabled);
  });

  // Events are handled one at a time, in arrival order, on this task.
  pb::ControlEvent event;
  while (stream->rw->Read(&event)) {
    ReceiveControl(conn_ctx, event);
    event.Clear();
  }
  conn_cancel();
  heartbeat.join();
  prober.join();
  core::Error ended = finish();
  stream_cancel.Disarm();
  ControlLost(stream);
  return ControlOutcome{true, ended};
}

void WorkspaceService::ControlLost(const std::shared_ptr<ControlStream>& stream) {
  std::shared_ptr<ControlClient> rpc;
  std::vector<std::shared_ptr<WorkspacePath>> removed;
  {
    MuLock lock(*this);
    if (stream_ != stream) return;
    rpc = std::move(rpc_);
    rpc_.reset();
    stream_.reset();
    deviceToken_.clear();
    signingPublicKey_.clear();
    connectionEpoch_ = 0;
    shareOnline_ = false;
    offers_.clear();
    // Sign-out queue: closes the server confirmed are done with; the others keep waiting.
    for (auto it = logoutDisconnects_.begin(); it != logoutDisconnects_.end();) {
      if (it->second) {
        sessionTraffic_.erase(it->first);
        it = logoutDisconnects_.erase(it);
      } else {
        ++it;
      }
    }
    logoutCloseOrder_.clear();
    // Paths that serve survive the loss; those still setting up end with it and leave the
    // table at once, so that a plan sent again after the reconnection can start its own. At
    // the service's end every path goes.
    const bool ending = ctx_.Err().has_value();
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (ending || !it->second->ready) {
        it->second->cancel();
        removed.push_back(it->second);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
    WakeTrayListenersLocked();
  }
  // Clients taken before the loss fail from now on, and calls of theirs in flight end.
  if (rpc) rpc->Close();
  // The path tasks take mu while they finish; control:status follows once they are gone.
  for (const auto& path : removed) (void)path->done.Recv();
  Notify(kEventControlStatus);
}

core::Status WorkspaceService::Send(const std::shared_ptr<ControlStream>& stream,
                                    const pb::DeviceCommand& command) {
  if (!stream) return core::Fail(std::string(kControlDisconnected));
  std::lock_guard send(sendMu_);
  if (stream->finished || !stream->rw->Write(command)) {
    return core::Fail(std::string(kControlDisconnected));
  }
  return core::Ok();
}

core::Result<WorkspaceService::ManagementCall> WorkspaceService::Management(bool account) {
  MuLock lock(*this);
  return ManagementLocked(account);
}

std::pair<core::Result<WorkspaceService::ManagementCall>, std::string>
WorkspaceService::AccountManagement() {
  MuLock lock(*this);
  std::string id = login_ ? login_->login_session_id() : std::string();
  return {ManagementLocked(true), std::move(id)};
}

bool WorkspaceService::SameLoginSession(const std::string& id) {
  MuLock lock(*this);
  return !id.empty() && login_ && login_->login_session_id() == id;
}

core::Result<WorkspaceService::ManagementCall> WorkspaceService::ManagementLocked(bool account) {
  if (!rpc_) return core::Fail(std::string(kControlDisconnected));
  ManagementCall call;
  call.rpc = rpc_;
  call.metadata.emplace_back("device-token", deviceToken_);
  if (account) {
    if (!login_) return core::Fail(std::string(kAuthenticationRequired));
    call.metadata.emplace_back("authorization", "Bearer " + login_->access_token());
  }
  return call;
}

}  // namespace movra::workspace
