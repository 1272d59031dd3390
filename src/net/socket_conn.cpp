/*
 * Implements a stream Conn on a shared SocketFd. Read tries the socket and waits when it is empty,
 * TryRead does not wait, and writes go through writer_. A read, a half-close or a loan of the
 * descriptor first takes an Op, which fails once the socket is closed and otherwise keeps the
 * descriptor number valid until it ends. AdoptStreamSocket sets the TCP options, wraps the
 * descriptor and builds the connection.
 */
#include "net/socket_conn.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "net/errors.h"
#include "net/fd_writer.h"
#include "net/sockaddr.h"
#include "net/socket_fd.h"

namespace movra::net {
namespace {

std::string SocketName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // The length from the kernel includes the family field. An unnamed socket, such as one end of
    // a socketpair, reports no path bytes, so n is 0 and the name becomes "@"; an abstract name
    // starts with a NUL and ends up the same.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un->sun_path, strnlen(un->sun_path, n));
    return path.empty() ? "@" : path;
  }
  return SockAddr::FromRaw(reinterpret_cast<sockaddr*>(&ss), len).String();
}

// The descriptor, held open by an Op of its own for as long as it is lent.
class Lent final : public PollableFd {
 public:
  Lent(std::shared_ptr<SocketFd> fd, SocketFd::Op op) : fd_(std::move(fd)), op_(std::move(op)) {}
  int Fd() const override { return fd_->Fd(); }

 private:
  // Members are destroyed in reverse order. The Op holds a bare pointer to the SocketFd, so with
  // these two swapped its destructor could call Leave on a freed object.
  std::shared_ptr<SocketFd> fd_;
  SocketFd::Op op_;  // released before fd_
};

