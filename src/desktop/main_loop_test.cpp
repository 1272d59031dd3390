// The main-thread queue: order, waiting with a time limit, and the end of the loop releasing
// every waiter at once.
#include "desktop/main_loop.h"
#include "desktop/tray_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace movra::desktop {
namespace {

using namespace std::chrono_literals;

// A loop on a context of its own, run on a thread of the fixture's.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    loop_ = std::make_unique<MainLoop>(context_);
  }
  void TearDown() override {
    loop_->Quit();
    if (thread_.joinable()) thread_.join();
    loop_.reset();
    g_main_context_unref(context_);
  }
  void Start() {
    thread_ = std::thread([this] { loop_->Run(); });
    // Running once a posted function has run on it.
    ASSERT_TRUE(loop_->PostAndWait([] {}, 5s));
  }

  GMainContext* context_ = nullptr;
  std::unique_ptr<MainLoop> loop_;
  std::thread thread_;
};

TEST_F(MainLoopTest, PostedFunctionsRunInOrderOnTheLoopThread) {
  std::vector<int> seen;
  std::atomic<bool> on_loop{true};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(loop_->Post([&, i] {
      seen.push_back(i);
      if (!loop_->OnLoopThread()) on_loop = false;
    }));
  }
  Start();
  ASSERT_TRUE(loop_->PostAndWait([] {}, 5s));
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(loop_->OnLoopThread());
}

TEST_F(MainLoopTest, WaitRunsTheFunctionBeforeReturning) {
  Start();
  int value = 0;
  ASSERT_TRUE(loop_->PostAndWait([&] { value = 7; }, 5s));
  EXPECT_EQ(value, 7);
}

TEST_F(MainLoopTest, WaitGivesUpAtItsLimitWhileTheLoopIsBusy) {
  Start();
  std::atomic<bool> release{false};
  ASSERT_TRUE(loop_->Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  const auto start = std::chrono::steady_clock::now();
  auto st = loop_->PostAndWait([] {}, 100ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  release = true;
  // The busy function reads `release` until it sees it; it has ended once this has run.
  ASSERT_TRUE(loop_->PostAndWait([] {}, 5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kLoopTimeout);
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(MainLoopTest, AfterTheEndNothingIsQueuedAndWaitsFailAtOnce) {
  Start();
  loop_->Quit();
  thread_.join();
  EXPECT_TRUE(loop_->Ended());
  bool ran = false;
  EXPECT_FALSE(loop_->Post([&] { ran = true; }));
  const auto start = std::chrono::steady_clock::now();
  auto st = loop_->PostAndWait([&] { ran = true; }, 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kLoopEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(ran);
}

TEST_F(MainLoopTest, TheEndReleasesAWaiterWhoseFunctionIsStillQueued) {
  Start();
  std::atomic<bool> busy{true};
  ASSERT_TRUE(loop_->Post([&] {
    // The quit arrives while this function runs; what is queued behind it never runs.
    while (busy) std::this_thread::sleep_for(1ms);
  }));
  bool ran = false;
  std::thread waiter_thread;
  core::Status waited = core::Ok();
  std::atomic<bool> returned{false};
  waiter_thread = std::thread([&] {
    waited = loop_->PostAndWait([&] { ran = true; }, 10s);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  loop_->Quit();
  waiter_thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  busy = false;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), kLoopEnded);
  thread_.join();
  EXPECT_FALSE(ran);
}

TEST_F(MainLoopTest, QuitBeforeRunEndsRunAtOnce) {
  loop_->Quit();
  thread_ = std::thread([this] { loop_->Run(); });
  thread_.join();
  EXPECT_TRUE(loop_->Ended());
}

TEST_F(MainLoopTest, TheLoopCannotWaitForItself) {
  Start();
  core::Status inner = core::Ok();
  ASSERT_TRUE(loop_->PostAndWait([&] { inner = loop_->PostAndWait([] {}, 1s); }, 5s));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().Text(), kLoopSelfWait);
}

TEST_F(MainLoopTest, ManyThreadsPostingAtOnceLoseNothing) {
  Start();
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(loop_->Post([&] { ++count; }));
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(loop_->PostAndWait([] {}, 5s));
  EXPECT_EQ(count.load(), 2000);
}

// A burst of notifications while the main thread is busy: one refresh after it, and a later
// notification queues the next one.
TEST_F(MainLoopTest, TrayNotificationsWhileARefreshIsQueuedCauseOneRefresh) {
  Start();
  int refreshes = 0;
  TrayPump pump(*loop_, [&] { ++refreshes; });
  std::atomic<bool> release{false};
  ASSERT_TRUE(loop_->Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(pump.Notify());
    });
  }
  for (auto& n : notifiers) n.join();
  release = true;
  ASSERT_TRUE(loop_->PostAndWait([] {}, 5s));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(pump.Notify());
  ASSERT_TRUE(loop_->PostAndWait([] {}, 5s));
  EXPECT_EQ(refreshes, 2);
  loop_->Quit();
  thread_.join();
  EXPECT_FALSE(pump.Notify());
  EXPECT_FALSE(pump.Notify());
}

}  // namespace
}  // namespace movra::desktop
