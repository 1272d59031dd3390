/*
 * Turns calls on the public handles into calls on one shared Engine, adding only the wrapping of
 * results and the queue handling in Accept. Listener and Connection handles are given the engine's
 * shared_ptr as well, so the engine object outlives the Transport handle, although that handle's
 * destructor has closed it by then.
 */
#include "quic/transport.h"

#include "quic/engine.h"

namespace movra::quic {

core::Result<std::shared_ptr<Transport>> Transport::New(std::shared_ptr<net::UDPConn> socket) {
  auto engine = detail::Engine::Start(std::move(socket));
  if (!engine) return core::Fail(engine.error());
  return std::shared_ptr<Transport>(new Transport(std::move(*engine)));
}

// The result is dropped because after an explicit Close this second one only reports ErrClosed.
Transport::~Transport() { (void)engine_->Close(); }

core::Result<std::shared_ptr<Listener>> Transport::Listen(const Config& config) {
  auto state = engine_->Listen(config);
  if (!state) return core::Fail(state.error());
  return std::shared_ptr<Listener>(new Listener(engine_, std::move(*state)));
}

core::Result<std::shared_ptr<Connection>> Transport::Dial(const core::Context& ctx,
                                                          const net::SockAddr& remote,
                                                          const Config& config) {
  auto state = engine_->Dial(ctx, remote, config);
  if (!state) return core::Fail(state.error());
  return std::shared_ptr<Connection>(new Connection(engine_, std::move(*state)));
}

core::Status Transport::Close() { return engine_->Close(); }

TransportStats Transport::Stats() const { return engine_->Stats(); }

net::Addr Transport::LocalAddr() const { return {"udp", engine_->LocalAddr().String()}; }

Listener::~Listener() { (void)Close(); }

core::Result<std::shared_ptr<Connection>> Listener::Accept(const core::Context& ctx) {
  std::shared_ptr<detail::ConnState> c;
  {
    std::unique_lock lock(engine_->mu);
    detail::ListenState& ls = *state_;
    auto st =
        engine_->WaitFor(lock, ls.cv, state_, ctx, [&] { return ls.closed || !ls.ready.empty(); });
    if (!st) return core::Fail(st.error());
    // The wait ends on a close or on a queued connection, so an empty queue here means closed. If
    // both hold, the queued connection is handed out.
    if (ls.ready.empty()) return core::Fail(core::ErrClosed());
    c = std::move(ls.ready.front());
    ls.ready.pop_front();
    // Set under the same lock as the pop, so no other holder of mu sees the connection gone from
    // the queue but not yet accepted.
    c->accepted = true;
  }
  return std::shared_ptr<Connection>(new Connection(engine_, std::move(c)));
}

core::Status Listener::Close() { return engine_->CloseListener(state_); }

net::Addr Listener::Address() const { return {"udp", engine_->LocalAddr().String()}; }

}  // namespace movra::quic
