// SocketFd: one non-blocking socket descriptor shared by the threads that use it.
//
// It owns the descriptor and two eventfds that wake a waiting reader or writer. Every use of the
// descriptor happens inside an Op (Begin() .. end of scope). Close() marks the socket closed,
// shuts it down, wakes both waiters and returns at once; the descriptor itself is close()d when
// the last Op ends, so a descriptor number is never released while a thread may still poll or
// read it (and cannot be reused under that thread's feet).
//
// Deadlines may be changed from any thread; a change wakes the waiter of that direction, if one is
// waiting, which re-evaluates it. One waiter per direction: callers serialise their readers and
// their writers (the stream socket Conn and UDPConn hold a read and a write mutex).
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

class SocketFd {
 public:
  // Takes ownership of fd (closed on failure too) and makes it non-blocking.
  static core::Result<std::shared_ptr<SocketFd>> Adopt(int fd);
  ~SocketFd();
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  // An in-flight use of the descriptor. Falsy when the socket is already closed.
  class Op {
   public:
    explicit Op(SocketFd* s) : s_(s) {}
    Op(Op&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Op& operator=(Op&&) = delete;
    ~Op() {
      if (s_) s_->Leave();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    SocketFd* s_;
  };
  Op Begin();

  // The descriptor; use it only inside an Op.
  int Fd() const { return fd_; }
  bool Closed() const { return (state_.load(std::memory_order_acquire) & 1) != 0; }

  enum class Dir { kRead, kWrite };
  // Inside an Op: waits until the descriptor is ready for dir (Ok: retry the call), the deadline
  // of dir passes (ErrTimeout) or the socket is closed (ErrClosed). A deadline changed meanwhile
  // is taken into account at once.
  core::Status Wait(Dir dir);
  // Like Wait, but also returns Ok once `until` passes (for callers with timers of their own).
  core::Status WaitUntil(Dir dir, std::optional<Clock::time_point> until);
  // ErrTimeout when the deadline of dir has passed.
  core::Status CheckDeadline(Dir dir) const;
  Deadline GetDeadline(Dir dir) const;

  void SetDeadline(Dir dir, Deadline deadline);
  // Marks closed, shuts the socket down (shutdown(SHUT_RDWR) when shut_down is set) and wakes
  // both waiters. ErrClosed when already closed.
  core::Status Close(bool shut_down = true);

 private:
  SocketFd(int fd, int read_wake, int write_wake);
  void Leave();
  void Release();
  void Wake(Dir dir);

  const int fd_;
  const int wake_[2];
  // Bit 0: closed. Bits 1..: number of Ops in flight.
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> released_{false};
  std::atomic<int64_t> deadline_ns_[2];   // kNoDeadline when none
  std::atomic<int> waiting_[2] = {0, 0};  // callers inside Wait, per direction
};

}  // namespace movra::net
