/*
 * Exercises Select by building one from a few cases, letting buffered values, a timer or another
 * thread make a case ready, and checking the index Run returns and what the handler saw. Indexes
 * follow the order in which cases were added, so a Default added second is expected as 1. Handlers
 * run on the thread that calls Run, before it returns, so tests with one selecting thread keep
 * results in plain variables, while those with several use atomics. The short sleeps before an
 * action only make it likely that the select is already blocked; the expected results hold either
 * way.
 */
#include "core/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace movra::core {
namespace {

using namespace std::chrono_literals;

// Every ready case must be chosen about equally often. With 6000 runs the expected count per case
// is at least 1200; the bounds are more than 8 standard deviations wide.
TEST(SelectTest, ReadyCasesAreChosenFairly) {
  for (int ready : {2, 3, 5}) {
    SCOPED_TRACE(ready);
    constexpr int kRuns = 6000;
    std::vector<Chan<int>> chans;
    for (int i = 0; i < ready; ++i) chans.emplace_back(1);
    std::vector<int> hits(ready, 0);
    Select sel;
    for (int i = 0; i < ready; ++i) sel.Recv(chans[i], [&hits, i] { ++hits[i]; });
    for (int run = 0; run < kRuns; ++run) {
      // A channel that still holds its value is full, so TrySend leaves it alone; thus all
      // channels are ready before each run.
      for (auto& ch : chans) ch.TrySend(run);  // refill whichever was taken
      sel.Run();
    }
    const double expected = double(kRuns) / ready;
    for (int i = 0; i < ready; ++i) {
      // With five ready cases the expected count is 1200, so 961 to 1439 hits pass.
      EXPECT_GT(hits[i], expected * 0.8) << "case " << i;
      EXPECT_LT(hits[i], expected * 1.2) << "case " << i;
    }
  }
}

TEST(SelectTest, SwitchedOffCasesNeverFire) {
  Chan<int> ready(1), nil;
  ASSERT_TRUE(ready.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Timer fired(0ns);
  ASSERT_TRUE(fired.C().Recv());  // consume, then make it ready again below
  fired.Reset(0ns);
  struct Case {
    const char* name;
    std::function<void(Select&)> add;  // adds one case that is ready but switched off
  };
  // The channel in the "send with If(false)" case is a temporary that is gone before Run; the
  // select's own shared reference keeps it alive.
  std::vector<Case> cases = {
      {"recv with If(false)", [&](Select& s) { s.Recv(ready).If(false); }},
      {"recv on nil", [&](Select& s) { s.Recv(nil); }},
      {"send on nil", [&](Select& s) { s.Send(nil, 1); }},
      {"send with If(false)", [&](Select& s) { s.Send(Chan<int>(4), 1).If(false); }},
      {"done with If(false)", [&](Select& s) { s.Done(ctx).If(false); }},
      {"done on background", [&](Select& s) { s.Done(Context::Background()); }},
      {"timer with If(false)", [&](Select& s) { s.Timer(fired).If(false); }},
      {"after with If(false)", [&](Select& s) { s.After(0ns).If(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Select s;
    c.add(s);
    bool by_default = false;
    s.Default([&] { by_default = true; });
    // The switched-off case still occupies index 0, so Default is 1.
    EXPECT_EQ(s.Run(), 1);
    EXPECT_TRUE(by_default);
  }
  EXPECT_EQ(ready.Len(), 1u) << "the switched-off receive took nothing";
}

TEST(SelectTest, IfTrueKeepsTheCase) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(4));
  int got = 0;
  EXPECT_EQ(Select().Recv(ch, [&](std::optional<int> v) { got = *v; }).If(true).Default().Run(), 0);
  EXPECT_EQ(got, 4);
}

TEST(SelectTest, DefaultOnlyWhenNothingIsReady) {
  Chan<int> ch(1);
  EXPECT_EQ(Select().Recv(ch).Default().Run(), 1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(Select().Recv(ch).Default().Run(), 0);
}

TEST(SelectTest, SendCases) {
  Chan<int> room(1), full(1), closed(1);
  ASSERT_TRUE(full.TrySend(0));
  closed.Close();
  struct Case {
    const char* name;
    Chan<int> ch;
    int want_index;
    std::optional<bool> want_sent;  // what a bool handler sees; nullopt: not called
  };
  for (const Case& c : {Case{"room", room, 0, true}, Case{"full", full, 1, std::nullopt},
                        Case{"closed", closed, 0, false}}) {
    SCOPED_TRACE(c.name);
    std::optional<bool> sent;
    bool nullary_called = false;
    // A full channel cannot take the value, so Default wins and sent stays empty. A closed one
    // counts as ready: the send case fires at index 0 and reports false.
    EXPECT_EQ(Select().Send(c.ch, 5, [&](bool ok) { sent = ok; }).Default().Run(), c.want_index);
    EXPECT_EQ(sent, c.want_sent);
    if (c.want_index == 0) {
      // Copies of a Chan share one channel. For "room", the 5 sent above is taken out and 6 goes
      // in, which is what the final TryRecv on room finds.
      Chan<int> again = c.ch;
      again.TryRecv();  // make room again for the nullary form
      Select().Send(again, 6, [&] { nullary_called = true; }).Default().Run();
      EXPECT_EQ(nullary_called, *c.want_sent) << "nullary handler only on delivery";
    }
  }
  EXPECT_EQ(room.TryRecv(), 6);
}

TEST(SelectTest, BlocksUntilAnotherThreadActs) {
  struct Case {
    const char* name;
    std::function<void(Chan<int>&)> act;
    std::optional<int> want;
  };
  for (const Case& c : {Case{"send", [](Chan<int>& ch) { ch.Send(3); }, 3},
                        Case{"close", [](Chan<int>& ch) { ch.Close(); }, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Chan<int> idle(0), ch(0);
    std::thread actor([&] {
      std::this_thread::sleep_for(2ms);
      Chan<int> target = ch;
      c.act(target);
    });
    // Starts at a value that neither case wants, so a handler that never ran shows up as a
    // mismatch.
    std::optional<int> got = -1;
    int index = Select().Recv(idle).Recv(ch, [&](std::optional<int> v) { got = v; }).Run();
    actor.join();
    EXPECT_EQ(index, 1);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(idle.TrySend(0)) << "the idle case's waiter was removed";
  }
}

TEST(SelectTest, SendCaseHandsOverToAReceiver) {
  // A move-only element type makes the test fail to compile if the send path ever needs to copy
  // the value.
  Chan<std::unique_ptr<int>> ch(0);
  std::thread receiver([&] {
    auto v = ch.Recv();
    // Checks both layers: the optional is empty if the channel was closed, and the pointer inside
    // could be null.
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 11);
  });
  bool sent = false;
  EXPECT_EQ(Select().Send(ch, std::make_unique<int>(11), [&] { sent = true; }).Run(), 0);
  EXPECT_TRUE(sent);
  receiver.join();
}

TEST(SelectTest, TimeCases) {
  Chan<int> never(0), ready(1);
  ASSERT_TRUE(ready.TrySend(1));
  struct Case {
    const char* name;
    std::function<int()> run;
    int want;
  };
  const auto past = std::chrono::steady_clock::now() - 1s;
  // In the last case the passed deadline has index 0, so a result of 1 can only come from the
  // channel, which RunSelect polls before it looks at the clock.
  for (const Case& c : {
           Case{"after fires", [&] { return Select().Recv(never).After(1ms).Run(); }, 1},
           Case{"earliest of two", [&] { return Select().After(1h).After(1ms).Run(); }, 1},
           Case{"deadline passed", [&] { return Select().Recv(never).Deadline(past).Run(); }, 1},
           Case{"ready channel beats a passed deadline",
                [&] { return Select().Deadline(past).Recv(ready).Run(); }, 1},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

TEST(SelectTest, AfterWaitsAtLeastItsDuration) {
  // Taken before Run reads the clock for its deadline, so the measured time cannot fall short of
  // 5ms through the order of the two readings.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Select().Recv(Chan<int>(0)).After(5ms).Run(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(SelectTest, DoneWakesABlockedSelect) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  bool done = false;
  EXPECT_EQ(Select().Recv(Chan<int>(0)).Done(ctx, [&] { done = true; }).Run(), 1);
  EXPECT_TRUE(done);
  canceller.join();
}

TEST(SelectTest, TimerAndTickerCases) {
  Timer timer(1ms);
  std::optional<TimePoint> at;
  EXPECT_EQ(Select().Recv(Chan<int>(0)).Timer(timer, [&](TimePoint t) { at = t; }).Run(), 1);
  EXPECT_TRUE(at);

  Ticker ticker(1ms);
  int ticks = 0;
  Select sel;
  sel.Ticker(ticker, [&] { ++ticks; });
  // The same select is run again without being rebuilt; each Run blocks for one tick and calls the
  // handler once, giving 3.
  for (int i = 0; i < 3; ++i) sel.Run();
  EXPECT_EQ(ticks, 3);
}

// Two selects that each offer to send and to receive on one unbuffered channel must pair up.
TEST(SelectTest, SendAndRecvOnTheSameChannelPairUp) {
  for (int round = 0; round < 100; ++round) {
    Chan<int> ch(0);
    std::atomic<int> sends{0}, recvs{0};
    auto side = [&](int id) {
      // Both cases use one channel, so MultiLock must drop the duplicate mutex or the thread would
      // lock it twice. Whichever side locks first finds no partner and queues both cases; the
      // other side then completes one of them, and the claim on the shared WaitSync keeps the
      // second from firing too.
      Select().Send(ch, id, [&] { ++sends; }).Recv(ch, [&] { ++recvs; }).Run();
    };
    std::thread a(side, 1), b(side, 2);
    a.join();
    b.join();
    ASSERT_EQ(sends, 1);
    ASSERT_EQ(recvs, 1);
  }
}

// Values reach exactly one of several competing selects; none is lost or duplicated.
TEST(SelectTest, CompetingSelectsTakeEachValueOnce) {
  // One unbuffered and one buffered channel, so values travel both by direct handover and through
  // a buffer.
  Chan<int> a(0), b(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kEach = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> got{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i)
    consumers.emplace_back([&, ctx = ctx] {
      bool stop = false;
      Select sel;
      auto take = [&](std::optional<int> v) {
        // Dereferences without a check, so neither a nor b may be closed in this test; the
        // consumers are stopped through ctx instead.
        sum += *v;
        ++got;
      };
      sel.Recv(a, take).Recv(b, take).Done(ctx, [&] { stop = true; });
      while (!stop) sel.Run();
    });
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) a.Send(i);
  });
  std::thread pb([&] {
    // Sends 2000 to 3999 while the other producer sends 0 to 1999, so all values are distinct and
    // their sum is 4000 * 3999 / 2 = 7998000.
    for (int i = 0; i < kEach; ++i) b.Send(kEach + i);
  });
  pa.join();
  pb.join();
  // Joined producers do not prove that all values were consumed: b may still buffer two, and
  // handlers may be running. Cancelling now could let Done win over a waiting value, so wait for
  // the full count first, giving up after 20000 sleeps of 100us, about 2 seconds or more.
  auto drained = [&] { return got.load() == 2 * kEach; };
  for (int i = 0; i < 20000 && !drained(); ++i) std::this_thread::sleep_for(100us);
  cancel();
  for (auto& t : consumers) t.join();
  const long n = 2 * kEach;
  EXPECT_EQ(got.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(SelectTest, EnableSwitchesACaseBetweenRuns) {
  Chan<int> in(2);
  ASSERT_TRUE(in.TrySend(1));
  // Closing keeps the buffered 1, so the first run receives 1 and the second nullopt. The closed
  // channel then stays ready, and Default can win only while case 0 is switched off.
  in.Close();
  std::vector<std::optional<int>> got;
  Select sel;
  sel.Recv(in, [&](std::optional<int> v) { got.push_back(v); }).Default();
  EXPECT_EQ(sel.Run(), 0);
  EXPECT_EQ(sel.Run(), 0);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
  sel.Enable(0, false);  // closed: stop listening, as setting a channel to nil would
  EXPECT_EQ(sel.Run(), 1);
  sel.Enable(0, true);
  EXPECT_EQ(sel.Run(), 0);
}

TEST(SelectTest, ReuseSwitchesOffADeliveredSend) {
  // Room for four values, so the second run falls to Default because the send is spent and not
  // because the channel is full.
  Chan<int> out(4);
  Select sel;
  sel.Send(out, 1).Default();
  EXPECT_EQ(sel.Run(), 0);
  EXPECT_EQ(sel.Run(), 1) << "the value was already delivered";
  EXPECT_EQ(out.Len(), 1u);
}

}  // namespace
}  // namespace movra::core
