// FdWriter: the writing side of a stream over one non-blocking descriptor (SocketFd), for the
// Conns built on one: Write waits within the descriptor's write deadline; TryWrite never waits,
// and what the descriptor did not take at once stays here, to go first with the next Write or
// Flush (the Conn contract's TryWrite, Unsent and Flush). Writes are serialised by its own mutex;
// a TryWrite that finds another write under way takes nothing.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/socket_fd.h"

namespace movra::net {

class FdWriter {
 public:
  // One system call that writes up to len bytes (send without SIGPIPE, or write), as ::write
  // returns: the count, or -1 with errno.
  using SendFn = ssize_t (*)(int fd, const void* buf, size_t len);

  // what names the stream in error texts ("write <what>: ...").
  FdWriter(std::shared_ptr<SocketFd> fd, SendFn send, std::string what);

  core::Result<size_t> Write(std::span<const uint8_t> buf);
  core::Result<bool> TryWrite(std::span<const uint8_t> buf);
  bool Unsent() const { return has_unsent_.load(std::memory_order_acquire); }
  core::Status Flush();

 private:
  // Under mu_ and an Op: sends buf and returns how much went. With wait that is every byte,
  // waiting within the write deadline; without, it stops where the descriptor would make it wait.
  core::Result<size_t> SendLocked(std::span<const uint8_t> buf, bool wait);
  // Under mu_ and an Op: what TryWrite left. Bytes that fail to go are dropped with the error;
  // the stream cannot be written whole any more then anyway.
  core::Status FlushLocked();
  core::Error Failure(int e) const;

  const std::shared_ptr<SocketFd> fd_;
  const SendFn send_;
  const std::string what_;
  std::mutex mu_;
  std::vector<uint8_t> unsent_;  // under mu_
  std::atomic<bool> has_unsent_{false};
};

// SendFn for sockets: send(2) with MSG_NOSIGNAL.
ssize_t SendNoSignal(int fd, const void* buf, size_t len);

}  // namespace movra::net
