/*
 * Opens outgoing TCP connections and accepts incoming ones, handing each connected descriptor to
 * AdoptStreamSocket. Dial checks the address, turns the host into a list of IPs and tries them in
 * order through ConnectOne, dividing the time left among those still to try. The first success
 * wins; if all fail, the first error is reported, and a context that ends stops the series. Its
 * hook writes to a WakeFd, which ConnectOne polls beside the connecting socket. The listener keeps
 * its socket in a SocketFd, so Close and SetDeadline reach an Accept that is already waiting.
 */
#include "net/tcp.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "net/addr.h"
#include "net/bind.h"
#include "net/errors.h"
#include "net/socket_conn.h"
#include "net/socket_fd.h"

namespace movra::net {
namespace {

// An eventfd that the context hook writes to when the dial must stop. Shared with the hook,
// which may still run after the dial returned.
class WakeFd {
 public:
  // May fail and leave -1; Dial checks Fd() before it installs the hook.
  WakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }
  void Signal() {
    uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof(one));
    (void)ignored;
  }

 private:
  int fd_;
};

// An empty fn does nothing, so a guard can be declared first and armed later, as Dial does for the
// timeout's cancel.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

// The time one of `remaining` addresses may take (Go's partial deadline).
std::optional<Clock::time_point> AttemptDeadline(std::optional<Clock::time_point> deadline,
                                                 size_t remaining,
                                                 std::chrono::milliseconds min_attempt) {
  // With 9 s left and 3 addresses the share is 3 s. With 3 s left and a minimum of 2 s, the share
  // of 1 s is raised to 2 s, but never beyond the time left. remaining must not be 0, as it
  // divides.
  if (!deadline) return std::nullopt;
  auto now = Clock::now();
  auto left = *deadline - now;
  auto share = left / static_cast<int64_t>(remaining);
  if (share < min_attempt) share = std::min<Clock::duration>(left, min_attempt);
  return now + share;
}

// One connect attempt. Stops at attempt_deadline (ErrTimeout) or when wake is signalled.
core::Result<int> ConnectOne(const SockAddr& to, const std::optional<SockAddr>& from,
                             std::optional<Clock::time_point> attempt_deadline, WakeFd& wake,
                             const core::Context& ctx) {
  int fd = socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(ErrnoError("socket", errno));
  // From here on each failure goes through this, so the descriptor is closed; callers build the
  // error first, while errno still holds.
  auto fail = [&](core::Error e) {
    close(fd);
    return core::Fail(std::move(e));
  };
  if (from && bind(fd, from->Raw(), from->Size()) != 0) return fail(ErrnoError("bind", errno));
  if (connect(fd, to.Raw(), to.Size()) == 0) return fd;
  // An interrupted connect carries on in the background like one in progress, so both are polled
  // for rather than called again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(ErrnoError("connect", errno));
  for (;;) {
    // Checked before the time, so a cancelled dial reports the context's error and not a timeout.
    // Nothing reads the eventfd, so once signalled it stays readable and this check has to end the
    // loop.
    if (auto err = ctx.Err()) return fail(*err);
    timespec ts{};
    timespec* tsp = nullptr;
    if (attempt_deadline) {
      auto left = *attempt_deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail(core::ErrTimeout());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
      tsp = &ts;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.Fd(), POLLIN, 0}};
    int r = ppoll(fds, 2, tsp, nullptr);
    // When ppoll times out or is interrupted, the next round measures the time left again and
    // returns ErrTimeout if there is none.
    if (r < 0 && errno != EINTR) return fail(ErrnoError("poll", errno));
    if (r > 0 && fds[0].revents != 0) break;
  }
  // Being writable says only that the attempt is over; SO_ERROR holds its outcome, for instance
  // ECONNREFUSED, or 0 for success.
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return fail(ErrnoError("connect", so_error));
  return fd;
}

}  // namespace

