// The Management client of one control connection, bound to that connection's life.
//
// A held gRPC stub keeps its channel working after the connection that handed it out has ended;
// that would let a caller that took the client before the loss reach the server on a connection
// the service no longer owns. Close marks the client closed and cancels every call in flight;
// a call made after Close fails at once without touching the channel. Either failure is a status
// of our own side, which RpcError reads as "ControlDisconnected".
//
// Call bridges a Context to the gRPC call: the context's deadline becomes the call's deadline,
// and the end of the context cancels the call (a deadline of ours reads "ConnectionTimeout", a
// cancellation "ControlDisconnected").
//
// Thread safety: Call and Close may be used from any thread at the same time. The client's mutex
// is a leaf: nothing is called while it is held.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controlpb/control.grpc.pb.h"
#include "core/context.h"
#include "core/error.h"
#include "workspace/rpc_error.h"

namespace movra::workspace {

using CallMetadata = std::vector<std::pair<std::string, std::string>>;

class ControlClient {
 public:
  using Stub = ::movra::control::v1::Management::Stub;

  explicit ControlClient(std::shared_ptr<grpc::Channel> channel)
      : stub_(::movra::control::v1::Management::NewStub(std::move(channel))) {}
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // One unary call with this metadata under ctx. Errors carry a ControlStatus (StatusError).
  template <class Req, class Resp>
  core::Status Call(const core::Context& ctx, const CallMetadata& metadata,
                    grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& request, Resp* response) {
    if (auto err = ctx.Err()) {
      const auto code = err->Is(core::ErrDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                             : grpc::StatusCode::CANCELLED;
      return core::Fail(StatusError(grpc::Status(code, ""), true));
    }
    grpc::ClientContext cc;
    for (const auto& [k, v] : metadata) cc.AddMetadata(k, v);
    const auto deadline = ctx.Deadline();
    if (deadline) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      (*deadline - std::chrono::steady_clock::now()));
    }
    if (!Begin(&cc)) return Closed();
    grpc::Status st;
    {
      core::ArmedAfterFunc cancel(ctx, [&cc] { cc.TryCancel(); });
      st = (stub_.get()->*method)(&cc, request, response);
    }
    const bool closed = End(&cc);
    if (st.ok()) return core::Ok();
    // Our deadline may end the call through the cancel hook before gRPC's own timer does.
    if (auto err = ctx.Err(); err && err->Is(core::ErrDeadlineExceeded())) {
      st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "");
    }
    const bool local = closed || ctx.Err().has_value() ||
                       (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && deadline &&
                        std::chrono::steady_clock::now() >= *deadline);
    return core::Fail(StatusError(st, local));
  }

  // Marks the client closed and cancels the calls in flight. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (grpc::ClientContext* cc : calls_) cc->TryCancel();
  }

 private:
  static core::Status Closed() {
    return core::Fail(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, ""), true));
  }
  bool Begin(grpc::ClientContext* cc) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    calls_.insert(cc);
    return true;
  }
  // True when the client was closed while the call ran.
  bool End(grpc::ClientContext* cc) {
    std::lock_guard lock(mu_);
    calls_.erase(cc);
    return closed_;
  }

  std::unique_ptr<Stub> stub_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;  // mu_
};

}  // namespace movra::workspace
