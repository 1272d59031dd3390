/*
 * Checks the Context tree from outside: which contexts end, with which error, and what stays
 * registered afterwards. Cancelling a node records the error, closes its Done channel, posts its
 * hooks to the shared Executor and then cancels its children with the same error. The tests
 * observe this through Err, the waiting calls, Select and the registration count. Hooks run on
 * other threads, so a test that expects one must wait for its signal before checking or leaving
 * the scope it refers to.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/executor.h"
#include "core/select.h"
#include "core/sync.h"

namespace movra::core {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kNumber{"number"};

TEST(ContextTest, Background) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Done().IsNil());
  EXPECT_FALSE(bg.CanBeCancelled());
  // Background has no cancel node and its Done channel is nil, so only the timeout can end this
  // wait.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// A tree: root -> a -> {a1, a2}, root -> b. Cancelling one node ends exactly its subtree.
TEST(ContextTest, CancellationEndsExactlyTheSubtree) {
  for (const std::string target : {"root", "a", "a1", "b"}) {
    SCOPED_TRACE(target);
    std::map<std::string, std::pair<Context, CancelFunc>> n;
    n["root"] = WithCancel(Context::Background());
    n["a"] = WithCancel(n["root"].first);
    // WithValue copies the parent's cancel pointer and creates no node, so a1 registers directly
    // with a's node.
    n["a1"] = WithCancel(WithValue(n["a"].first, kNumber, 1));  // through a value context
    n["a2"] = WithCancel(n["a"].first);
    n["b"] = WithCancel(n["root"].first);
    const std::map<std::string, std::set<std::string>> subtree = {
        {"root", {"root", "a", "a1", "a2", "b"}},
        {"a", {"a", "a1", "a2"}},
        {"a1", {"a1"}},
        {"b", {"b"}}};
    // For target "a" this ends a, a1 and a2, while root and b must stay live.
    n[target].second();
    for (auto& [name, node] : n) {
      bool want = subtree.at(target).contains(name);
      auto err = node.first.Err();
      EXPECT_EQ(err.has_value(), want) << name;
      if (want) {
        EXPECT_TRUE(err->Is(ErrCanceled())) << name;
        // A zero timeout still gives true, because WaitUntil looks at Err before it waits.
        EXPECT_TRUE(node.first.WaitFor(0s)) << name;
        // 0 is the index of the Done case, so the closed channel must win over Default.
        EXPECT_EQ(Select().Done(node.first).Default().Run(), 0) << name;
      }
    }
    for (auto& [name, node] : n) node.second();
  }
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  cancel();  // idempotent
  // The parent already holds an error, so the new node is cancelled with it and never enters the
  // parent's child map.
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  cancel_child();
}

TEST(ContextTest, CancelledChildrenDropOutOfTheirParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    // The hour keeps the timer from firing during the test, so only cancel_child can end the
    // child.
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    // Registers with the child, not the parent, and leaves the child's map when the child is
    // cancelled.
    auto stop = AfterFunc(child, [] {});
    cancel_child();
  }
  // The count covers children and hooks; children that stayed behind would make it 1000.
  EXPECT_EQ(detail::RegisteredWithForTest(parent), 0u);
  {
    auto [child, cancel_child] = WithCancel(parent);
    EXPECT_EQ(detail::RegisteredWithForTest(parent), 1u) << "live until cancelled";
    cancel_child();
  }
  auto stop = AfterFunc(parent, [] {});
  EXPECT_TRUE(stop());
  EXPECT_EQ(detail::RegisteredWithForTest(parent), 0u) << "a stopped hook is removed";
  cancel();
}

TEST(ContextTest, Deadlines) {
  // One shared time point lets the deadlines below be compared exactly.
  const auto now = std::chrono::steady_clock::now();
  auto [outer, cancel_outer] = WithDeadline(Context::Background(), now + 1h);
  // Asks for 2 h but inherits 1 h from outer, so this node schedules no timer of its own and ends
  // through its parent.
  auto [later, cancel_later] = WithDeadline(outer, now + 2h);
  auto [sooner, cancel_sooner] = WithDeadline(outer, now + 1min);
  auto [plain, cancel_plain] = WithCancel(sooner);
  EXPECT_EQ(outer.Deadline(), now + 1h);
  EXPECT_EQ(later.Deadline(), now + 1h) << "a child never outlives the parent's deadline";
  EXPECT_EQ(sooner.Deadline(), now + 1min);
  EXPECT_EQ(plain.Deadline(), now + 1min);
  EXPECT_EQ(WithValue(plain, kNumber, 2).Deadline(), now + 1min);
  EXPECT_FALSE(WithoutCancel(plain).Deadline());

  // A deadline that is not in the future cancels the node inside WithDeadline, without a timer, so
  // Err is set on return.
  auto [past, cancel_past] = WithDeadline(Context::Background(), now - 1s);
  ASSERT_TRUE(past.Err()) << "a passed deadline is done at once";
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded()));

  // Drops the timers that are still pending. The order is free, because cancelling a finished node
  // does nothing.
  for (auto* c : {&cancel_outer, &cancel_later, &cancel_sooner, &cancel_plain, &cancel_past})
    (*c)();
}

TEST(ContextTest, TimeoutFiresAndPropagates) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // Only ctx has a timer; the child ends when ctx passes its error down. A node stores its own
  // error before it cancels its children, so ctx.Err() is certainly set once this returns.
  child.Wait();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(*ctx.Err()));
  cancel();  // later cancels keep the first error
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  cancel_child();
}

TEST(ContextTest, WaitIsWokenFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([ctx = ctx] { ctx.Wait(); });
  // Lets the waiter block first. If cancel comes earlier, Wait finds the context done and returns,
  // so the test passes either way.
  std::this_thread::sleep_for(1ms);
  cancel();
  waiter.join();
  EXPECT_FALSE(WithCancel(Context::Background()).first.WaitFor(1ms));
}

TEST(ContextTest, Values) {
  Context base = WithValue(Context::Background(), kName, std::string("outer"));
  // The chain runs from kName "inner" through kNumber 7 to kName "outer", and lookup stops at the
  // first match. Adding a value only puts a node in front, which is why base is unchanged.
  Context inner = WithValue(WithValue(base, kNumber, 7), kName, std::string("inner"));
  auto [cancellable, cancel] = WithCancel(inner);
  ASSERT_NE(cancellable.Value(kName), nullptr);
  EXPECT_EQ(*cancellable.Value(kName), "inner") << "the nearest value wins";
  EXPECT_EQ(*base.Value(kName), "outer");
  EXPECT_EQ(*cancellable.Value(kNumber), 7);
  EXPECT_EQ(base.Value(kNumber), nullptr);
  const ContextKey<int> other{"number"};
  EXPECT_EQ(cancellable.Value(other), nullptr) << "keys compare by identity, not name";
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kNumber, 3), 1h);
  Context detached = WithoutCancel(parent);
  // The detached copy has no cancel node to register with, so this child starts a tree of its own.
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.CanBeCancelled());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_TRUE(detached.Done().IsNil());
  EXPECT_FALSE(child.Err()) << "children of the detached copy are not cancelled either";
  EXPECT_EQ(*detached.Value(kNumber), 3);
  cancel_child();
}

// Each hook scenario: what stop() returns and whether the hook runs.
TEST(ContextTest, AfterFuncStop) {
  enum Order { kStopThenCancel, kCancelThenStop, kAlreadyCancelled, kNeverCancelled };
  struct Case {
    const char* name;
    Order order;
    bool want_stopped;
    bool want_run;
  };
  for (const Case& c : {Case{"stop before cancel", kStopThenCancel, true, false},
                        Case{"cancel before stop", kCancelThenStop, false, true},
                        Case{"context already cancelled", kAlreadyCancelled, false, true},
                        Case{"background", kNeverCancelled, true, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.order == kAlreadyCancelled) cancel();
    // The one slot keeps the signal when the hook runs before the test receives; with capacity 0,
    // TrySend would drop it.
    Chan<int> ran(1);
    Context target = c.order == kNeverCancelled ? Context::Background() : ctx;
    StopFunc stop = AfterFunc(target, [ran] { ran.TrySend(1); });
    bool stopped;
    if (c.order == kStopThenCancel) {
      stopped = stop();
      cancel();
    } else {
      // Does nothing new for kAlreadyCancelled. For kNeverCancelled it ends ctx, but the hook
      // belongs to Background and stays pending, so the later stop still succeeds.
      cancel();
      if (c.want_run) {
        EXPECT_TRUE(ran.Recv()) << "the hook ran";
      }
      stopped = stop();
    }
    EXPECT_EQ(stopped, c.want_stopped);
    EXPECT_FALSE(stop()) << "a second stop never claims to have stopped it";
    if (!c.want_run) {
      // 1 is the index of the After case: 5 ms passed without a signal from the hook.
      EXPECT_EQ(Select().Recv(ran).After(5ms).Run(), 1) << "the hook must not run";
    }
  }
}

// Cancel and stop race; exactly one of them wins: either stop reports true and the hook never
// runs, or stop reports false and the hook runs once.
TEST(ContextTest, AfterFuncStopRace) {
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    Chan<int> ran(1);
    StopFunc stop = AfterFunc(ctx, [&runs, ran] {
      // Counted before the signal is sent, so whoever receives from ran sees the new count.
      ++runs;
      ran.TrySend(1);
    });
    std::thread canceller(cancel);
    bool stopped = stop();
    canceller.join();
    if (!stopped) {
      // When stop loses, the hook may be queued but not yet run. Waiting makes the count final and
      // keeps runs alive while the hook refers to it; the timeout keeps a lost hook from hanging
      // the test.
      ASSERT_TRUE(ran.Recv(WithTimeout(Context::Background(), 5s).first));
    }
    ASSERT_EQ(runs.load(), stopped ? 0 : 1) << "round " << round;
  }
}

TEST(ContextTest, HooksRunOnTheSharedExecutorNotTheCanceller) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kHooks = 64;
  std::mutex mu;
  std::set<std::thread::id> threads;
  WaitGroup wg;
  // The full count is added before any hook exists, so the group cannot reach zero early.
  wg.Add(kHooks);
  std::vector<StopFunc> stops;
  for (int i = 0; i < kHooks; ++i)
    stops.push_back(AfterFunc(ctx, [&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Comes after the insert, so once the wait succeeds all 64 hooks have recorded their thread.
      wg.Done();
    }));
  cancel();
  ASSERT_TRUE(wg.WaitFor(5s));
  std::lock_guard lock(mu);
  // This thread called cancel, so finding its id would mean that a hook ran inside the cancelling
  // call.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // An upper bound only, since one worker may run many of the hooks.
  EXPECT_LE(threads.size(), Executor::kSharedThreads);
}

}  // namespace
}  // namespace movra::core
