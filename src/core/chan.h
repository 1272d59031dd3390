// Chan<T>: a bounded, closable channel between threads.
//
// A Chan is a cheap, copyable handle; copies refer to the same channel (like a shared_ptr). A
// default-constructed Chan is the nil channel: it is never ready, so a Select case on it is
// switched off, and a blocking Send or Recv on it waits forever (Send/Recv with a Context wait
// for the context).
//
// Capacity 0 is a hand-over: Send completes only when a receiver takes the value. Capacity N
// buffers up to N values; Send blocks while the buffer is full. Values are delivered in order.
//
// Close: idempotent, never undefined behaviour. After Close, receivers first drain the buffer and
// then get "closed" (nullopt); senders, including those already blocked, fail (false, or
// ErrChanClosed()) and their value is dropped. Anyone may close; by convention the sender does.
//
// T only needs to be move-constructible. Thread safety: every operation may be called from any
// thread at the same time. Waiting is not polling: blocked senders and receivers (and Selects)
// are queued on the channel and woken by the operation that completes them. A waiter sleeps at
// once and never spins: only the first value for a sleeping receiver wakes it, and what follows
// while it wakes is buffered, so a burst costs one wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "core/context.h"
#include "core/error.h"

namespace movra::core {

// "send on closed channel": the error of Send(ctx, v) on a closed channel.
const Error& ErrChanClosed();

template <class T>
class Chan;

namespace detail {

// One blocked operation: a plain Send or Recv, or a whole Select. Exactly one party claims it:
// a channel operation that completes one of its cases, or the Select's own timeout. The claimer
// finishes the transfer and then signals.
class WaitSync {
 public:
  bool Claim(int index) {
    int expected = -1;
    return fired_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int Fired() const { return fired_.load(std::memory_order_acquire); }
  void Signal();
  void Wait();
  // False when the time passed without a signal.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<int> fired_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A queued waiter; lives on the waiting thread's stack (or in its Select) while queued.
struct WaiterNode {
  WaiterNode* prev = nullptr;
  WaiterNode* next = nullptr;
  bool queued = false;
  WaitSync* sync = nullptr;
  int index = 0;  // the case index the waiter claims with
};

// Intrusive FIFO of waiters, guarded by the channel mutex.
class WaitQueue {
 public:
  void Push(WaiterNode* w);
  void Remove(WaiterNode* w);  // no-op when w is not queued
  // Pops waiters until one can be claimed; waiters whose Select already fired are dropped.
  WaiterNode* PopClaimed();
  // Pops the first waiter whatever its state (used by Close, which claims itself).
  WaiterNode* Pop();

 private:
  WaiterNode* head_ = nullptr;
  WaiterNode* tail_ = nullptr;
};

template <class T>
struct ChanWaiter : WaiterNode {
  T* send_value = nullptr;                // a sender's value, moved out by the receiver
  std::optional<T>* recv_slot = nullptr;  // where a receiver's value goes
  bool ok = false;  // sender: value taken; receiver: a value (not "closed") arrived
};

// The untyped part of a channel that the Select engine locks and orders.
struct ChanCore {
  explicit ChanCore(size_t capacity) : cap(capacity) {}
  std::mutex mu;
  const size_t cap;
  bool closed = false;
  WaitQueue recvq;
  WaitQueue sendq;
};

enum class OpResult { kDone, kClosed, kBlock };

template <class T>
class ChanState : public ChanCore {
 public:
  explicit ChanState(size_t capacity) : ChanCore(capacity) {}

  // Under mu. On kDone, *wake (if set) must be signalled after mu is released.
  OpResult TrySendLocked(T& value, WaitSync** wake) {
    if (closed) return OpResult::kClosed;
    if (auto* w = static_cast<ChanWaiter<T>*>(recvq.PopClaimed())) {
      w->recv_slot->emplace(std::move(value));
      w->ok = true;
      *wake = w->sync;
      return OpResult::kDone;
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(value));
      return OpResult::kDone;
    }
    return OpResult::kBlock;
  }

  // Under mu. kDone puts the value in out; kClosed means closed and drained.
  OpResult TryRecvLocked(std::optional<T>& out, WaitSync** wake) {
    if (auto* w = static_cast<ChanWaiter<T>*>(sendq.PopClaimed())) {
      // A waiting sender means the buffer is full (or capacity 0): take the oldest value and
      // move the sender's value into the freed place.
      if (buf.empty()) {
        out.emplace(std::move(*w->send_value));
      } else {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        buf.push_back(std::move(*w->send_value));
      }
      w->ok = true;
      *wake = w->sync;
      return OpResult::kDone;
    }
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      return OpResult::kDone;
    }
    return closed ? OpResult::kClosed : OpResult::kBlock;
  }

