// Context: cancellation, deadlines and request-scoped values handed down a call tree.
//
// A Context is a cheap, copyable, immutable handle. Derived contexts form a tree:
//  - cancelling a context (its CancelFunc, its deadline, or its parent's cancellation) cancels
//    all its descendants with the same error;
//  - a cancelled child drops out of its parent at once, so a long-lived parent with many
//    short-lived children does not grow. Call the CancelFunc as soon as the work is done (also
//    for WithTimeout/WithDeadline): until then the child stays registered with its parent.
//
// Err() is nullopt while the context is live, then ErrCanceled() or ErrDeadlineExceeded() for
// good. Done() is a channel that is closed when the context is cancelled (the nil channel for a
// context that can never be cancelled), usable in Select and Chan::Recv(ctx).
//
// AfterFunc(ctx, f) runs f once on the shared Executor after ctx is done; the returned StopFunc
// unregisters it. Hooks never run on the cancelling thread.
//
// Thread safety: everything here may be used from any thread at the same time; cancel functions
// are idempotent.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"

namespace movra::core {

template <class T>
class Chan;

// Cancels the context it came with (ErrCanceled()); later calls do nothing.
using CancelFunc = std::function<void()>;
// Unregisters an AfterFunc hook. True when this call stopped it before it started: the hook has
// not run and now never will. False when the hook already started (or was already stopped).
using StopFunc = std::function<bool()>;

// A key for WithValue/Value. Keys compare by identity: define each key once, with static
// storage duration, e.g. `inline const ContextKey<std::string> kRequestId{"request id"};`.
template <class T>
class ContextKey {
 public:
  explicit ContextKey(std::string name = {}) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

namespace detail {
class CancelNode;
struct ContextAccess;
struct ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace detail

class Context {
 public:
  // The same as Background().
  Context() = default;
  // The root: never cancelled, no deadline, no values.
  static Context Background() { return Context(); }

  // nullopt while live; ErrCanceled() or ErrDeadlineExceeded() once done.
  std::optional<Error> Err() const;
  // The time at which the context is cancelled by itself, if any (the earliest along the tree).
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Closed when the context is done; the nil channel when it can never be cancelled.
  Chan<std::monostate> Done() const;
  // Blocks until the context is done (forever for a context that cannot be cancelled).
  void Wait() const;
  // Blocks until the context is done or timeout passes; true when done.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // False for Background() and WithoutCancel() contexts (and values derived from them only).
  bool CanBeCancelled() const { return cancel_ != nullptr; }

  // The value stored under key by the nearest WithValue, or nullptr. The pointer stays valid
  // while this Context (or one derived from it) lives.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->next.get())
      if (n->key == &key) return std::any_cast<T>(&n->value);
    return nullptr;
  }

 private:
  friend struct detail::ContextAccess;
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);

  std::shared_ptr<const detail::ValueNode> values_;
  std::shared_ptr<detail::CancelNode> cancel_;
};

// A child cancelled by the returned function or by its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child also cancelled (ErrDeadlineExceeded()) at deadline. When the parent's deadline is
// earlier, the child keeps the parent's. A deadline already past gives a context that is done.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::steady_clock::duration timeout);
// A copy that keeps parent's values but has no deadline and is never cancelled.
Context WithoutCancel(const Context& parent);
// A child carrying value under key; cancellation and deadline are the parent's.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  Context child = parent;
  child.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{&key, std::any(std::move(value)), parent.values_});
  return child;
}

// Runs f once on Executor::Shared() after ctx is done (at once if it already is). For a context
// that can never be cancelled f never runs.
StopFunc AfterFunc(const Context& ctx, std::function<void()> f);

// An AfterFunc that can be taken back with a barrier: while armed, the end of ctx runs act (for
// example a short deadline that wakes a blocked read or write). Once Disarm has returned act no
// longer runs, and one that had started has finished, so a deadline the caller sets afterwards
// stays. The destructor disarms.
class ArmedAfterFunc {
 public:
  ArmedAfterFunc(const Context& ctx, std::function<void()> act);
  ~ArmedAfterFunc() { Disarm(); }
  ArmedAfterFunc(const ArmedAfterFunc&) = delete;
  ArmedAfterFunc& operator=(const ArmedAfterFunc&) = delete;
  void Disarm();

 private:
  struct State;
  std::shared_ptr<State> state_;
  StopFunc stop_;
};

namespace detail {
// Children and AfterFunc hooks still registered with ctx's cancellation (diagnostics, tests).
size_t RegisteredWithForTest(const Context& ctx);
}  // namespace detail

}  // namespace movra::core

// Done() returns a Chan; make it complete for every user of this header.
#include "core/chan.h"
