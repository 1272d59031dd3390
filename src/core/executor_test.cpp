/*
 * Runs an Executor under load and through destruction, checking by atomic counters that its worker
 * limit holds and no work is lost.
 */
#include "core/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/sync.h"

namespace movra::core {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorTest, RunsEverythingWithBoundedWorkers) {
  constexpr int kTasks = 200;
  std::atomic<int> running{0}, peak{0}, done{0};
  WaitGroup wg;
  wg.Add(kTasks);
  Executor ex(3);
  for (int i = 0; i < kTasks; ++i)
    ex.Post([&] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20us);
      --running;
      ++done;
      wg.Done();
    });
  ASSERT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(done, kTasks);
  EXPECT_LE(peak, 3);
}

TEST(ExecutorTest, DestructorRunsQueuedWorkIncludingWorkPostedByWork) {
  std::atomic<int> done{0};
  {
    Executor ex(1);
    for (int i = 0; i < 10; ++i)
      ex.Post([&] {
        ++done;
        // Ten outer callbacks each post one more, hence 20.
        ex.Post([&] { ++done; });
      });
  }
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace movra::core
