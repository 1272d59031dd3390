#include "j2534/session/pipe_server.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/select.h"
#include "j2534/wire_conn.h"

namespace movra::session {

PipePeer::PipePeer(net::ConnPtr conn) : conn_(std::move(conn)) {}

void PipePeer::Close() {
  once_.Do([this] {
    done_.Close();
    (void)conn_->Close();
  });
}

PipeServer::PipeServer(const core::Context& parent, net::ListenerPtr listener, Handler handler)
    : listener_(std::move(listener)), handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = core::WithCancel(parent);
}

PipeServer::~PipeServer() { Close(); }

std::unique_ptr<PipeServer> StartPipeServer(const core::Context& ctx, net::ListenerPtr listener,
                                            std::function<void(PipeEvent)> handler) {
  std::unique_ptr<PipeServer> server(new PipeServer(ctx, std::move(listener), std::move(handler)));
  server->workers_.Add(1);
  PipeServer* self = server.get();
  if (!server->Spawn([self] { self->Accept(); }))
    (void)server->failed_.TrySend(core::Error::New("cannot start the pipe accept task"));
  return server;
}

template <class F>
bool PipeServer::Spawn(F f) {
  try {
    std::thread([this, f = std::move(f)]() mutable {
      f();
      workers_.Done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    workers_.Done();
    return false;
  }
}

void PipeServer::Accept() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (!ctx_.Err()) (void)failed_.TrySend(conn.error());
      return;
    }
    auto peer = std::make_shared<PipePeer>(std::move(*conn));
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      if (peers_.size() < kPipeMaxClients && !ctx_.Err()) {
        peers_.insert(peer);
        workers_.Add(2);
        admitted = true;
      }
    }
    if (!admitted) {
      peer->Close();
      continue;
    }
    if (!Spawn([this, peer] { Read(peer); })) {
      // No reader: the peer was never served, so it goes without an event.
      {
        std::lock_guard lock(mu_);
        peers_.erase(peer);
      }
      peer->Close();
      workers_.Done();  // the writer's share
      continue;
    }
    if (!Spawn([this, peer] { Write(peer); })) peer->Close();  // the reader reports it
  }
}

void PipeServer::Read(const PipePeerPtr& peer) {
  for (;;) {
    auto request = j2534::ReadRequest(*peer->conn_);
    if (!request || ctx_.Err()) break;
    if (!Report(PipeEvent{peer, std::move(*request), false}) || peer->Closed()) break;
  }
  peer->Close();
  {
    std::lock_guard lock(mu_);
    peers_.erase(peer);
  }
  if (handler_) {
    if (!ctx_.Err()) handler_(PipeEvent{peer, {}, true});
  } else {
    (void)events_.Send(ctx_, PipeEvent{peer, {}, true});
  }
}

bool PipeServer::Report(PipeEvent event) {
  if (handler_) {
    handler_(std::move(event));
    return true;
  }
  bool sent = false;
  const core::Chan<std::monostate> gone = event.peer->Done();
  core::Select().Send(events_, std::move(event), [&] { sent = true; }).Recv(gone).Done(ctx_).Run();
  return sent;
}

void PipeServer::Write(const PipePeerPtr& peer) {
  for (;;) {
    std::optional<j2534::Response> response;
    core::Select()
        .Recv(peer->Output(), [&](std::optional<j2534::Response> r) { response = std::move(r); })
        .Recv(peer->Done())
        .Done(ctx_)
        .Run();
    if (!response || peer->Closed() || ctx_.Err()) break;
    peer->conn_->SetWriteDeadline(net::Clock::now() + kPipeWriteTimeout);
    if (!j2534::WriteResponse(*peer->conn_, *response)) break;
  }
  peer->Close();
}

void PipeServer::CloseClients() {
  std::lock_guard lock(mu_);
  for (const auto& peer : peers_) peer->Close();
}

void PipeServer::Close() {
  cancel_();
  (void)listener_->Close();
  CloseClients();
  workers_.Wait();
  // Whatever was still queued is not reported any more.
  while (events_.TryRecv()) {
  }
  while (failed_.TryRecv()) {
  }
}

}  // namespace movra::session
