/*
 * Counts the calls that use a socket and puts off close() until the last of them has left. The
 * closed flag and the count share one atomic, so Begin joins and learns whether the socket is
 * closed in a single step. Close sets the flag inside an Op of its own, and the Leave that finds
 * the flag set and no Ops left releases the socket and both eventfds. A wait polls the socket
 * together with the eventfd of its direction, which SetDeadline and Close write to so that it
 * looks again.
 */
#include "net/socket_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "net/errors.h"

namespace movra::net {
namespace {

// The largest value, so "now >= deadline" stays false and std::min picks any real time over it.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

int64_t ToNs(Deadline d) {
  if (!d) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int Index(SocketFd::Dir dir) { return dir == SocketFd::Dir::kRead ? 0 : 1; }

}  // namespace

core::Result<std::shared_ptr<SocketFd>> SocketFd::Adopt(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int e = errno;
    close(fd);
    return core::Fail(ErrnoError("fcntl", e));
  }
  int r = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Not tried when the first one failed, so errno below still belongs to the failure.
  int w = r < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r < 0 || w < 0) {
    int e = errno;
    close(fd);
    if (r >= 0) close(r);
    return core::Fail(ErrnoError("eventfd", e));
  }
  return std::shared_ptr<SocketFd>(new SocketFd(fd, r, w));
}

SocketFd::SocketFd(int fd, int read_wake, int write_wake)
    : fd_(fd), wake_{read_wake, write_wake}, deadline_ns_{kNoDeadline, kNoDeadline} {}

SocketFd::~SocketFd() { Release(); }

SocketFd::Op SocketFd::Begin() {
  // The count goes up before the flag is tested; testing first would let the last Leave close the
  // descriptor in between.
  uint64_t prev = state_.fetch_add(2, std::memory_order_acq_rel);
  if (prev & 1) {
    Leave();
    return Op(nullptr);
  }
  return Op(this);
}

void SocketFd::Leave() {
  uint64_t now = state_.fetch_sub(2, std::memory_order_acq_rel) - 2;
  // Closed with two Ops in flight is 5, then 3, then 1, which releases. An open socket falls to 0
  // instead and keeps its descriptors.
  if (now == 1) Release();
}

void SocketFd::Release() {
  // Begin on a closed, idle socket goes 1, 3, 1, so its Leave comes here again, as does the
  // destructor. A second close() could hit a number the process has since reused.
  if (released_.exchange(true)) return;
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void SocketFd::Wake(Dir dir) {
  uint64_t one = 1;
  // The eventfd stays readable until it is read, so a wake sent just before ppoll starts is not
  // lost.
  ssize_t ignored = write(wake_[Index(dir)], &one, sizeof(one));
  (void)ignored;
}

Deadline SocketFd::GetDeadline(Dir dir) const {
  int64_t ns = deadline_ns_[Index(dir)].load(std::memory_order_acquire);
  if (ns == kNoDeadline) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

core::Status SocketFd::CheckDeadline(Dir dir) const {
  if (NowNs() >= deadline_ns_[Index(dir)].load(std::memory_order_acquire)) {
    return core::Fail(core::ErrTimeout());
  }
  return core::Ok();
}

void SocketFd::SetDeadline(Dir dir, Deadline deadline) {
  // Keeps the eventfd open for the Wake below; on a closed socket the call does nothing.
  Op op = Begin();
  if (!op) return;
  const int i = Index(dir);
  deadline_ns_[i].store(ToNs(deadline), std::memory_order_seq_cst);
  // Only a waiter needs waking: one that starts later reads the new deadline itself. (Both
  // sides store, then load, sequentially consistent: at least one sees the other.)
  if (waiting_[i].load(std::memory_order_seq_cst) > 0) Wake(dir);
}

core::Status SocketFd::Close(bool shut_down) {
  Op op = Begin();  // keeps the descriptors alive until this function is done with them
  if (!op) return core::Fail(core::ErrClosed());
  uint64_t prev = state_.fetch_or(1, std::memory_order_acq_rel);
  // Two Close calls may both get an Op; the one that set the bit goes on and the other gets
  // ErrClosed.
  if (prev & 1) return core::Fail(core::ErrClosed());
  if (shut_down) shutdown(fd_, SHUT_RDWR);
  Wake(Dir::kRead);
  Wake(Dir::kWrite);
  return core::Ok();
}

core::Status SocketFd::Wait(Dir dir) { return WaitUntil(dir, std::nullopt); }

core::Status SocketFd::WaitUntil(Dir dir, std::optional<Clock::time_point> until) {
  const int i = Index(dir);
  const int64_t until_ns = until ? ToNs(until) : kNoDeadline;
  // Counted before the deadline is read. In the other order SetDeadline could see no waiter while
  // this call goes to sleep on the old deadline.
  waiting_[i].fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_seq_cst); }
  } leave{waiting_[i]};
  for (;;) {
    if (Closed()) return core::Fail(core::ErrClosed());
    int64_t deadline = deadline_ns_[i].load(std::memory_order_seq_cst);
    int64_t now = NowNs();
    // Tested before until_ns, so when both have passed the result is ErrTimeout.
    if (now >= deadline) return core::Fail(core::ErrTimeout());
    if (now >= until_ns) return core::Ok();
    int64_t wake_at = std::min(deadline, until_ns);
    timespec ts{};
    timespec* tsp = nullptr;
    if (wake_at != kNoDeadline) {
      // 1'500'000'000 ns left becomes 1 s and 500'000'000 ns. It is worked out anew each round, so
      // interruptions do not lengthen the wait.
      int64_t left = wake_at - now;
      ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, static_cast<short>(dir == Dir::kRead ? POLLIN : POLLOUT), 0},
                     {wake_[i], POLLIN, 0}};
    int r = ppoll(fds, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(ErrnoError("poll", errno));
    }
    // Emptied, or the next ppoll would return at once and the loop would spin.
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t ignored = read(wake_[i], &v, sizeof(v));
      (void)ignored;
    }
    // Errors and hang-ups count as ready too, so the retried call can report them. After a wake
    // alone the loop goes round and reads the flag and the deadline again.
    if (fds[0].revents != 0) {
      return Closed() ? core::Fail(core::ErrClosed()) : core::Ok();
    }
  }
}

}  // namespace movra::net
