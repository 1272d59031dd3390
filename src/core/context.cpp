#include "core/context.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/executor.h"
#include "core/select.h"
#include "core/timer.h"

namespace movra::core {
namespace detail {

namespace {

// An AfterFunc registration, shared by the node that runs it and the StopFunc.
struct Hook {
  enum State { kPending, kStarted, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
};

}  // namespace

// The cancellable part of a context. A parent holds its live children strongly (so a child that
// only its parent can still cancel stays alive for its hooks and Done waiters); a child refers to
// its parent weakly, so no cycle ever keeps a tree alive.
class CancelNode {
 public:
  explicit CancelNode(std::optional<TimePoint> deadline) : deadline_(deadline) {}

  std::optional<TimePoint> Deadline() const { return deadline_; }

  std::optional<Error> Err() {
    if (!cancelled_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    return err_;
  }

  Chan<std::monostate> Done() {
    std::lock_guard lock(mu_);
    if (!done_) {
      done_ = Chan<std::monostate>(0);
      if (err_) done_.Close();
    }
    return done_;
  }

  // Registers child under this node, or cancels it at once if this node is already done.
  void Adopt(const std::shared_ptr<CancelNode>& child, const std::shared_ptr<CancelNode>& self) {
    std::optional<Error> err;
    {
      std::lock_guard lock(mu_);
      if (err_) {
        err = err_;
      } else {
        children_.emplace(child.get(), child);
        child->parent_ = self;
      }
    }
    if (err) child->Cancel(*err, false);
  }

  // Records the deadline's timer entry; false when the node is already done (the caller then
  // cancels the entry itself, since Cancel could not see it).
  bool SetTimer(uint64_t entry) {
    std::lock_guard lock(mu_);
    if (err_) return false;
    timer_ = entry;
    return true;
  }

  // Returns the hook's id, or 0 when this node is already done (the caller runs it then).
  uint64_t AddHook(std::shared_ptr<Hook> hook) {
    std::lock_guard lock(mu_);
    if (err_) return 0;
    uint64_t id = next_hook_++;
    hooks_.emplace(id, std::move(hook));
    return id;
  }

  void RemoveHook(uint64_t id) { Erase(hooks_, id); }

  size_t Registered() {
    std::lock_guard lock(mu_);
    return children_.size() + hooks_.size();
  }

  void Cancel(const Error& err, bool remove_from_parent) {
    std::unordered_map<CancelNode*, std::shared_ptr<CancelNode>> children;
    std::unordered_map<uint64_t, std::shared_ptr<Hook>> hooks;
    uint64_t timer;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      cancelled_.store(true, std::memory_order_release);
      if (done_) done_.Close();
      children.swap(children_);
      hooks.swap(hooks_);
      timer = std::exchange(timer_, 0);
    }
    CancelTimer(timer);
    for (auto& [id, hook] : hooks) {
      int expected = Hook::kPending;
      if (hook->state.compare_exchange_strong(expected, Hook::kStarted))
        Executor::Shared().Post([hook] { hook->fn(); });
    }
    // Children were taken out of the map above, so they need not remove themselves.
    for (auto& [raw, child] : children) child->Cancel(err, false);
    if (remove_from_parent) {
      if (auto parent = parent_.lock()) parent->RemoveChild(this);
    }
  }

 private:
  void RemoveChild(CancelNode* child) { Erase(children_, child); }

  // Removes key from one of the maps; the value is released after the lock.
  template <class Map>
  void Erase(Map& map, const typename Map::key_type& key) {
    typename Map::mapped_type released;
    std::lock_guard lock(mu_);
    auto it = map.find(key);
    if (it == map.end()) return;
    released = std::move(it->second);
    map.erase(it);
  }

  const std::optional<TimePoint> deadline_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::optional<Error> err_;
  Chan<std::monostate> done_;
  std::unordered_map<CancelNode*, std::shared_ptr<CancelNode>> children_;
  std::unordered_map<uint64_t, std::shared_ptr<Hook>> hooks_;
  uint64_t next_hook_ = 1;
  uint64_t timer_ = 0;
  // Set once by Adopt before the node is shared with anyone else.
  std::weak_ptr<CancelNode> parent_;
};

struct ContextAccess {
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<TimePoint> deadline) {
    std::optional<TimePoint> inherited = parent.Deadline();
    if (inherited && (!deadline || *inherited <= *deadline)) deadline = inherited;
    bool own_deadline = deadline && deadline != inherited;

    auto node = std::make_shared<CancelNode>(deadline);
    if (parent.cancel_) parent.cancel_->Adopt(node, parent.cancel_);
    if (own_deadline) {
      if (*deadline <= std::chrono::steady_clock::now()) {
        node->Cancel(ErrDeadlineExceeded(), true);
      } else {
        // The service holds the node until the deadline or until Cancel removes the entry.
        uint64_t entry =
            ScheduleTimer(*deadline, [node] { node->Cancel(ErrDeadlineExceeded(), true); });
        if (!node->SetTimer(entry)) CancelTimer(entry);
      }
    }
    Context child = parent;
    child.cancel_ = node;
    return {child, [node] { node->Cancel(ErrCanceled(), true); }};
  }

  static Context WithoutCancel(const Context& parent) {
    Context c;
    c.values_ = parent.values_;
    return c;
  }

  static const std::shared_ptr<CancelNode>& NodePtr(const Context& ctx) { return ctx.cancel_; }
};

size_t RegisteredWithForTest(const Context& ctx) {
  const auto& node = ContextAccess::NodePtr(ctx);
  return node ? node->Registered() : 0;
}

}  // namespace detail

std::optional<Error> Context::Err() const { return cancel_ ? cancel_->Err() : std::nullopt; }

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->Deadline() : std::nullopt;
}

Chan<std::monostate> Context::Done() const {
  return cancel_ ? cancel_->Done() : Chan<std::monostate>();
}

void Context::Wait() const { Done().Recv(); }

bool Context::WaitFor(std::chrono::steady_clock::duration timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (Err()) return true;
  Select s;
  s.Recv(Done()).Deadline(deadline);
  return s.Run() == 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::ContextAccess::Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline) {
  return detail::ContextAccess::Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  return detail::ContextAccess::WithoutCancel(parent);
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> f) {
  const auto& node = detail::ContextAccess::NodePtr(ctx);
  auto hook = std::make_shared<detail::Hook>();
  hook->fn = std::move(f);
  uint64_t id = 0;
  // A context that can never be cancelled keeps the hook pending until it is stopped.
  if (node) {
    id = node->AddHook(hook);
    if (id == 0) {
      hook->state = detail::Hook::kStarted;
      Executor::Shared().Post([hook] { hook->fn(); });
    }
  }
  std::weak_ptr<detail::CancelNode> weak = node;
  return [hook, weak, id] {
    int expected = detail::Hook::kPending;
    if (!hook->state.compare_exchange_strong(expected, detail::Hook::kStopped)) return false;
    if (auto n = weak.lock()) n->RemoveHook(id);
    return true;
  };
}

struct ArmedAfterFunc::State {
  std::mutex mu;
  bool off = false;
};

ArmedAfterFunc::ArmedAfterFunc(const Context& ctx, std::function<void()> act)
    : state_(std::make_shared<State>()) {
  stop_ = AfterFunc(ctx, [state = state_, act = std::move(act)] {
    std::lock_guard lock(state->mu);
    if (!state->off) act();
  });
}

void ArmedAfterFunc::Disarm() {
  if (stop_) stop_();
  std::lock_guard lock(state_->mu);
  state_->off = true;
}

}  // namespace movra::core
