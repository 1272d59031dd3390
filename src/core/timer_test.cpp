/*
 * These tests run timers, tickers and After against the real steady clock and the shared service
 * thread. Time checks are lower bounds, taken from a clock reading made before the timer is armed,
 * so a slow machine can delay a tick without failing them. Where a case needs a fired but unread
 * tick, it first waits with TickPending, which leaves the tick in place. Quiet checks for absence,
 * and takes the tick if one does arrive.
 */
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/select.h"

namespace movra::core {
namespace {

using namespace std::chrono_literals;

// Waits until the timer has put its tick into the channel (without taking it).
bool TickPending(const Chan<TimePoint>& c) {
  // Gives up after 20000 sleeps of at least 100us, so a tick that never comes costs 2 seconds or
  // more and then yields false instead of hanging.
  for (int i = 0; i < 20000 && c.Len() == 0; ++i) std::this_thread::sleep_for(100us);
  return c.Len() == 1;
}

// True when nothing arrives on c within a short wait.
bool Quiet(const Chan<TimePoint>& c, Duration wait = 10ms) {
  // The result is the index of the case that won: Recv was added first (0) and After second (1),
  // so 1 means the wait ran out.
  return Select().Recv(c).After(wait).Run() == 1;
}

// Reads the kernel's count for this process, so it works only where /proc exists; -1 means no
// count was found.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key)
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  return -1;
}

TEST(TimerTest, FiresOnceAfterItsDuration) {
  auto start = std::chrono::steady_clock::now();
  Timer t(3ms);
  auto at = t.C().Recv();
  ASSERT_TRUE(at);
  EXPECT_GE(*at - start, 3ms);
  EXPECT_TRUE(Quiet(t.C())) << "a timer fires once";
  EXPECT_FALSE(t.Stop()) << "the tick was received";
}

TEST(TimerTest, StopAndReset) {
  enum State { kArmed, kFiredUnread, kReceived, kStopped };
  struct Case {
    const char* name;
    State state;
    bool want;  // what Stop / Reset return
  };
  for (bool reset : {false, true}) {
    for (const Case& c :
         {Case{"armed", kArmed, true}, Case{"fired, tick unread", kFiredUnread, true},
          Case{"tick received", kReceived, false}, Case{"already stopped", kStopped, false}}) {
      SCOPED_TRACE(std::string(reset ? "Reset: " : "Stop: ") + c.name);
      // One hour cannot elapse during the test, while 0ns fires at once; the three states other
      // than armed all start from a fired tick.
      Timer t(c.state == kArmed ? 1h : 0ns);
      if (c.state != kArmed) {
        ASSERT_TRUE(TickPending(t.C()));
      }
      if (c.state == kReceived) {
        ASSERT_TRUE(t.C().TryRecv());
      }
      if (c.state == kStopped) {
        // This first Stop discards the unread tick and so returns true, leaving nothing for the
        // call under test.
        ASSERT_TRUE(t.Stop());
      }
      if (reset) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(t.Reset(2ms), c.want);
        auto at = t.C().Recv();
        ASSERT_TRUE(at) << "the new arming fires";
        // A tick left from the 0ns arming would carry a time earlier than before, making the
        // difference negative.
        EXPECT_GE(*at - before, 2ms) << "no stale tick after Reset";
      } else {
        EXPECT_EQ(t.Stop(), c.want);
        EXPECT_TRUE(Quiet(t.C())) << "no stale tick after Stop";
      }
    }
  }
}

TEST(TimerTest, AfterFunc) {
  Chan<int> ran(1);
  Timer t = Timer::AfterFunc(1ms, [ran] { ran.TrySend(1); });
  EXPECT_TRUE(t.C().IsNil());
  EXPECT_TRUE(ran.Recv());
  EXPECT_FALSE(t.Stop()) << "already ran";

  Timer stopped = Timer::AfterFunc(1h, [ran] { ran.TrySend(2); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  Timer reset = Timer::AfterFunc(1h, [ran] { ran.TrySend(3); });
  EXPECT_TRUE(reset.Reset(1ms));
  // Getting 3 also shows that the stopped function, which would have sent 2, did not run.
  EXPECT_EQ(ran.Recv(), 3);
}

// The service holds an armed timer's function; once the destructor stopped it nothing does.
TEST(TimerTest, DestructorStopsAndReleases) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  {
    Timer t = Timer::AfterFunc(1h, [sentinel] {});
    Timer moved(1h);
    moved = Timer::AfterFunc(1h, [sentinel] {});  // the replaced timer is stopped too
  }
  // Drops the test's own reference, so the weak pointer expires only if both timers' closures have
  // been destroyed.
  sentinel.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(TimerTest, ManyTimersShareOneThread) {
  // The service thread may or may not be running already, depending on earlier tests, hence a
  // growth of 0 or 1.
  const int before = ThreadCount();
  std::vector<Timer> timers;
  for (int i = 0; i < 500; ++i) timers.emplace_back(std::chrono::microseconds(i * 10));
  EXPECT_LE(ThreadCount() - before, 1) << "at most the service thread itself";
  for (auto& t : timers) ASSERT_TRUE(t.C().Recv());
}

TEST(TickerTest, SlowReceiverSeesAtMostOnePendingTick) {
  Ticker ticker(1ms);
  std::this_thread::sleep_for(20ms);  // about 20 ticks are due; all but one must be dropped
  ASSERT_TRUE(TickPending(ticker.C()));
  EXPECT_EQ(ticker.C().Len(), 1u);
  auto first = ticker.C().TryRecv();
  ASSERT_TRUE(first);
  auto next = ticker.C().Recv();
  ASSERT_TRUE(next) << "ticking goes on";
  EXPECT_GT(*next, *first) << "a fresh tick, not a backlog";
}

TEST(TickerTest, KeepsItsPeriod) {
  auto start = std::chrono::steady_clock::now();
  Ticker ticker(2ms);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ticker.C().Recv());
  // The fifth tick is due no earlier than 5 x 2ms after start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

TEST(TickerTest, StopAndReset) {
  Ticker ticker(1ms);
  ASSERT_TRUE(TickPending(ticker.C()));
  ticker.Stop();
  EXPECT_EQ(ticker.C().Len(), 0u) << "Stop discards the unread tick";
  EXPECT_TRUE(Quiet(ticker.C()));
  ticker.Reset(1ms);
  EXPECT_TRUE(ticker.C().Recv());
  ticker.Reset(1h);
  EXPECT_TRUE(Quiet(ticker.C()));
  Ticker raised(0ns);  // raised to kMinTickerPeriod
  EXPECT_TRUE(raised.C().Recv());
}

TEST(AfterTest, ReceivesOnce) {
  auto start = std::chrono::steady_clock::now();
  Chan<TimePoint> c = After(2ms);
  auto at = c.Recv();
  ASSERT_TRUE(at);
  EXPECT_GE(*at - start, 2ms);
  EXPECT_TRUE(Quiet(c));
}

}  // namespace
}  // namespace movra::core
