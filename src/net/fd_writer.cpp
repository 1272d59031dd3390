/*
 * Sends bytes over a non-blocking descriptor, one writer at a time under mu_. TryWrite keeps what
 * did not go in unsent_, and Write and Flush send that first, so bytes leave in the order they
 * were taken. SendLocked does the sending for all three and relies on its caller holding mu_ and a
 * live Op.
 */
#include "net/fd_writer.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "net/errors.h"

namespace movra::net {

ssize_t SendNoSignal(int fd, const void* buf, size_t len) {
  return ::send(fd, buf, len, MSG_NOSIGNAL);
}

FdWriter::FdWriter(std::shared_ptr<SocketFd> fd, SendFn send, std::string what)
    : fd_(std::move(fd)), send_(send), what_(std::move(what)) {}

core::Error FdWriter::Failure(int e) const {
  // Once the descriptor is closed, callers get ErrClosed whatever errno the call left.
  if (fd_->Closed()) return core::ErrClosed();
  return ErrnoError("write " + what_, e);
}

core::Result<size_t> FdWriter::Write(std::span<const uint8_t> buf) {
  std::lock_guard serial(mu_);
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  if (auto st = FlushLocked(); !st) return core::Fail(st.error());
  return SendLocked(buf, /*wait=*/true);
}

core::Result<bool> FdWriter::TryWrite(std::span<const uint8_t> buf) {
  std::unique_lock serial(mu_, std::try_to_lock);
  // While older bytes wait in unsent_, new ones are refused, or they would overtake them.
  if (!serial || !unsent_.empty()) return false;
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  auto sent = SendLocked(buf, /*wait=*/false);
  if (!sent) return core::Fail(sent.error());
  // If 4 of 10 bytes went, the last 6 are copied here and the result is still true: the caller
  // must not send them again.
  if (*sent < buf.size()) {
    unsent_.assign(buf.begin() + static_cast<std::ptrdiff_t>(*sent), buf.end());
    has_unsent_.store(true, std::memory_order_release);
  }
  return true;
}

core::Status FdWriter::Flush() {
  std::lock_guard serial(mu_);
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  return FlushLocked();
}

core::Result<size_t> FdWriter::SendLocked(std::span<const uint8_t> buf, bool wait) {
  size_t done = 0;
  for (;;) {
    if (wait) {
      // Checked on every round, so a peer that takes a few bytes at a time cannot stretch the
      // write past its deadline.
      if (auto st = fd_->CheckDeadline(SocketFd::Dir::kWrite); !st) return core::Fail(st.error());
    }
    if (done == buf.size()) return done;
    const ssize_t n = send_(fd_->Fd(), buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN) return core::Fail(Failure(e));
    if (!wait) return done;
    if (auto st = fd_->Wait(SocketFd::Dir::kWrite); !st) return core::Fail(st.error());
  }
}

core::Status FdWriter::FlushLocked() {
  if (unsent_.empty()) return core::Ok();
  auto sent = SendLocked(unsent_, /*wait=*/true);
  // Cleared only after SendLocked, which reads from this buffer.
  unsent_.clear();
  has_unsent_.store(false, std::memory_order_release);
  if (!sent) return core::Fail(sent.error());
  return core::Ok();
}

}  // namespace movra::net
