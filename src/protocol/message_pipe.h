// An in-process link that carries messages rather than bytes.
//
// MessagePipe(n) returns two connected ends for two parts of one program that speak the link to
// each other (a relay and the endpoint attached to it in the same process). Each end is a
// net::Conn, so that it goes wherever a stream goes (deadlines, Close, Readable), but a Conn
// (protocol.h) over an end hands messages across without the byte codec: an Ethernet frame
// travels as its shared buffer (no copy, no header to read back, no allocation on the reading
// side), a control message as its encoded link frame, which the reading side checks against the
// same bounds and decodes exactly as it would off a stream. The byte methods (Read, Write, a
// TryWrite of bytes) fail with ErrNotByteStream(): an end is only of use under a Conn.
//
// Each direction holds messages of up to n bytes (a frame counts its link frame's size). A write
// that finds the direction full waits for room (or its deadline, or a close); one that finds
// room is taken whole without waiting, even when it carries the direction past n: the bound is
// exceeded by at most one write. A TryWrite of nothing tells whether a write would be taken now.
// Close semantics as net::Pipe's: after this side's Close, calls fail with core::ErrClosed();
// after the peer's Close or CloseWrite, reads drain what is left, then core::ErrEOF(), and writes
// fail with net::ErrClosedPipe(). All methods are thread-safe. Addresses are {"pipe","message"}.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include "core/error.h"
#include "net/conn.h"
#include "protocol/protocol.h"

namespace movra::protocol {

// A byte Read or Write on a message pipe's end.
const core::Error& ErrNotByteStream();

std::pair<net::ConnPtr, net::ConnPtr> MessagePipe(size_t buffer_bytes);

// Takes frames on the writer's thread: how many of them (from the first) it took.
using FrameReceiver = std::function<size_t(std::span<const FrameBuffer> frames)>;

// On the reading end `end` of a message pipe: frames that the other end writes while this end's
// reader waits in a read with nothing queued before them are handed to receiver on the writing
// thread instead of being queued, which saves the reader's wake-up. Frames it does not take are
// queued, in order, before anything written meanwhile, and the reader is woken for them. One call
// runs at a time (writes meanwhile are queued), and while it runs the reader takes nothing, so
// that the reader and the receiver see the messages in the order they were written: the reader
// must have finished with everything it read before it reads again. A receiver must not wait for
// the reader, and should move the read deadline on when the frames count as traffic (a waiting
// reader sees no frame that the receiver took). An empty receiver switches this off; the call
// returns once no call of the previous receiver runs (it must not be made from inside one).
// False, doing nothing, when end is not a message pipe's end.
bool SetFrameReceiver(net::Conn& end, FrameReceiver receiver);

// What a sharing side's in-process Ethernet channel to its relay holds each way: more than a TCP
// window of a fast flow, so that a burst the adapter cannot take at once waits here instead of
// overflowing the relay's frame places for the channel (with 256 KiB, a 1.4 Gbit/s flow through
// the channel had 12 to 16% of its segments sent again; with this, under 1%).
inline constexpr size_t kLocalEthernetChannelBytes = 2 << 20;

}  // namespace movra::protocol