  std::deque<T> buf;
};

// Closes a channel: marks it closed and wakes every queued sender and receiver.
bool CloseChan(ChanCore& core);

// A case of the Select engine, type-erased. All *Locked calls happen with Core()->mu held.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // The channel, or nullptr for the nil channel (never ready).
  virtual ChanCore* Core() const = 0;
  // Completes the operation if it can complete now.
  virtual bool TryLocked(WaitSync** wake) = 0;
  virtual void EnqueueLocked(WaitSync* sync, int index) = 0;
  virtual void DequeueLocked() = 0;
  // After firing: true when the case used up what it carries (a Send that delivered its value).
  virtual bool Spent() const { return false; }
};

template <class T>
class RecvCase final : public SelectCase {
 public:
  explicit RecvCase(ChanState<T>* state) : state_(state) {}
  ChanCore* Core() const override { return state_; }
  bool TryLocked(WaitSync** wake) override {
    value_.reset();
    return state_->TryRecvLocked(value_, wake) != OpResult::kBlock;
  }
  void EnqueueLocked(WaitSync* sync, int index) override {
    value_.reset();
    waiter_ = ChanWaiter<T>{};
    waiter_.sync = sync;
    waiter_.index = index;
    waiter_.recv_slot = &value_;
    state_->recvq.Push(&waiter_);
  }
  void DequeueLocked() override { state_->recvq.Remove(&waiter_); }
  // The received value; nullopt when the channel was closed.
  std::optional<T> Take() { return std::exchange(value_, std::nullopt); }

 private:
  ChanState<T>* state_;
  std::optional<T> value_;
  ChanWaiter<T> waiter_;
};

template <class T>
class SendCase final : public SelectCase {
 public:
  // Sends *value, which the caller keeps alive.
  SendCase(ChanState<T>* state, T* value) : state_(state), value_(value) {}
  // Sends a value the case owns.
  SendCase(std::in_place_t, ChanState<T>* state, T value)
      : state_(state), owned_(std::move(value)), value_(&*owned_) {}
  SendCase(const SendCase&) = delete;
  SendCase& operator=(const SendCase&) = delete;
  ChanCore* Core() const override { return state_; }
  bool TryLocked(WaitSync** wake) override {
    switch (state_->TrySendLocked(*value_, wake)) {
      case OpResult::kDone:
        sent_ = true;
        return true;
      case OpResult::kClosed:
        sent_ = false;
        return true;
      case OpResult::kBlock:
        break;
    }
    return false;
  }
  void EnqueueLocked(WaitSync* sync, int index) override {
    waiter_ = ChanWaiter<T>{};
    waiter_.sync = sync;
    waiter_.index = index;
    waiter_.send_value = value_;
    state_->sendq.Push(&waiter_);
  }
  void DequeueLocked() override {
    state_->sendq.Remove(&waiter_);
    sent_ = waiter_.ok;
  }
  // After the case fired: true when the value was delivered, false when the channel was closed.
  bool Sent() const { return sent_; }
  bool Spent() const override { return sent_; }

 private:
  ChanState<T>* state_;
  std::optional<T> owned_;
  T* value_;
  bool sent_ = false;
  ChanWaiter<T> waiter_;
};

// The Select engine. Returns the index of the case that fired; kDefault when has_default and no
// case was ready; kTimedOut when deadline passed first. Cases with a nil channel never fire. With
// no live case, no default and no deadline it blocks forever.
inline constexpr int kDefault = -1;
inline constexpr int kTimedOut = -2;
int RunSelect(std::span<SelectCase* const> cases, bool has_default,
              std::optional<std::chrono::steady_clock::time_point> deadline);

struct ChanAccess {
  template <class T>
  static ChanState<T>* State(const Chan<T>& ch) {
    return ch.state_.get();
  }
  template <class T>
  static std::shared_ptr<ChanState<T>> Shared(const Chan<T>& ch) {
    return ch.state_;
  }
};

}  // namespace detail