class SocketConn final : public Conn {
 public:
  // The names are read once, here, because the kernel may no longer give them after a disconnect.
  // writer_ is built from fd_, local_ and remote_ and so must stay declared after them.
  SocketConn(std::shared_ptr<SocketFd> fd, std::string network)
      : fd_(std::move(fd)),
        local_{network, SocketName(fd_->Fd(), false)},
        remote_{network, SocketName(fd_->Fd(), true)},
        writer_(fd_, SendNoSignal,
                fmt::format("{} {}->{}", local_.network, local_.address, remote_.address)) {}
  // If a Lent is still out, its Op keeps the descriptor open beyond this point.
  ~SocketConn() override { (void)fd_->Close(); }

  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard serial(read_mu_);
    SocketFd::Op op = fd_->Begin();
    if (!op) return core::Fail(core::ErrClosed());
    for (;;) {
      // Checked before reading, so a passed deadline fails the call even when bytes are queued.
      if (auto st = fd_->CheckDeadline(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
      // Must not reach read(): a zero-length read returns 0, which ReadOnce reports as end of
      // stream.
      if (buf.empty()) return size_t{0};
      // The last read emptied the socket: most often nothing has come since, and a read now
      // would only find that out. Waiting first spares that system call.
      if (std::exchange(drained_, false)) {
        if (auto st = fd_->Wait(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
      }
      auto n = ReadOnce(buf);
      if (!n) return core::Fail(n.error());
      if (*n) return **n;
      if (auto st = fd_->Wait(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
    }
  }

  // A count of 0 means nothing to read now, or another reader holding read_mu_; end of stream
  // arrives as an error, so the two cannot be confused.
  std::optional<core::Result<size_t>> TryRead(std::span<uint8_t> buf) override {
    std::unique_lock serial(read_mu_, std::try_to_lock);
    if (!serial) return core::Result<size_t>(size_t{0});
    SocketFd::Op op = fd_->Begin();
    if (!op) return core::Result<size_t>(core::Fail(core::ErrClosed()));
    if (buf.empty()) return core::Result<size_t>(size_t{0});
    auto n = ReadOnce(buf);
    if (!n) return core::Result<size_t>(core::Fail(n.error()));
    // Makes the next Read wait first instead of finding the socket empty again.
    if (!*n) drained_ = true;
    return core::Result<size_t>(n->value_or(0));
  }

  core::Result<size_t> Write(std::span<const uint8_t> buf) override { return writer_.Write(buf); }
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override {
    return writer_.TryWrite(buf);
  }
  bool Unsent() const override { return writer_.Unsent(); }
  core::Status Flush() override { return writer_.Flush(); }

  core::Status Close() override { return fd_->Close(); }

  // Looks only at queued bytes, so end of stream with nothing queued gives false.
  bool Readable() override {
    SocketFd::Op op = fd_->Begin();
    if (!op) return false;
    int queued = 0;
    return ::ioctl(fd_->Fd(), FIONREAD, &queued) == 0 && queued > 0;
  }

  core::Status CloseWrite() override {
    SocketFd::Op op = fd_->Begin();
    if (!op) return core::Fail(core::ErrClosed());
    // Ends only the sending half; Read goes on working.
    if (shutdown(fd_->Fd(), SHUT_WR) != 0) return core::Fail(ErrnoError(OpName("shutdown"), errno));
    return core::Ok();
  }

  std::unique_ptr<PollableFd> Pollable() override {
    SocketFd::Op op = fd_->Begin();
    if (!op) return nullptr;
    // The Op moves into the loan, so the descriptor stays open until the caller destroys it, even
    // after Close.
    return std::make_unique<Lent>(fd_, std::move(op));
  }

  void SetReadDeadline(Deadline d) override { fd_->SetDeadline(SocketFd::Dir::kRead, d); }
  void SetWriteDeadline(Deadline d) override { fd_->SetDeadline(SocketFd::Dir::kWrite, d); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

 private:
  // One read under read_mu_ and an Op: the count, nullopt when the socket is empty, or the error.
  // Notes whether it emptied the socket.
  core::Result<std::optional<size_t>> ReadOnce(std::span<uint8_t> buf) {
    for (;;) {
      ssize_t n = ::read(fd_->Fd(), buf.data(), buf.size());
      if (n > 0) {
        // A short read means nothing more was there: 100 bytes into a 4096-byte buffer set
        // drained_, while a full 4096 clear it and the next Read goes straight to read().
        drained_ = static_cast<size_t>(n) < buf.size();
        return static_cast<size_t>(n);
      }
      // Our own Close shuts the socket down, which also makes read() return 0; the closed flag
      // tells that from the peer's end of stream.
      if (n == 0) return core::Fail(fd_->Closed() ? core::ErrClosed() : core::ErrEOF());
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) return std::optional<size_t>();
      if (fd_->Closed()) return core::Fail(core::ErrClosed());
      return core::Fail(ErrnoError(OpName("read"), e));
    }
  }

  std::string OpName(std::string_view what) const {
    return fmt::format("{} {} {}->{}", what, local_.network, local_.address, remote_.address);
  }

  std::shared_ptr<SocketFd> fd_;
  const Addr local_;
  const Addr remote_;
  // One reader and one writer at a time: each direction has a single waiter (see SocketFd).
  std::mutex read_mu_;
  // Under read_mu_: the last read left nothing in the socket.
  bool drained_ = false;
  FdWriter writer_;
};

}  // namespace

core::Result<ConnPtr> AdoptStreamSocket(int fd, std::string network,
                                        std::chrono::milliseconds keep_alive) {
  if (network == "tcp") {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (keep_alive.count() > 0) {
      // Whole seconds, at least one, since the kernel rejects 0: 15000 ms gives 15, 500 ms would
      // give 0 and is raised to 1.
      int secs = static_cast<int>(std::max<int64_t>(1, keep_alive.count() / 1000));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
  }
  auto sfd = SocketFd::Adopt(fd);
  if (!sfd) return core::Fail(sfd.error());
  return std::make_shared<SocketConn>(std::move(*sfd), std::move(network));
}

}  // namespace movra::net
