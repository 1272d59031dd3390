/*
 * Runs WaitGroup and Once on real threads, with short sleeps that keep the work open long enough
 * for an early return to show.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace movra::core {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  constexpr int kTasks = 8;
  // The full count goes in before any thread starts; otherwise Wait could find zero while tasks
  // are still to come.
  wg.Add(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i)
    threads.emplace_back([&] {
      std::this_thread::sleep_for(1ms);
      ++finished;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(finished, kTasks);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wg.WaitFor(0s)) << "zero count: no wait";
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(2ms));
  wg.Done();
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  // This style runs the death test in a freshly executed process instead of a bare fork, which
  // matters where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative counter");
}

TEST(OnceTest, RunsOnceAndLaterCallersWaitForIt) {
  for (int round = 0; round < 20; ++round) {
    Once once;
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    std::atomic<int> early_returns{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] {
        once.Do([&] {
          ++calls;
          std::this_thread::sleep_for(1ms);
          finished = true;
        });
        // The function sets finished as its last step, so reading false here means Do returned too
        // soon.
        if (!finished) ++early_returns;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(early_returns, 0) << "a caller returned before the first call finished";
    EXPECT_TRUE(once.Done());
  }
}

}  // namespace
}  // namespace movra::core
