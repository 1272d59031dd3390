// The page bridge without a window: what the page can reach, how arguments are checked, how a
// call ends (result, host error text, cancellation) and that a closed bridge runs nothing.
#include "desktop/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "workspace/page.h"

namespace movra::desktop {
namespace {

using namespace std::chrono_literals;

// Collects one answer.
struct Answer {
  std::promise<core::Result<core::Json>> promise;
  Bridge::AnswerFunc Func() {
    return [this](core::Result<core::Json> a) { promise.set_value(std::move(a)); };
  }
  core::Result<core::Json> Get() {
    auto f = promise.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return core::Fail("no answer");
    return f.get();
  }
};

std::string CallText(int id, std::string_view method, const core::Json& args) {
  core::Json m = {{"type", "call"}, {"id", id}, {"method", method}, {"args", args}};
  return core::DumpJson(m);
}

std::string Service(std::string_view name) {
  return std::string(kServicePrefix) + "." + std::string(name);
}

core::Result<core::Json> Ask(Bridge& bridge, const std::string& message) {
  Answer a;
  bridge.Handle(message, a.Func());
  return a.Get();
}

TEST(BridgeTest, OnlyTheAllowListIsReachable) {
  Bridge bridge;
  auto ok = [](const core::Context&, const core::Json&) -> core::Result<core::Json> {
    return core::Json("ok");
  };
  ASSERT_TRUE(bridge.Bind("GetSettings", ok));
  // The service's internals have no name on the list and cannot be bound.
  for (std::string_view internal : {"Run", "Shutdown", "SubscribeTrayActivity", "SetEmit"}) {
    EXPECT_FALSE(bridge.Bind(internal, ok)) << internal;
  }
  struct Case {
    std::string method;
    std::string want;  // "ok" or the error text
  } cases[] = {
      {Service("GetSettings"), "ok"},
      {Service("Run"), std::string(kUnknownMethod)},
      {Service("Shutdown"), std::string(kUnknownMethod)},
      {Service("getSettings"), std::string(kUnknownMethod)},  // names are exact
      {"GetSettings", std::string(kUnknownMethod)},           // the service's name is needed
      {"other.Service.GetSettings", std::string(kUnknownMethod)},
      {std::string(kServicePrefix) + "GetSettings", std::string(kUnknownMethod)},
      {"shell:evaluate", std::string(kUnknownMethod)},
      {Service("GetAppState"), std::string(kNotAvailable)},  // allowed, not bound in this bridge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto a = Ask(bridge, CallText(1, c.method, core::Json::array()));
    if (c.want == "ok") {
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(*a, "ok");
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.want);
    }
  }
}

TEST(BridgeTest, ArgumentsAreCheckedBeforeTheMethodRuns) {
  Bridge bridge;
  int runs = 0;
  auto count = [&](const core::Context&, const core::Json&) -> core::Result<core::Json> {
    ++runs;
    return core::Json();
  };
  for (auto name : {"SetRemoteOnlyOnline", "GetRemoteShareStatuses", "SaveSettings"}) {
    ASSERT_TRUE(bridge.Bind(name, count));
  }
  struct Case {
    std::string method;
    core::Json args;
    bool ok;
  } cases[] = {
      {"SetRemoteOnlyOnline", core::Json::array({"acc", true}), true},
      {"SetRemoteOnlyOnline", core::Json::array({"acc", "true"}), false},
      {"SetRemoteOnlyOnline", core::Json::array({"acc"}), false},
      {"SetRemoteOnlyOnline", core::Json::array({"acc", true, 1}), false},
      {"SetRemoteOnlyOnline", core::Json::object(), false},
      {"GetRemoteShareStatuses", core::Json::array({core::Json::array({"123456789"})}), true},
      {"GetRemoteShareStatuses", core::Json::array({core::Json::array({1})}), false},
      {"GetRemoteShareStatuses", core::Json::array({"123456789"}), false},
      {"SaveSettings", core::Json::array({core::Json::object({{"theme", "dark"}})}), true},
      {"SaveSettings", core::Json::array({nullptr}), false},
      {"SaveSettings", core::Json::array({core::Json::array()}), false},
  };
  int want_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + core::DumpJson(c.args));
    auto a = Ask(bridge, CallText(3, Service(c.method), c.args));
    EXPECT_EQ(static_cast<bool>(a), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(a.error().Text().starts_with(kBadArguments)) << a.error().Text();
    }
    if (c.ok) ++want_runs;
    EXPECT_EQ(runs, want_runs);
  }
}