core::Result<ConnPtr> Dialer::Dial(const core::Context& parent, std::string_view address) const {
  auto fail = [&](std::string_view target, const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("dial tcp {}", target), cause));
  };
  auto split = SplitHostPort(address);
  if (!split) return fail(address, split.error());
  auto& [host, port_text] = *split;
  if (auto st = ValidateHost(host); !st) return fail(address, st.error());
  auto port = ParsePort(port_text);
  if (!port) return fail(address, port.error());

  core::Context ctx = parent;
  ScopeExit cancel_timeout;
  // Without a positive timeout the parent's context, with any deadline it has, is the only limit.
  if (timeout > Clock::duration::zero()) {
    auto [child, cancel] = core::WithTimeout(parent, timeout);
    ctx = child;
    cancel_timeout.fn = cancel;
  }
  if (auto err = ctx.Err()) return fail(address, *err);

  std::vector<std::string> ips;
  if (host.empty()) {
    ips = {"127.0.0.1"};
  } else if (IsIPLiteral(host)) {
    ips = {host};
  } else {
    // The lookup runs under the same context, so a slow one leaves less time for the connection
    // attempts.
    auto r = (resolver ? resolver : SystemResolver())->LookupHost(ctx, host);
    if (!r) return core::Fail(core::Error::Wrap("dial tcp", r.error()));
    ips = std::move(*r);
  }

  std::optional<SockAddr> from;
  if (!local_ip.empty()) {
    // Port 0 fixes the source address and leaves the choice of local port to the kernel.
    auto local = SockAddr::FromIP(local_ip, 0);
    if (!local) return fail(address, local.error());
    from = *local;
  }

  auto wake = std::make_shared<WakeFd>();
  if (wake->Fd() < 0) return fail(address, ErrnoError("eventfd", errno));
  core::StopFunc stop = core::AfterFunc(ctx, [wake] { wake->Signal(); });
  // Locals are destroyed in reverse order, so the hook is stopped before cancel_timeout cancels
  // the child context, which could otherwise set it off after a finished dial.
  ScopeExit stop_hook{[&] { stop(); }};

  std::optional<core::Error> first_error;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto to = SockAddr::FromIP(ips[i], *port);
    std::string target = JoinHostPort(ips[i], *port);
    if (!to) {
      // An address that cannot be parsed is skipped, not fatal; its error counts only if no later
      // address connects.
      if (!first_error)
        first_error = core::Error::Wrap(fmt::format("dial tcp {}", target), to.error());
      continue;
    }
    if (auto err = ctx.Err()) return fail(target, *err);
    // The count includes the current address: three addresses are tried with 3, 2 and 1 remaining,
    // so the last may use all the time left.
    auto fd =
        ConnectOne(*to, from, AttemptDeadline(ctx.Deadline(), ips.size() - i, timings.min_attempt),
                   *wake, ctx);
    if (fd) {
      auto conn = AdoptStreamSocket(*fd, "tcp", timings.keep_alive);
      if (!conn) return fail(target, conn.error());
      return conn;
    }
    // Separates an attempt that ran out of its share, after which the next address is tried, from
    // the end of the whole dial.
    if (auto err = ctx.Err()) return fail(target, *err);
    if (!first_error)
      first_error = core::Error::Wrap(fmt::format("dial tcp {}", target), fd.error());
  }
  // No error and no connection means that the list of addresses was empty.
  if (!first_error) return fail(address, ErrNoSuchHost());
  return core::Fail(*first_error);
}

core::Result<ConnPtr> DialTCP(const core::Context& ctx, std::string_view address) {
  return Dialer{}.Dial(ctx, address);
}

struct TCPListener::State {
  std::shared_ptr<SocketFd> fd;
  ListenOptions options;
  std::mutex accept_mu;  // one Accept waits at a time (one waiter per direction)
};

TCPListener::TCPListener(std::unique_ptr<State> state, SockAddr local)
    : state_(std::move(state)), local_(local) {}

TCPListener::~TCPListener() { (void)Close(); }

core::Result<std::shared_ptr<TCPListener>> TCPListener::Listen(std::string_view address,
                                                               ListenOptions options) {
  auto fail = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("listen tcp {}", address), cause));
  };
  auto bound = detail::BindSocket(address, SOCK_STREAM);
  if (!bound) return fail(bound.error());
  if (listen(bound->fd, SOMAXCONN) != 0) {
    int e = errno;
    // The descriptor is still ours here; from Adopt on SocketFd owns it and closes it on failure
    // too.
    close(bound->fd);
    return fail(ErrnoError("listen", e));
  }
  SockAddr local = bound->local;
  auto sfd = SocketFd::Adopt(bound->fd);
  if (!sfd) return fail(sfd.error());
  auto state = std::make_unique<State>();
  state->fd = std::move(*sfd);
  state->options = std::move(options);
  return std::shared_ptr<TCPListener>(new TCPListener(std::move(state), local));
}

core::Result<ConnPtr> TCPListener::Accept() {
  std::lock_guard serial(state_->accept_mu);
  SocketFd& sfd = *state_->fd;
  SocketFd::Op op = sfd.Begin();
  if (!op) return core::Fail(core::ErrClosed());
  const auto& accept_fn = state_->options.accept4;
  for (;;) {
    // Tested on each round, so a run of aborted connections cannot carry the call past its
    // deadline.
    if (auto st = sfd.CheckDeadline(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    constexpr int kFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
    int fd =
        accept_fn ? accept_fn(sfd.Fd(), sa, &len, kFlags) : ::accept4(sfd.Fd(), sa, &len, kFlags);
    if (fd >= 0) {
      auto conn = AdoptStreamSocket(fd, "tcp", state_->options.timings.keep_alive);
      // That one connection is closed; the listener goes on.
      if (!conn) {
        // Marked temporary because only this connection failed, so a caller can tell it from a
        // broken listener.
        return core::Fail(TemporaryError(
            fmt::format("accept tcp {}: {}", local_.String(), conn.error().Text()), conn.error()));
      }
      return conn;
    }
    int e = errno;
    // Looked at before errno, so a listener closed during the call gives ErrClosed whatever accept
    // reported.
    if (sfd.Closed()) return core::Fail(core::ErrClosed());
    switch (e) {
      // An interrupted call, or a connection that failed before it was accepted: the listener
      // itself is unaffected, so try again.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EAGAIN:
        if (auto st = sfd.Wait(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
        continue;
      default: {
        core::Error error = ErrnoError(fmt::format("accept tcp {}", local_.String()), e);
        // Running out of resources can pass, so it too is marked temporary; other errors are
        // returned as they are.
        if (OutOfResources(e)) return core::Fail(TemporaryError(error.Text(), error));
        return core::Fail(std::move(error));
      }
    }
  }
}

// No shutdown is needed to end a waiting Accept: the eventfd wakes it, and the descriptor is
// closed when its Op ends.
core::Status TCPListener::Close() { return state_->fd->Close(/*shut_down=*/false); }

void TCPListener::SetDeadline(Deadline deadline) {
  state_->fd->SetDeadline(SocketFd::Dir::kRead, deadline);
}

core::Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view address) {
  return TCPListener::Listen(address);
}

}  // namespace movra::net
