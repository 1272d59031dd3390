// Conn: a full-duplex byte stream (TCP, TLS, in-memory pipe, QUIC stream).
//
// Contract shared by every implementation:
//  - Read and Write may run at the same time on two threads (one reader, one writer). Two
//    concurrent readers (or writers) are allowed but interleave unpredictably.
//  - Read returns at least one byte, or an error: core::ErrEOF() once the peer finished sending and
//    everything was drained, core::ErrTimeout() when the read deadline passed, core::ErrClosed()
//    after this side's Close. Other failures are wrapped errors carrying the cause.
//  - Write writes every byte or returns an error (with the count written before it failed, when
//    the implementation knows it, in the error text only).
//  - Deadlines may be set, moved or cleared from any thread at any time; a changed deadline wakes
//    an operation already blocked so it re-evaluates it. A deadline in the past makes pending and
//    future calls fail with core::ErrTimeout() until it is moved. std::nullopt means no deadline.
//  - Close is safe from any thread; it wakes blocked calls (they fail with core::ErrClosed()).
//    A second Close does nothing and returns core::ErrClosed(). Implementations never release an OS
//    descriptor while another thread may still be using it: Close shuts down and wakes, the
//    descriptor goes when in-flight calls leave.
//  - CloseWrite half-closes: the peer reads EOF after the data already written; reads go on.
//  - TryWrite is for a writer that would rather write itself than hand its bytes to a writing
//    thread: it never waits. It takes all of buf, or nothing (false) when the stream cannot take
//    it now: bytes it took earlier are still unsent, another write is under way, or it has no way
//    to write without waiting (the default). What it took but could not send at once stays with
//    the stream (Unsent() is then true) and goes out first with the next Write or Flush, which the
//    caller must then make. A TryWrite of nothing tells, writing nothing, whether the stream
//    would take bytes now. TryWrite, Write and Flush count as writes: one writer at a time.
//  - Pollable lends the descriptor that turns readable when input reaches the connection, so that
//    one thread can wait for many connections (ReadinessSet, net/readiness.h) instead of one
//    blocked reader each. Only the descriptor is watched: bytes a layer above already took in
//    are not seen, so it suits a connection nothing has been read from yet. Close makes the
//    descriptor readable. Null when there is no such descriptor (read on a thread instead).
//  - Ownership: a Conn is shared (ConnPtr). Whoever created it, or took it over, closes it; the
//    destructor closes as a last resort.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace movra::net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// An endpoint address. network is "tcp", "udp", "pipe", "quic"; a TLS connection reports the
// inner connection's kind. address is "host:port" ("[v6]:port" for IPv6) or a free-form name.
struct Addr {
  std::string network;
  std::string address;

  std::string String() const { return address; }
  bool operator==(const Addr&) const = default;
};

// A descriptor lent for readiness polling: it stays open, and its number is not reused, for as
// long as this object lives, even after the connection's Close.
class PollableFd {
 public:
  virtual ~PollableFd() = default;
  virtual int Fd() const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual core::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual core::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual core::Status Close() = 0;
  virtual core::Status CloseWrite() = 0;

  virtual core::Result<bool> TryWrite(std::span<const uint8_t>) { return false; }
  virtual bool Unsent() const { return false; }
  // Sends what TryWrite left unsent, waiting within the write deadline.
  virtual core::Status Flush() { return core::Ok(); }
  // True when input is already here, so that a Read would not wait for the peer (bytes buffered
  // in this stream or beneath it); false when none is or the stream cannot tell. A hint for a
  // reader that gathers what came together: it takes nothing.
  virtual bool Readable() { return false; }
  // Reads what is already here without waiting for the peer: the count (0 when nothing is), or
  // Read's error. nullopt when the stream cannot read without waiting (then Readable tells). The
  // bytes count as read: a reader that gathers what came together takes them with this instead of
  // asking Readable and then reading. While another thread is in Read it takes nothing (0).
  virtual std::optional<core::Result<size_t>> TryRead(std::span<uint8_t>) { return std::nullopt; }

  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;
  // Both deadlines at once.
  virtual void SetDeadline(Deadline deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual std::unique_ptr<PollableFd> Pollable() { return nullptr; }
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace movra::net
