/*
 * Sends and receives datagrams on one UDP socket, with deadlines and an optional hook that can
 * drop or delay packets. Reads and writes take their direction's mutex and a SocketFd::Op, try the
 * system call without blocking, and wait in fd_ when it reports EAGAIN. Delayed incoming packets
 * sit in delayed_in_ by due time under read_mu_; delayed outgoing ones sit in timers in
 * delayed_out_ under hook_mu_. Close drops those timers before it closes the socket.
 */
#include "net/udp.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/bind.h"
#include "net/errors.h"
#include "net/socket_fd.h"

namespace movra::net {

UDPConn::UDPConn(std::shared_ptr<SocketFd> fd, SockAddr local)
    : fd_(std::move(fd)), local_(local) {}

UDPConn::~UDPConn() { (void)Close(); }

core::Result<std::shared_ptr<UDPConn>> UDPConn::Listen(std::string_view address) {
  auto fail = [&](const core::Error& cause) {
    return core::Fail(core::Error::Wrap(fmt::format("listen udp {}", address), cause));
  };
  auto bound = detail::BindSocket(address, SOCK_DGRAM);
  if (!bound) return fail(bound.error());
  SockAddr local = bound->local;
  auto sfd = SocketFd::Adopt(bound->fd);
  if (!sfd) return fail(sfd.error());
  return std::shared_ptr<UDPConn>(new UDPConn(std::move(*sfd), local));
}

// Returns a copy, so the hook runs without hook_mu_ held and may itself call SetImpairment.
ImpairFn UDPConn::Hook() const {
  std::lock_guard lock(hook_mu_);
  return hook_;
}

bool UDPConn::Impaired() const {
  std::lock_guard lock(hook_mu_);
  return static_cast<bool>(hook_);
}

// Packets already delayed keep their due time; the new hook sees those that come after.
void UDPConn::SetImpairment(ImpairFn fn) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(fn);
}

core::Result<UDPConn::Received> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  std::lock_guard serial(read_mu_);
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  for (;;) {
    // Checked in each round, so a hook that keeps dropping packets cannot hold the reader past its
    // deadline.
    if (auto st = fd_->CheckDeadline(SocketFd::Dir::kRead); !st) return core::Fail(st.error());
    // A delayed packet that is due goes ahead of what the socket holds. The hook has judged it
    // already and is not asked again.
    if (!delayed_in_.empty() && delayed_in_.front().due <= Clock::now()) {
      Delayed d = std::move(delayed_in_.front());
      delayed_in_.pop_front();
      size_t n = std::min(buf.size(), d.data.size());
      std::memcpy(buf.data(), d.data.data(), n);
      return Received{n, d.from, n < d.data.size()};
    }
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_TRUNC makes recvmsg return the datagram's full length: 1500 bytes into a buffer of 1200
    // give n = 1500, a size of 1200 and the truncated mark.
    ssize_t n = recvmsg(fd_->Fd(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    // Zero is an empty datagram and not an end of stream.
    if (n >= 0) {
      Received r{std::min(static_cast<size_t>(n), buf.size()),
                 SockAddr::FromRaw(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen),
                 (msg.msg_flags & MSG_TRUNC) != 0};
      if (ImpairFn hook = Hook()) {
        Impairment verdict = hook(Direction::kIncoming, buf.first(r.size), r.from);
        if (verdict.drop) continue;
        if (verdict.delay.count() > 0) {
          // The bytes are copied because the next round receives into buf again.
          Delayed d{Clock::now() + verdict.delay,
                    std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(r.size)),
                    r.from};
          // upper_bound places a packet behind those with the same due time, so equal ones keep
          // their order of arrival. With 10, 20 and 20 waiting, a new 20 goes last and a 15 goes
          // second.
          auto at = std::upper_bound(delayed_in_.begin(), delayed_in_.end(), d.due,
                                     [](auto due, const Delayed& x) { return due < x.due; });
          delayed_in_.insert(at, std::move(d));
          continue;
        }
      }
      return r;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      std::optional<Clock::time_point> next;
      // The first entry is the earliest, so the wait ends in time to hand it out even if the
      // socket stays quiet.
      if (!delayed_in_.empty()) next = delayed_in_.front().due;
      if (auto st = fd_->WaitUntil(SocketFd::Dir::kRead, next); !st) return core::Fail(st.error());
      continue;
    }
    // Close can make a running recvmsg fail; report that as closed and not as a system error.
    if (fd_->Closed()) return core::Fail(core::ErrClosed());
    return core::Fail(ErrnoError(fmt::format("read udp {}", local_.String()), e));
  }
}

core::Status UDPConn::WaitReadable() {
  // Held during the wait, so a ReadFrom on another thread does not start until this returns.
  std::lock_guard serial(read_mu_);
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  if (auto st = fd_->CheckDeadline(SocketFd::Dir::kRead); !st) return st;
  return fd_->Wait(SocketFd::Dir::kRead);
}

