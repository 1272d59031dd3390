// Stream: one QUIC stream as a net::Conn (see net/conn.h for the contract it keeps).
//
//  - Write copies into the stream's send buffer (kept until the peer acknowledges it) and
//    returns; it blocks while the buffer is full. TryWrite never blocks: it takes buf while the
//    buffer has room (what does not fit stays Unsent for the next Write or Flush), and nothing
//    while another write is under way or bytes it took earlier are still unsent, so that a
//    writer that would rather write itself than hand its bytes on (a relay's reading task) need
//    not wake a writing thread for each burst. Read returns what arrived, in order; the
//    flow-control credit it frees goes back to the peer as the application reads, so a reader
//    that stops makes the peer stop too.
//  - CloseWrite sends FIN after the data already written: the peer reads ErrEOF after it.
//  - Close sends FIN after the data already written (unless already sent), asks the peer to stop
//    sending (STOP_SENDING) when its data has not all arrived, drops what was not read, and wakes
//    blocked calls with core::ErrClosed(). A second Close returns core::ErrClosed().
//  - After the peer reset the stream, reads fail with a StreamResetError payload; after it asked
//    this side to stop, writes fail with ErrStreamStopped(). When the connection ends, data that
//    arrived before can still be read; then the connection's error (errors.h) is returned.
//  - A stream this side only writes fails reads with ErrEOF at once; one it only reads fails
//    writes with core::ErrClosed().
//
// Thread safety: every method may be called from any thread (one reader and one writer at a time,
// as for every Conn). The last handle going closes the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/conn.h"

namespace movra::quic {

namespace detail {
class Engine;
struct ConnState;
struct StreamState;
}  // namespace detail

class Stream final : public net::Conn {
 public:
  ~Stream() override;

  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override;
  bool Unsent() const override { return has_unsent_.load(std::memory_order_acquire); }
  core::Status Flush() override;
  // True while bytes that arrived wait to be read (a Read takes them without waiting).
  bool Readable() override;
  core::Status Close() override;
  core::Status CloseWrite() override;
  void SetReadDeadline(net::Deadline deadline) override;
  void SetWriteDeadline(net::Deadline deadline) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;

  int64_t ID() const;

 private:
  // Under mu (held by lock, released on return): the reader took n bytes; their credit goes
  // back to the peer.
  core::Result<size_t> Consumed(std::unique_lock<std::mutex>& lock, size_t n);
  // Copies buf into the send buffer: all of it, waiting for room within the write deadline
  // (wait), or what fits now without waiting (none while another write is under way). How many
  // bytes were taken; an empty buf without wait takes nothing and tells (1 or 0) whether bytes
  // would be taken.
  core::Result<size_t> Append(std::span<const uint8_t> buf, bool wait);

  friend class Connection;
  Stream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::ConnState> conn,
         std::shared_ptr<detail::StreamState> state)
      : engine_(std::move(engine)), conn_(std::move(conn)), state_(std::move(state)) {}

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> state_;
  // What TryWrite took but the send buffer had no room for; one writer at a time (the Conn
  // contract), so it needs no lock of its own.
  std::vector<uint8_t> unsent_;
  std::atomic<bool> has_unsent_{false};
};

}  // namespace movra::quic
