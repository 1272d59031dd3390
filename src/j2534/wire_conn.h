// The call record on a net::Conn, with the program's error values.
//
// The framing of wire.h over any Conn (the PassThru library's socket, the host's standard
// streams, an in-memory pipe). Stream errors come back exactly as the Conn reported them, so
// callers can match them: core::ErrEOF() when the stream ends between frames (or right after a
// length), core::ErrUnexpectedEOF() when it ends part way, core::ErrShortWrite() for a short
// write, and ErrInvalidPacket() for every codec refusal. Same concurrency rules as wire.h: one
// reader and one writer at a time per Conn.
#pragma once

#include "core/error.h"
#include "j2534/wire.h"
#include "net/conn.h"

namespace movra::j2534 {

// "invalid J2534 packet", matched with Is().
const core::Error& ErrInvalidPacket();

// The core form of a codec or framing error: the sentinels above for their codes, a new error
// with the text for kStream.
core::Error ToError(const WireError& error);

core::Result<Request> ReadRequest(net::Conn& conn);
core::Result<Response> ReadResponse(net::Conn& conn);
core::Status WriteRequest(net::Conn& conn, const Request& request);
core::Status WriteResponse(net::Conn& conn, const Response& response);

}  // namespace movra::j2534