// Ok means that one of the descriptors woke the wait or that the time is up, without saying which;
// the caller has to try. A negative other leaves the socket alone in the poll.
core::Status UDPConn::WaitReadableOr(int other, Deadline until) {
  std::lock_guard serial(read_mu_);
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  for (;;) {
    // Close shuts the socket down, which makes it readable: the wait ends there too.
    if (fd_->Closed()) return core::Fail(core::ErrClosed());
    timespec ts{};
    timespec* tsp = nullptr;
    if (until) {
      // Worked out anew in each round, so an interrupted wait does not start its full time again.
      // 1.5 seconds left become 1 s and 500,000,000 ns. Without a limit tsp stays null and ppoll
      // waits indefinitely.
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now());
      if (left.count() <= 0) return core::Ok();
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_->Fd(), POLLIN, 0}, {other, POLLIN, 0}};
    if (ppoll(fds, other >= 0 ? 2 : 1, tsp, nullptr) < 0) {
      if (errno == EINTR) continue;
      return core::Fail(ErrnoError("poll", errno));
    }
    // The wake-up may have come from Close, which must not look like a readable socket.
    if (fd_->Closed()) return core::Fail(core::ErrClosed());
    return core::Ok();
  }
}

// Expects the caller to hold write_mu_ and an Op, as WriteTo does.
core::Status UDPConn::SendNow(std::span<const uint8_t> datagram, const SockAddr& to) {
  // An AF_INET6 socket needs its destination in IPv6 form, also for an IPv4 peer.
  SockAddr dest = local_.Family() == AF_INET6 ? to.ToV6() : to;
  for (;;) {
    if (auto st = fd_->CheckDeadline(SocketFd::Dir::kWrite); !st) return st;
    ssize_t n = sendto(fd_->Fd(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       dest.Raw(), dest.Size());
    // A datagram goes out whole or not at all, so the count needs no check.
    if (n >= 0) return core::Ok();
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      if (auto st = fd_->Wait(SocketFd::Dir::kWrite); !st) return st;
      continue;
    }
    if (fd_->Closed()) return core::Fail(core::ErrClosed());
    return core::Fail(ErrnoError(fmt::format("write udp {}->{}", local_.String(), to.String()), e));
  }
}

core::Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> datagram, const SockAddr& to) {
  std::lock_guard serial(write_mu_);
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  if (ImpairFn hook = Hook()) {
    Impairment verdict = hook(Direction::kOutgoing, datagram, to);
    // The sender sees success, just as it would if the network had lost the packet.
    if (verdict.drop) return datagram.size();
    if (verdict.delay.count() > 0) {
      auto now = Clock::now();
      std::lock_guard lock(hook_mu_);
      // Timers long past have fired; let them go.
      while (!delayed_out_.empty() && delayed_out_.front().first + std::chrono::seconds(1) < now) {
        delayed_out_.pop_front();
      }
      auto fd = fd_;
      SockAddr dest = local_.Family() == AF_INET6 ? to.ToV6() : to;
      delayed_out_.emplace_back(
          now + verdict.delay,
          core::Timer::AfterFunc(
              verdict.delay,
              [fd, dest, data = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
                // Refuses if the socket was closed meanwhile. The send is tried once, and a
                // failure is ignored because WriteTo returned long ago.
                SocketFd::Op later = fd->Begin();
                if (later) {
                  (void)sendto(fd->Fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               dest.Raw(), dest.Size());
                }
              }));
      return datagram.size();
    }
  }
  if (auto st = SendNow(datagram, to); !st) return core::Fail(st.error());
  return datagram.size();
}

void UDPConn::SetReadDeadline(Deadline d) { fd_->SetDeadline(SocketFd::Dir::kRead, d); }
void UDPConn::SetWriteDeadline(Deadline d) { fd_->SetDeadline(SocketFd::Dir::kWrite, d); }

core::Status UDPConn::Close() {
  {
    // The lock guards delayed_out_ against a WriteTo that is adding a timer, and is released
    // before the socket is closed.
    std::lock_guard lock(hook_mu_);
    delayed_out_.clear();  // stops what has not been sent yet
  }
  return fd_->Close();
}

int UDPConn::Fd() const { return fd_->Fd(); }

// name serves the error text only. The system may adjust the size it is given, so Ok does not
// promise exactly that many bytes.
core::Status UDPConn::SetBuffer(int option, const char* name, int bytes) {
  SocketFd::Op op = fd_->Begin();
  if (!op) return core::Fail(core::ErrClosed());
  if (setsockopt(fd_->Fd(), SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0) {
    return core::Fail(ErrnoError(fmt::format("setsockopt {}", name), errno));
  }
  return core::Ok();
}

core::Status UDPConn::SetReadBuffer(int bytes) { return SetBuffer(SO_RCVBUF, "SO_RCVBUF", bytes); }
core::Status UDPConn::SetWriteBuffer(int bytes) { return SetBuffer(SO_SNDBUF, "SO_SNDBUF", bytes); }

core::Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view address) {
  return UDPConn::Listen(address);
}

}  // namespace movra::net
