/*
 * Relays TCP connections from a port inside a network namespace to a loopback port outside it.
 * Start checks both addresses, has a short-lived thread open the listener inside the namespace,
 * then starts the accept loop. That loop dials the target for an incoming connection and hands the
 * pair to a Pump thread, while open_ keeps ownership of both sockets. The destructor depends on
 * order: wake and join the acceptor, shut the sockets down, then join the pumps.
 */
#include "tests/j2534_e2e/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace movra::j2534_e2e {

namespace {

core::Error Errno(const std::string& what) {
  return core::Error::New("forwarder: " + what + ": " + std::strerror(errno));
}

core::Result<sockaddr_in> Loopback(const Forwarder::Address& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(address.port);
  if (::inet_pton(AF_INET, address.ip.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    return core::Fail(core::Error::New("forwarder: not a loopback address: " + address.ip));
  return a;
}

// The listening socket, made inside the namespace by this thread (which returns to its own
// namespace before it ends, also on failure).
core::Result<platform::UniqueFd> ListenIn(const std::string& netns, const sockaddr_in& a) {
  // setns changes only the calling thread, so the way back is taken from thread-self; it must be
  // opened before the switch.
  platform::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  platform::UniqueFd target(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!own || !target) return core::Fail(Errno("open the namespaces"));
  if (::setns(target.Get(), CLONE_NEWNET) != 0) return core::Fail(Errno("enter " + netns));
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  core::Error failure = core::Error::New("");
  bool ok = false;
  // From here failures are recorded rather than returned, so that the switch back below runs on
  // every path. The socket stays bound to the namespace it was created in, whichever thread uses
  // it later.
  if (!fd) {
    failure = Errno("socket");
  } else {
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      failure = Errno("bind port " + std::to_string(ntohs(a.sin_port)));
    } else if (::listen(fd.Get(), 64) != 0) {
      failure = Errno("listen");
    } else {
      ok = true;
    }
  }
  if (::setns(own.Get(), CLONE_NEWNET) != 0) std::abort();  // never left in the namespace
  if (!ok) return core::Fail(failure);
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<Forwarder>> Forwarder::Start(const std::string& netns, Address listen,
                                                          Address target) {
  auto from = Loopback(listen);
  if (!from) return core::Fail(from.error());
  auto to = Loopback(target);
  if (!to) return core::Fail(to.error());
  core::Result<platform::UniqueFd> listened = core::Fail(core::Error::New("not run"));
  // Joining at once keeps the captured references valid and makes the result visible here.
  std::thread([&] { listened = ListenIn(netns, *from); }).join();
  if (!listened) return core::Fail(listened.error());
  auto f = std::unique_ptr<Forwarder>(new Forwarder(std::move(*listened), *to));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::Fail(Errno("pipe"));
  f->wake_read_.Reset(pipe_fds[0]);
  f->wake_write_.Reset(pipe_fds[1]);
  // Started last, because the loop polls the wake pipe without a lock.
  f->acceptor_ = std::thread([p = f.get()] { p->AcceptLoop(); });
  return f;
}

Forwarder::Forwarder(platform::UniqueFd listener, sockaddr_in target)
    : listener_(std::move(listener)), target_(target) {}

Forwarder::~Forwarder() {
  // After a failed pipe2 in Start there is neither a pipe nor a thread, hence both checks.
  if (wake_write_) (void)!::write(wake_write_.Get(), "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Shutdown wakes pumps blocked in poll, but the descriptors stay open until the members are
    // destroyed, so no pump can meet a reused number.
    for (auto& fd : open_) ::shutdown(fd.Get(), SHUT_RDWR);
    pumps = std::move(pumps_);
  }
  for (auto& t : pumps) t.join();
}

int Forwarder::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void Forwarder::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a connection still waiting at shutdown is not taken.
    if (fds[1].revents != 0) return;
    platform::UniqueFd in(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!in) continue;
    platform::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!out ||
        ::connect(out.Get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0)
      continue;  // the client sees its connection end
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Counts only connections whose target was reached.
    ++accepted_;
    const int a_fd = in.Get(), b_fd = out.Get();
    open_.push_back(std::move(in));
    open_.push_back(std::move(out));
    pumps_.emplace_back([this, a_fd, b_fd] { Pump(a_fd, b_fd); });
  }
}

// Copies both ways until either side ends; a half close is passed on.
void Forwarder::Pump(int a, int b) {
  bool open[2] = {true, true};  // a->b, b->a
  char buf[16384];
  while (open[0] || open[1]) {
    // poll ignores a negative descriptor and reports no events for it, which retires a finished
    // direction.
    pollfd fds[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        // End of file (0) closes one direction only, so a reply can still flow back; a read error
        // ends both.
        if (n < 0) open[0] = open[1] = false;
        continue;
      }
      // send may take less than asked: with 16384 bytes read and 10000 sent, the next round sends
      // 6384 from offset 10000.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) {
          open[0] = open[1] = false;
          break;
        }
        done += w;
      }
    }
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace movra::j2534_e2e
