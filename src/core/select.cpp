#include "core/select.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>

namespace movra::core {

const Error& ErrChanClosed() {
  static const Error& kErr = Lasting(Error::New("send on closed channel"));
  return kErr;
}

namespace detail {

void WaitSync::Signal() {
  // Notify under the lock: the waiter may destroy this object as soon as it has the lock after
  // seeing the signal.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_one();
}

void WaitSync::Wait() {
  std::unique_lock lock(mu_);  // also waits for Signal to let go of the lock
  cv_.wait(lock, [this] { return done_; });
}

bool WaitSync::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return done_; });
}

void WaitQueue::Push(WaiterNode* w) {
  w->prev = tail_;
  w->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->queued = true;
}

void WaitQueue::Remove(WaiterNode* w) {
  if (!w->queued) return;
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->queued = false;
}

WaiterNode* WaitQueue::Pop() {
  WaiterNode* w = head_;
  if (w != nullptr) Remove(w);
  return w;
}

WaiterNode* WaitQueue::PopClaimed() {
  while (WaiterNode* w = Pop()) {
    if (w->sync->Claim(w->index)) return w;
    // Its Select fired on another case; that Select removes its other waiters itself.
  }
  return nullptr;
}

bool CloseChan(ChanCore& core) {
  std::vector<WaitSync*> wake;
  {
    std::lock_guard lock(core.mu);
    if (core.closed) return false;
    core.closed = true;
    // Waiters keep ok == false: receivers see "closed", senders see a failed send.
    for (WaitQueue* q : {&core.recvq, &core.sendq}) {
      while (WaiterNode* w = q->PopClaimed()) wake.push_back(w->sync);
    }
  }
  for (WaitSync* s : wake) s->Signal();
  return true;
}

namespace {

// A small, fast generator per thread for the Select order; not for anything secret.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t seed =
        (uint64_t{rd()} << 32) ^ rd() ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

// Scratch storage that stays on the stack for the usual handful of cases.
template <class T>
class Scratch {
 public:
  explicit Scratch(size_t n) {
    if (n > kInline) heap_.resize(n);
    data_ = n > kInline ? heap_.data() : inline_;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* data() { return data_; }

 private:
  static constexpr size_t kInline = 8;
  T inline_[kInline];
  std::vector<T> heap_;
  T* data_;
};

// Locks every distinct channel of a select in address order, so two selects over the same
// channels can never deadlock.
class MultiLock {
 public:
  MultiLock(std::span<SelectCase* const> cases, const int* order, size_t n) : mutexes_(n) {
    std::mutex** m = mutexes_.data();
    for (size_t i = 0; i < n; ++i) m[i] = &cases[order[i]]->Core()->mu;
    std::sort(m, m + n);
    count_ = std::unique(m, m + n) - m;
  }
  void Lock() {
    for (size_t i = 0; i < count_; ++i) mutexes_.data()[i]->lock();
  }
  void Unlock() {
    for (size_t i = count_; i > 0; --i) mutexes_.data()[i - 1]->unlock();
  }

 private:
  Scratch<std::mutex*> mutexes_;
  size_t count_;
};

// A deadline this far away is no deadline (and keeps clock arithmetic from overflowing).
constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 100);

}  // namespace

int RunSelect(std::span<SelectCase* const> cases, bool has_default,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Plain values, not the optional, from here on (g++ 12 misreads the optional's state).
  bool has_deadline = deadline.has_value();
  std::chrono::steady_clock::time_point until =
      deadline.value_or(std::chrono::steady_clock::time_point{});
  if (has_deadline && until > std::chrono::steady_clock::now() + kNoDeadline) has_deadline = false;
  // Poll in a uniformly random order (Fisher-Yates), so every ready case is equally likely.
  Scratch<int> order_storage(cases.size());
  int* order_data = order_storage.data();
  size_t n = 0;
  for (size_t i = 0; i < cases.size(); ++i)
    if (cases[i]->Core() != nullptr) order_data[n++] = static_cast<int>(i);
  for (size_t i = n; i > 1; --i) std::swap(order_data[i - 1], order_data[NextRandom() % i]);
  std::span<const int> order(order_data, n);
  MultiLock locks(cases, order_data, n);

  locks.Lock();
  for (int i : order) {
    WaitSync* wake = nullptr;
    if (cases[i]->TryLocked(&wake)) {
      locks.Unlock();
      if (wake != nullptr) wake->Signal();
      return i;
    }
  }
  if (has_default) {
    locks.Unlock();
    return kDefault;
  }
  if (has_deadline && until <= std::chrono::steady_clock::now()) {
    locks.Unlock();
    return kTimedOut;
  }

  WaitSync sync;
  for (int i : order) cases[i]->EnqueueLocked(&sync, i);
  locks.Unlock();

  bool signalled = true;
  if (has_deadline) {
    signalled = sync.WaitUntil(until);
  } else {
    sync.Wait();
  }
  int fired;
  if (!signalled && sync.Claim(kTimedOut)) {
    fired = kTimedOut;
  } else {
    // A channel operation claimed us; it signals once its transfer is complete.
    if (!signalled) sync.Wait();
    fired = sync.Fired();
  }

  locks.Lock();
  for (int i : order) cases[i]->DequeueLocked();
  locks.Unlock();
  return fired;
}

}  // namespace detail

Select::Select() = default;
Select::~Select() = default;

Select::Entry& Select::Add(Kind kind, std::unique_ptr<detail::SelectCase> op,
                           std::shared_ptr<void> keep, std::move_only_function<void()> handler) {
  Entry& e = entries_.emplace_back();
  e.kind = kind;
  e.op = std::move(op);
  e.keep = std::move(keep);
  e.handler = std::move(handler);
  return e;
}

Select& Select::If(bool enabled) {
  if (!entries_.empty()) entries_.back().enabled = enabled;
  return *this;
}

Select& Select::Enable(int index, bool enabled) {
  if (index >= 0 && static_cast<size_t>(index) < entries_.size()) entries_[index].enabled = enabled;
  return *this;
}

int Select::Run() {
  live_.clear();
  live_index_.clear();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int deadline_index = -1;
  int default_index = -1;
  std::optional<std::chrono::steady_clock::time_point> now;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (!e.enabled || e.spent) continue;
    std::chrono::steady_clock::time_point at;
    switch (e.kind) {
      case Kind::kChan:
      case Kind::kSend:
        live_.push_back(e.op.get());
        live_index_.push_back(static_cast<int>(i));
        continue;
      case Kind::kDefault:
        default_index = static_cast<int>(i);
        continue;
      case Kind::kAfter:
        if (!now) now = std::chrono::steady_clock::now();
        at = *now + e.after;
        break;
      case Kind::kDeadline:
        at = e.deadline;
        break;
    }
    if (!deadline || at < *deadline) {
      deadline = at;
      deadline_index = static_cast<int>(i);
    }
  }

  int r = detail::RunSelect(live_, default_index >= 0, deadline);
  int index = r == detail::kDefault    ? default_index
              : r == detail::kTimedOut ? deadline_index
                                       : live_index_[r];
  Entry& e = entries_[index];
  if (e.op && e.op->Spent()) e.spent = true;
  if (e.handler) e.handler();
  return index;
}

}  // namespace movra::core
