// Connection: one established QUIC connection (TLS 1.3 done, ALPN agreed, peer checked).
//
// Streams are opened or accepted under a context and are net::Conn byte streams (stream.h).
// The connection ends when this side closes it (CloseWithError; its streams then report
// core::ErrClosed()), when the peer closes it, after the idle timeout, or when its transport
// closes; Done() is closed then and Err() says why (errors.h).
//
// Thread safety: every method may be called from any thread. The last handle going closes the
// connection with application error 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/tls.h"
#include "quic/config.h"
#include "quic/stream.h"

namespace movra::quic {

namespace detail {
class Engine;
struct ConnState;
}  // namespace detail

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new bidirectional stream, waiting until the peer allows one more (or ctx ends, or the
  // connection does). The peer learns of it with the first byte written (or CloseWrite).
  core::Result<std::shared_ptr<Stream>> OpenStream(const core::Context& ctx);
  // A new stream this side only writes.
  core::Result<std::shared_ptr<Stream>> OpenUniStream(const core::Context& ctx);
  // The next stream the peer opened (bidirectional, or one this side only reads).
  core::Result<std::shared_ptr<Stream>> AcceptStream(const core::Context& ctx);
  core::Result<std::shared_ptr<Stream>> AcceptUniStream(const core::Context& ctx);

  // Sends CONNECTION_CLOSE with an application error code and reason (truncated to 1,024 bytes),
  // fails every stream with core::ErrClosed() and wakes what waits. Data not yet acknowledged is
  // dropped. Ok also when the connection had already ended; a second call returns
  // core::ErrClosed().
  core::Status CloseWithError(uint64_t code, std::string_view reason);

  // Closed when the connection has ended; Err() is set from then on.
  core::Chan<std::monostate> Done() const;
  std::optional<core::Error> Err() const;

  Stats GetStats() const;
  // ALPN, server name, cipher and the peer's certificates (DER, leaf first).
  net::TLSConnectionState TLSState() const;
  // The UDP addresses of the connection ("udp").
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;

 private:
  friend class Transport;
  friend class Listener;
  Connection(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::ConnState> state)
      : engine_(std::move(engine)), state_(std::move(state)) {}
  core::Result<std::shared_ptr<Stream>> Open(const core::Context& ctx, bool bidi);
  core::Result<std::shared_ptr<Stream>> Take(const core::Context& ctx, bool bidi);

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::ConnState> state_;
};

}  // namespace movra::quic
