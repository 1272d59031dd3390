/*
 * Runs one accept task and, for each admitted client, a reading and a writing task. Requests go
 * from the reader through Report to the handler or the event queue; answers come back through
 * Respond, which queues them and then writes at once or kicks the writing task. write_mu_ keeps
 * those two writers from mixing their frames. Tasks are counted in workers_ before they start, so
 * Close can cancel, close the connections and then wait for the count to reach zero.
 */
#include "j2534/session/pipe_server.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/select.h"
#include "j2534/wire_conn.h"
#include "net/io.h"

namespace movra::session {

PipePeer::PipePeer(net::ConnPtr conn) : conn_(std::move(conn)) {}

void PipePeer::Close() {
  once_.Do([this] {
    // Closed first, so a task whose read or write fails because of this close already finds
    // Closed() true.
    done_.Close();
    (void)conn_->Close();
  });
}

bool PipePeer::Respond(j2534::Response response) {
  if (!output_.TrySend(std::move(response))) return false;
  bool done = false;
  {
    std::unique_lock lock(write_mu_, std::try_to_lock);
    // A lock already held is the writing task at work: woken, it looks at the queue again.
    if (lock) done = WriteLocked(/*wait=*/false);
  }
  // One pending kick is enough: two responses queued during a long write leave one kick, and that
  // one wake-up drains both.
  if (!done) (void)kick_.TrySend(std::monostate{});
  return true;
}

bool PipePeer::WriteLocked(bool wait) {
  // A failed write may have left half a frame in the pipe, so nothing may follow it.
  if (failed_) return false;
  auto fail = [this] {
    failed_ = true;
    left_.clear();
    return false;
  };
  if (wait) {
    conn_->SetWriteDeadline(net::Clock::now() + kPipeWriteTimeout);
    // Oldest bytes first, to keep the order: those the connection still holds, then left_, then
    // the queue.
    if (conn_->Unsent() && !conn_->Flush()) return fail();
    if (!left_.empty() && !net::WriteAll(*conn_, left_)) return fail();
    left_.clear();
    while (auto response = output_.TryRecv()) {
      // The time limit starts anew for each response: with three queued, each may take up to 3 s.
      conn_->SetWriteDeadline(net::Clock::now() + kPipeWriteTimeout);
      if (!j2534::WriteResponse(*conn_, *response)) return fail();
    }
    return true;
  }
  if (!left_.empty()) return false;
  // Asked before the queue is emptied: while the pipe is busy, responses stay in output_ and count
  // against its capacity.
  auto ready = conn_->TryWrite({});
  if (!ready) return fail();
  if (!*ready) return false;
  while (auto response = output_.TryRecv()) {
    auto frame = j2534::FramedResponse(*response);
    if (!frame) return fail();
    left_.insert(left_.end(), frame->begin(), frame->end());
  }
  if (left_.empty()) return true;
  auto taken = conn_->TryWrite(left_);
  if (!taken) return fail();
  if (!*taken) return false;  // left_ stays for the writing task
  left_.clear();
  // Bytes taken but still unsent give false, so Respond kicks the writing task to flush them.
  return !conn_->Unsent();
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
    // Gives back the share the caller added, so callers must not do so again.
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
      // Close cancels before it takes mu_, so a peer is either inserted in time for CloseClients
      // or refused here.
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
  // Copied beforehand, as moving the event empties event.peer.
  const core::Chan<std::monostate> gone = event.peer->Done();
  core::Select().Send(events_, std::move(event), [&] { sent = true; }).Recv(gone).Done(ctx_).Run();
  return sent;
}

void PipeServer::Write(const PipePeerPtr& peer) {
  for (;;) {
    bool kicked = false;
    core::Select().Recv(peer->kick_, [&] { kicked = true; }).Recv(peer->Done()).Done(ctx_).Run();
    // A kick can be ready together with a close or cancel, so both are checked again.
    if (!kicked || peer->Closed() || ctx_.Err()) break;
    std::lock_guard lock(peer->write_mu_);
    if (!peer->WriteLocked(/*wait=*/true)) break;
  }
  peer->Close();
}

void PipeServer::CloseClients() {
  std::lock_guard lock(mu_);
  for (const auto& peer : peers_) peer->Close();
}

void PipeServer::Close() {
  // Cancelled first, so the accept error that closing the listener causes is not put into failed_.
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