template <class T>
class Chan {
 public:
  // The nil channel.
  Chan() = default;
  // A channel buffering up to capacity values; 0 makes every Send a hand-over.
  explicit Chan(size_t capacity) : state_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until the value is taken (capacity 0) or buffered. False when the channel is (or
  // becomes, while blocked) closed; the value is then dropped.
  bool Send(T value) const {
    if (!state_) BlockForever();
    detail::ChanWaiter<T> w;
    w.send_value = &value;
    return SendOp(value, &state_->sendq, w) == detail::OpResult::kDone;
  }

  // As Send, but gives up when ctx is done: ctx.Err(), or ErrChanClosed(). A context that is
  // already done wins over a receiver that is ready.
  Status Send(const Context& ctx, T value) const {
    if (auto err = ctx.Err()) return Fail(*err);
    detail::OpResult now = detail::OpResult::kBlock;
    if (state_) {
      detail::ChanWaiter<T> unused;
      now = SendOp(value, nullptr, unused);  // leaves value alone unless it was sent
    }
    if (now == detail::OpResult::kBlock) {
      detail::SendCase<T> send(state_.get(), &value);
      auto done = ctx.Done();
      detail::RecvCase<std::monostate> stop(detail::ChanAccess::State(done));
      detail::SelectCase* cases[] = {&send, &stop};
      if (detail::RunSelect(cases, false, std::nullopt) == 1) return Fail(*ctx.Err());
      now = send.Sent() ? detail::OpResult::kDone : detail::OpResult::kClosed;
    }
    if (now == detail::OpResult::kClosed) return Fail(ErrChanClosed());
    return Ok();
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    if (!state_) BlockForever();
    std::optional<T> out;
    detail::ChanWaiter<T> w;
    w.recv_slot = &out;
    RecvOp(out, &state_->recvq, w);
    return out;  // nullopt when closed
  }

  // As Recv, but gives up when ctx is done. The value is nullopt when the channel is closed and
  // drained; the error is ctx.Err(). A context that is already done wins over a ready value.
  Result<std::optional<T>> Recv(const Context& ctx) const {
    if (auto err = ctx.Err()) return Fail(*err);
    if (state_) {
      std::optional<T> out;
      detail::ChanWaiter<T> unused;
      if (RecvOp(out, nullptr, unused) != detail::OpResult::kBlock) return out;
    }
    detail::RecvCase<T> recv(state_.get());
    auto done = ctx.Done();
    detail::RecvCase<std::monostate> stop(detail::ChanAccess::State(done));
    detail::SelectCase* cases[] = {&recv, &stop};
    if (detail::RunSelect(cases, false, std::nullopt) == 1) return Fail(*ctx.Err());
    return recv.Take();
  }

  // Sends only if that completes at once (a receiver waits or the buffer has room); otherwise,
  // or when closed, returns false and drops the value.
  bool TrySend(T value) const {
    if (!state_) return false;
    detail::ChanWaiter<T> unused;
    return SendOp(value, nullptr, unused) == detail::OpResult::kDone;
  }

  // A value if one is available at once; nullopt when empty or closed and drained.
  std::optional<T> TryRecv() const {
    if (!state_) return std::nullopt;
    std::optional<T> out;
    detail::ChanWaiter<T> unused;
    RecvOp(out, nullptr, unused);
    return out;
  }

  // Closes the channel. True for the call that closed it; false if already closed or nil.
  bool Close() const { return state_ ? detail::CloseChan(*state_) : false; }

  // True once Close was called (values may still be buffered).
  bool Closed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  // Values buffered now.
  size_t Len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->buf.size();
  }
  size_t Cap() const { return state_ ? state_->cap : 0; }
  bool IsNil() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Chan& other) const { return state_ == other.state_; }

 private:
  friend struct detail::ChanAccess;

  // A send or receive under the lock. When it would block and park is set, queues w there until
  // a peer or Close completes it (w.sync is filled in here); without park it reports kBlock.
  detail::OpResult SendOp(T& value, detail::WaitQueue* park, detail::ChanWaiter<T>& w) const {
    return Complete([&](detail::WaitSync** wake) { return state_->TrySendLocked(value, wake); },
                    park, w);
  }
  detail::OpResult RecvOp(std::optional<T>& out, detail::WaitQueue* park,
                          detail::ChanWaiter<T>& w) const {
    return Complete([&](detail::WaitSync** wake) { return state_->TryRecvLocked(out, wake); }, park,
                    w);
  }
  template <class Op>
  detail::OpResult Complete(Op op, detail::WaitQueue* park, detail::ChanWaiter<T>& w) const {
    std::unique_lock lock(state_->mu);
    detail::WaitSync* wake = nullptr;
    detail::OpResult r = op(&wake);
    if (r == detail::OpResult::kDone) {
      lock.unlock();
      if (wake) wake->Signal();
    }
    if (r != detail::OpResult::kBlock || park == nullptr) return r;
    detail::WaitSync sync;
    w.sync = &sync;
    park->Push(&w);
    lock.unlock();
    sync.Wait();  // the claimer dequeued w and filled it in before signalling
    return w.ok ? detail::OpResult::kDone : detail::OpResult::kClosed;
  }

  [[noreturn]] static void BlockForever() {
    detail::RunSelect({}, false, std::nullopt);
    __builtin_unreachable();
  }

  std::shared_ptr<detail::ChanState<T>> state_;
};

}  // namespace movra::core