TEST(BridgeTest, MalformedMessagesAreAnsweredAndDropped) {
  Bridge bridge;
  ASSERT_TRUE(bridge.Bind("GetSettings", [](const core::Context&, const core::Json&) {
    return core::Result<core::Json>(core::Json(1));
  }));
  for (std::string m :
       std::vector<std::string>{"", "not json", "[]", "{\"type\":7}", "{\"type\":\"other\"}",
                                std::string(200, '[') + std::string(200, ']')}) {
    SCOPED_TRACE(m.substr(0, 20));
    auto a = Ask(bridge, m);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_null());
  }
  // A call without a usable id is refused, not run.
  for (core::Json id :
       {core::Json(), core::Json(0), core::Json(-3), core::Json("7"), core::Json(1.5)}) {
    core::Json m = {{"type", "call"}, {"method", Service("GetSettings")}, {"args", {}}};
    if (!id.is_null()) m["id"] = id;
    auto a = Ask(bridge, core::DumpJson(m));
    ASSERT_FALSE(a) << core::DumpJson(m);
  }
}

TEST(BridgeTest, ErrorsReachThePageAsTheHostText) {
  Bridge bridge;
  ASSERT_TRUE(bridge.Bind("Login", [](const core::Context&, const core::Json&) {
    return core::Result<core::Json>(core::Fail("账号或密码错误"));
  }));
  auto a = Ask(bridge, CallText(9, Service("Login"), core::Json::array({core::Json::object()})));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "账号或密码错误");
}

// A method that runs until its context ends.
struct Blocking {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  Bridge::MethodFunc Func() {
    return [this](const core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
      {
        std::lock_guard lock(mu);
        started = true;
        cv.notify_all();
      }
      (void)ctx.Done().Recv();
      return core::Fail(ctx.Err()->Text());
    };
  }
  void WaitStarted() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  }
};

TEST(BridgeTest, TheCancelMessageEndsTheCallsContext) {
  Bridge bridge;
  Blocking blocking;
  ASSERT_TRUE(bridge.Bind("Connect", blocking.Func()));
  Answer call;
  bridge.Handle(CallText(5, Service("Connect"), core::Json::array({"123456789", ""})), call.Func());
  blocking.WaitStarted();
  // A cancel for another id, or for one that never ran, changes nothing.
  EXPECT_TRUE(Ask(bridge, R"({"type":"cancel","id":6})"));
  EXPECT_TRUE(Ask(bridge, R"({"type":"cancel","id":5})"));
  auto a = call.Get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), core::ErrCanceled().Text());
  // Ended: a second cancel is ignored.
  EXPECT_TRUE(Ask(bridge, R"({"type":"cancel","id":5})"));
}

TEST(BridgeTest, PageGoneCancelsItsCallsAndCloseRunsNothingMore) {
  Bridge bridge;
  Blocking blocking;
  ASSERT_TRUE(bridge.Bind("Connect", blocking.Func()));
  ASSERT_TRUE(Ask(bridge, R"({"type":"ready"})"));
  EXPECT_TRUE(bridge.PageReady());
  Answer call;
  bridge.Handle(CallText(1, Service("Connect"), core::Json::array({"1", ""})), call.Func());
  blocking.WaitStarted();
  bridge.PageGone();
  EXPECT_FALSE(bridge.PageReady());
  EXPECT_FALSE(call.Get());
  bridge.Close();
  auto after = Ask(bridge, CallText(2, Service("Connect"), core::Json::array({"1", ""})));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), kBridgeClosed);
}

// A call takes a worker that waits idle (a woken thread runs at once, where a new one may wait
// for the scheduler's tick on a busy machine), and a call that blocks never holds up the next:
// while one is in flight the next gets a worker of its own. Close ends every worker.
TEST(BridgeTest, CallsTakeAWaitingWorkerAndNeverWaitForOneAnother) {
  Bridge bridge;
  Blocking blocking;
  std::mutex mu;
  std::set<pid_t> threads;
  ASSERT_TRUE(bridge.Bind("Connect", blocking.Func()));
  ASSERT_TRUE(bridge.Bind("GetAppState", [&](const core::Context&, const core::Json&) {
    std::lock_guard lock(mu);
    threads.insert(::gettid());
    return core::Result<core::Json>(core::Json::object());
  }));
  const std::string state = CallText(1, Service("GetAppState"), core::Json::array());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Ask(bridge, state));
    // The worker is back waiting before the next call comes.
    std::this_thread::sleep_for(20ms);
  }
  // One worker serves them all; a worker that a loaded machine kept from going back to wait in
  // time may leave a call to a second one, but never each call to a thread of its own.
  EXPECT_LE(threads.size(), 2u) << "the calls ran on " << threads.size() << " threads";

  Answer blocked;
  bridge.Handle(CallText(2, Service("Connect"), core::Json::array({"1", ""})), blocked.Func());
  blocking.WaitStarted();
  EXPECT_TRUE(Ask(bridge, state)) << "a call waited for the one in flight";
  bridge.Close();
  EXPECT_FALSE(blocked.Get());
}

