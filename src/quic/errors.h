// The errors a QUIC connection and its streams end with, matchable through any wrapping.
//
// A connection that this side closed (Connection::CloseWithError, Transport::Close) reports
// core::ErrClosed() to every later call on it and on its streams. A connection that ended any
// other way reports one of the sentinels below, or an error carrying a CloseError payload when a
// CONNECTION_CLOSE ended it (sent by the peer, or by this side after a protocol or TLS failure).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace movra::quic {

// "quic: idle timeout": nothing arrived from the peer for the idle timeout.
const core::Error& ErrIdleTimeout();
// "quic: handshake timeout": nothing arrived from the peer for the handshake timeout before the
// handshake finished.
const core::Error& ErrHandshakeTimeout();
// "quic: transport closed": the transport under the connection was closed or its socket failed.
const core::Error& ErrTransportClosed();
// "quic: no application protocol negotiated": the handshake agreed on none of our ALPN values.
const core::Error& ErrNoApplicationProtocol();
// "quic: stream stopped by peer": the peer asked this side to stop sending (STOP_SENDING).
const core::Error& ErrStreamStopped();

// The payload (As<CloseError>()) of an error that ended a connection with a CONNECTION_CLOSE.
struct CloseError {
  bool remote = false;       // the peer sent it; otherwise this side did
  bool application = false;  // an application error code; otherwise a transport error code
  uint64_t code = 0;         // transport codes 0x100..0x1ff carry a TLS alert in the low byte
  std::string reason;
};

// "quic: peer closed the connection: application error 0x5 (bye)",
// "quic: connection closed: transport error 0x12a (TLS alert: Certificate is bad)".
core::Error MakeCloseError(const CloseError& close);

// The payload of the error a stream reads after the peer reset it (RESET_STREAM).
struct StreamResetError {
  int64_t stream_id = 0;
  uint64_t code = 0;
};
// "quic: stream 4 reset by peer (code 0x0)".
core::Error MakeStreamResetError(const StreamResetError& reset);

}  // namespace movra::quic
