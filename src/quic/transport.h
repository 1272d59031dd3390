// Transport: QUIC over a UDP socket that the program opened and may have used before (the
// punched socket), as client (Dial), server (Listen) or both.
//
// One loop thread per transport reads the socket, drives every connection on it (timers,
// acknowledgements, retransmission, flow control) and sends their packets. In the peer link a
// transport carries exactly one connection, so that is one loop thread per connection.
//
// The socket: while the transport runs it is the socket's only reader and owns its read deadline
// (the loop's timer and wake-up); New asks for larger kernel buffers on it. The transport never
// closes the socket; whoever opened it does, after Transport::Close, which stops the loop and
// leaves the socket with no read deadline. Datagrams that are not QUIC for one of our connections
// (a late probe of the punching step, noise, Version Negotiation bait) are dropped without an
// answer.
//
// Ownership: Transport, Listener, Connection and Stream are shared handles. Closing a transport
// closes every connection on it (application error 0). Connections stay usable after their
// listener closed, and belong to whoever took them from Dial or Accept: they close them with
// CloseWithError; the last handle going closes as a last resort.
//
// Thread safety: every method may be called from any thread, except from inside the callbacks of
// Config (tls verification, admit), which run on the loop thread.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/sockaddr.h"
#include "net/udp.h"
#include "quic/config.h"
#include "quic/connection.h"

namespace movra::quic {

namespace detail {
class Engine;
struct ListenState;
}  // namespace detail

class Listener;

class Transport {
 public:
  // Starts the loop thread on socket.
  static core::Result<std::shared_ptr<Transport>> New(std::shared_ptr<net::UDPConn> socket);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Accepts new connections on this socket from now on (one listener per transport).
  core::Result<std::shared_ptr<Listener>> Listen(const Config& config);

  // Opens a connection to remote and returns once the handshake is confirmed (the server has
  // accepted this side too), it failed ("quic handshake: <cause>"), or ctx ended (ctx's error;
  // the attempt is abandoned). config.tls.server_name is the name asked for and verified.
  core::Result<std::shared_ptr<Connection>> Dial(const core::Context& ctx,
                                                 const net::SockAddr& remote, const Config& config);

  // Closes every connection (application error 0, empty reason) and the listener, and stops the
  // loop thread. The socket stays open. A second call returns core::ErrClosed().
  core::Status Close();

  TransportStats Stats() const;
  net::Addr LocalAddr() const;

 private:
  explicit Transport(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::Engine> engine_;
};

// Hands out the connections whose handshake completed, in order. At most a small backlog of
// them waits for Accept; beyond it, and while more handshakes than a fixed number are under way,
// new connections are refused.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection, or ctx's error, or core::ErrClosed() once the listener (or its
  // transport) is closed.
  core::Result<std::shared_ptr<Connection>> Accept(const core::Context& ctx);
  // Stops admitting; connections still in their handshake or waiting for Accept are closed,
  // accepted ones stay open. A second call returns core::ErrClosed().
  core::Status Close();
  net::Addr Address() const;

 private:
  friend class Transport;
  Listener(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::ListenState> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::ListenState> state_;
};

}  // namespace movra::quic
