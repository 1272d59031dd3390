/*
 * Gives callers a handle onto connection state that the engine's loop also works on, so almost
 * every call takes the engine's mu first. Opening and accepting wait on the connection's condition
 * variable until there is a stream or the connection has ended, then wrap the stream's state in a
 * Stream that shares the engine and the connection state. Closing builds its packet under mu and
 * sends it after letting go.
 */
#include "quic/connection.h"

#include "quic/engine.h"

namespace movra::quic {

using detail::ConnState;

namespace {

// What a call on a connection that is no longer open reports.
core::Error EndedError(const ConnState& c) { return c.error ? *c.error : core::ErrClosed(); }

}  // namespace

Connection::~Connection() {
  // Copied out so that mu is free again before CloseWithError, which locks it itself; calling it
  // with mu held would deadlock.
  bool closed;
  {
    std::lock_guard lock(engine_->mu);
    closed = state_->app_closed;
  }
  if (!closed) (void)CloseWithError(0, {});
}

core::Result<std::shared_ptr<Stream>> Connection::OpenStream(const core::Context& ctx) {
  return Open(ctx, true);
}
core::Result<std::shared_ptr<Stream>> Connection::OpenUniStream(const core::Context& ctx) {
  return Open(ctx, false);
}
core::Result<std::shared_ptr<Stream>> Connection::AcceptStream(const core::Context& ctx) {
  return Take(ctx, true);
}
core::Result<std::shared_ptr<Stream>> Connection::AcceptUniStream(const core::Context& ctx) {
  return Take(ctx, false);
}

core::Result<std::shared_ptr<Stream>> Connection::Open(const core::Context& ctx, bool bidi) {
  std::unique_lock lock(engine_->mu);
  ConnState& c = *state_;
  int64_t id = -1;
  int rv = 0;
  // The condition does the opening itself: each wake-up tries again, and any result but "blocked"
  // ends the wait, so at most one stream is opened per call.
  auto st = engine_->WaitFor(lock, c.cv, state_, ctx, [&] {
    if (c.phase != ConnState::Phase::kOpen) return true;
    rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
              : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
    // Blocked: the peer allows no more streams for now; its MAX_STREAMS wakes us.
    return rv != NGTCP2_ERR_STREAM_ID_BLOCKED;
  });
  if (!st) return core::Fail(st.error());
  // Must come before the look at rv: if the connection ended before the first try, rv is still 0
  // and id still -1, which would pass for success.
  if (c.phase != ConnState::Phase::kOpen) return core::Fail(EndedError(c));
  if (rv != 0) return core::Fail(core::Error::New(ngtcp2_strerror(rv)));
  auto s = c.AddStream(id, true);
  return std::shared_ptr<Stream>(new Stream(engine_, state_, std::move(s)));
}

core::Result<std::shared_ptr<Stream>> Connection::Take(const core::Context& ctx, bool bidi) {
  std::unique_lock lock(engine_->mu);
  ConnState& c = *state_;
  auto& queue = bidi ? c.incoming_bidi : c.incoming_uni;
  auto st = engine_->WaitFor(lock, c.cv, state_, ctx,
                             [&] { return !queue.empty() || c.phase != ConnState::Phase::kOpen; });
  if (!st) return core::Fail(st.error());
  // The queue decides, not the phase: a stream still queued when the connection ended is handed
  // out before the error is reported.
  if (queue.empty()) return core::Fail(EndedError(c));
  auto s = std::move(queue.front());
  queue.pop_front();
  return std::shared_ptr<Stream>(new Stream(engine_, state_, std::move(s)));
}

core::Status Connection::CloseWithError(uint64_t code, std::string_view reason) {
  // Outlives the locked block, so the packet written under mu can be sent without holding it.
  detail::TxBatch tx;
  {
    std::lock_guard lock(engine_->mu);
    ConnState& c = *state_;
    if (c.app_closed) return core::Fail(core::ErrClosed());
    c.app_closed = true;
    if (c.phase == ConnState::Phase::kOpen || c.phase == ConnState::Phase::kHandshake) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      // Only shortens the view: 1,500 bytes become the first 1,024, a shorter reason stays whole.
      // ccerr points into the caller's bytes, so it must be used before this call returns.
      reason = reason.substr(0, 1024);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      c.CloseWith(ccerr, core::ErrClosed(), detail::Now(), &tx);
    }
  }
  engine_->Send(&tx);
  engine_->Wake();  // the loop learns of the closing period's end
  return core::Ok();
}

core::Chan<std::monostate> Connection::Done() const { return state_->done; }

std::optional<core::Error> Connection::Err() const {
  std::lock_guard lock(engine_->mu);
  return state_->error;
}

Stats Connection::GetStats() const {
  std::lock_guard lock(engine_->mu);
  Stats s;
  state_->SetStats(&s);
  return s;
}

net::TLSConnectionState Connection::TLSState() const {
  std::lock_guard lock(engine_->mu);
  return state_->tls_state;
}

net::Addr Connection::LocalAddr() const { return {"udp", state_->local.String()}; }
net::Addr Connection::RemoteAddr() const { return {"udp", state_->remote.String()}; }

}  // namespace movra::quic
