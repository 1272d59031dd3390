// In-memory connected stream pairs.
//
// Pipe() returns two connected Conns: bytes written on one are read on the other. A Write on the
// unbuffered pipe waits until the peer has read everything it wrote (or a deadline, or a close)
// and copies straight from the writer's buffer into the reader's. BufferedPipe(n) gives each
// direction a buffer of n bytes, so a Write returns once its bytes are buffered. Every unbuffered
// Write is a hand-over between two threads; streams of small frames want the buffered form.
// TryWrite (net/conn.h) on a buffered pipe with free room takes all: what fits goes into the
// buffer, the rest stays unsent until the next Write or Flush; on the unbuffered pipe it always
// answers false.
//
// Close semantics (both kinds):
//  - own side closed: Read, Write and CloseWrite fail with core::ErrClosed();
//  - peer closed or half-closed: Read drains what is left, then core::ErrEOF();
//  - peer closed: Write fails with ErrClosedPipe() ("io: read/write on closed pipe").
// Deadlines follow the Conn contract. All methods are thread-safe. Addresses are {"pipe","pipe"}.
#pragma once

#include <cstddef>
#include <utility>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

// Write to a pipe whose peer has closed.
const core::Error& ErrClosedPipe();

std::pair<ConnPtr, ConnPtr> Pipe();
std::pair<ConnPtr, ConnPtr> BufferedPipe(size_t buffer_bytes);

}  // namespace movra::net
