// UDPConn: an unconnected UDP socket with deadlines.
//
// ReadFrom returns one datagram and its sender; senders on a dual-stack socket that arrive as
// IPv4-mapped IPv6 addresses are reported as plain IPv4. WriteTo sends one datagram (an IPv4
// destination on an IPv6 socket is mapped). Deadlines follow the Conn contract: settable from
// any thread, waking a blocked ReadFrom or WriteTo. Close wakes blocked calls (ErrClosed); the
// descriptor is released once in-flight calls have left.
//
// Fd() exposes the descriptor for a protocol driver that needs socket options or readiness of
// its own; it stays valid until Close, and such a driver must stop using it before it closes.
//
// Impairment (tests only): a function called for every outgoing and incoming datagram that may
// drop it or delay it. Delayed incoming datagrams are queued and returned by ReadFrom when due;
// delayed outgoing ones are sent from the shared timer service.
//
// Thread safety: all methods may be called from any thread; one ReadFrom and one WriteTo wait at
// a time (others queue behind them).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timer.h"
#include "net/conn.h"
#include "net/sockaddr.h"

namespace movra::net {

class SocketFd;

enum class Direction { kOutgoing, kIncoming };
struct Impairment {
  bool drop = false;
  std::chrono::microseconds delay{0};
};
using ImpairFn = std::function<Impairment(Direction dir, std::span<const uint8_t> datagram,
                                          const SockAddr& peer)>;

class UDPConn {
 public:
  // address: "ip:port", "[v6]:port", or ":port" (every address, both families). Port 0 picks one.
  static core::Result<std::shared_ptr<UDPConn>> Listen(std::string_view address);
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  struct Received {
    size_t size = 0;  // bytes placed in the buffer
    SockAddr from;
    bool truncated = false;  // the datagram was larger than the buffer
  };
  core::Result<Received> ReadFrom(std::span<uint8_t> buf);
  core::Result<size_t> WriteTo(std::span<const uint8_t> datagram, const SockAddr& to);
  // For a driver that reads Fd() itself: waits until the socket has a datagram to read, under
  // the read deadline (ErrTimeout) and Close (ErrClosed), without reading it. It may return Ok
  // with nothing to read; the caller then waits again.
  core::Status WaitReadable();
  // For a driver with a wake-up descriptor and timers of its own: waits until the socket has a
  // datagram to read, `other` is readable (it stays so until the caller clears it) or `until`
  // passes, Ok in each case, or the socket is closed (ErrClosed). The read deadline plays no part,
  // and a change of it does not end the wait.
  core::Status WaitReadableOr(int other, Deadline until);

  void SetReadDeadline(Deadline deadline);
  void SetWriteDeadline(Deadline deadline);
  void SetDeadline(Deadline deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }
  core::Status Close();

  const SockAddr& LocalAddr() const { return local_; }
  Addr Address() const { return {"udp", local_.String()}; }
  int Fd() const;
  // Kernel buffer sizes (SO_RCVBUF / SO_SNDBUF).
  core::Status SetReadBuffer(int bytes);
  core::Status SetWriteBuffer(int bytes);

  // Tests only. nullptr removes the hook.
  void SetImpairment(ImpairFn fn);
  // A hook is set: a driver that reads or writes Fd() itself must go through ReadFrom and WriteTo
  // while this holds, or the hook would not see its datagrams.
  bool Impaired() const;

 private:
  UDPConn(std::shared_ptr<SocketFd> fd, SockAddr local);
  ImpairFn Hook() const;
  core::Status SendNow(std::span<const uint8_t> datagram, const SockAddr& to);
  core::Status SetBuffer(int option, const char* name, int bytes);

  struct Delayed {
    Clock::time_point due;
    std::vector<uint8_t> data;
    SockAddr from;
  };

  std::shared_ptr<SocketFd> fd_;
  const SockAddr local_;
  std::mutex read_mu_;
  std::mutex write_mu_;

  mutable std::mutex hook_mu_;
  ImpairFn hook_;
  std::deque<Delayed> delayed_in_;                                     // under read_mu_, by due
  std::deque<std::pair<Clock::time_point, core::Timer>> delayed_out_;  // under hook_mu_
};

core::Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view address);

}  // namespace movra::net