// The threads alive in this process.
size_t ProcessThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// A flood of calls that all block: the workers stop at the cap, the queue holds its share, the
// rest is refused as busy at once, and once the calls end every one has its answer and the bridge
// takes calls again.
TEST(BridgeTest, AFloodOfCallsStaysAtTheCapAndEveryCallIsAnswered) {
  Bridge bridge;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t running = 0, most = 0;
  std::vector<int> order;
  ASSERT_TRUE(bridge.Bind("Disconnect", [&](const core::Context&, const core::Json& args) {
    std::unique_lock lock(mu);
    order.push_back(std::stoi(args[0].get<std::string>()));
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    return core::Result<core::Json>(core::Json(true));
  }));
  const size_t threads_before = ProcessThreads();
  constexpr int kFlood = static_cast<int>(kMaxWorkers + kMaxQueuedCalls) + 40;
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 1; i <= kFlood; ++i) {
    answers.push_back(std::make_unique<Answer>());
    bridge.Handle(CallText(i, Service("Disconnect"), core::Json::array({std::to_string(i)})),
                  answers.back()->Func());
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == kMaxWorkers; }));
  }
  EXPECT_EQ(bridge.Workers(), kMaxWorkers);
  EXPECT_LE(ProcessThreads(), threads_before + kMaxWorkers);
  // The calls past the workers and the queue were answered busy at once.
  for (int i = static_cast<int>(kMaxWorkers + kMaxQueuedCalls) + 1; i <= kFlood; ++i) {
    auto a = answers[static_cast<size_t>(i - 1)]->Get();
    ASSERT_FALSE(a) << i;
    EXPECT_EQ(a.error().Text(), kBridgeBusy) << i;
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (size_t i = 0; i < kMaxWorkers + kMaxQueuedCalls; ++i) {
    auto a = answers[i]->Get();
    EXPECT_TRUE(a) << i + 1 << ": " << (a ? "" : a.error().Text());
  }
  EXPECT_EQ(most, kMaxWorkers);
  // Each accepted call ran once; the first ones took the workers.
  ASSERT_EQ(order.size(), kMaxWorkers + kMaxQueuedCalls);
  std::sort(order.begin(), order.begin() + kMaxWorkers);
  for (size_t i = 0; i < kMaxWorkers; ++i) EXPECT_EQ(order[i], static_cast<int>(i) + 1);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  EXPECT_TRUE(Ask(bridge, CallText(kFlood + 1, Service("Disconnect"), core::Json::array({"0"}))));
  EXPECT_LE(bridge.Workers(), kMaxWorkers);
}

// Every string of a message goes, however deep, and the rest of its shape stays.
TEST(BridgeTest, WipeJsonClearsEveryString) {
  core::Json j = {{"type", "call"},
                  {"id", 7},
                  {"args", {{{"email", "a@b.test"}, {"password", "583016"}}, "123456789", true}}};
  WipeJson(j);
  EXPECT_EQ(j,
            (core::Json{
                {"type", ""}, {"id", 7}, {"args", {{{"email", ""}, {"password", ""}}, "", true}}}));
}

// The list is the service's page methods and the window's, nothing more.
TEST(BridgeTest, TheListIsTheServicesPageMethodsAndTheWindows) {
  std::set<std::string_view> want;
  for (const auto& m : workspace::kPageMethods) want.insert(m.name);
  for (auto name :
       {kShellMinimise, kShellClose, kShellBeginDrag, kShellOpenURL, kShellSetClipboard}) {
    want.insert(name);
  }
  std::set<std::string_view> seen;
  for (const auto& m : AllowedMethods()) EXPECT_TRUE(seen.insert(m.name).second) << m.name;
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace movra::desktop
