/*
 * Checks Chan with real threads and with its non-blocking calls: order, capacity, closing,
 * cancellation through a Context, nil channels and copied handles. The parameterized suite runs
 * the same bodies at several capacities, so its expectations must hold with and without a buffer;
 * the plain tests each pin down one behaviour. Worker threads capture the channel and other locals
 * by reference, so their joins must stay ahead of the end of those scopes.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "core/context.h"

namespace movra::core {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to two seconds; for states that another thread reaches without a signal.
template <class F>
bool Eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 2s;
  // Polls before looking at the clock, so cond runs at least once, and it is not called again
  // after returning true. Callers rely on that when cond has side effects, such as taking a value.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

class ChanCapacityTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ChanCapacityTest, DeliversEveryValueInOrder) {
  Chan<int> ch(GetParam());
  constexpr int kCount = 500;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(ch.Recv(), i);
  // With capacity 64, values may still be buffered when Close runs. All 500 must arrive first, and
  // only the 501st Recv reports the end.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  sender.join();
}

TEST_P(ChanCapacityTest, TrySendFillsExactlyTheBuffer) {
  Chan<int> ch(GetParam());
  // At capacity 3 the values 0, 1 and 2 fit and -1 is refused. At capacity 0 both loops are empty
  // and the first TrySend already fails, because no receiver waits.
  for (size_t i = 0; i < GetParam(); ++i) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
  EXPECT_FALSE(ch.TrySend(-1)) << "full: the value is dropped";
  EXPECT_EQ(ch.Len(), GetParam());
  for (size_t i = 0; i < GetParam(); ++i) EXPECT_EQ(ch.TryRecv(), static_cast<int>(i));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST_P(ChanCapacityTest, ManySendersAndReceiversLoseNothing) {
  Chan<int> ch(GetParam());
  constexpr int kSenders = 4, kReceivers = 3, kEach = 1000;
  std::atomic<long> sum{0};
  // Counted apart from the sum because losing the value 0 would leave the sum unchanged.
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      // Sender s covers s * 1000 to s * 1000 + 999, so together the four send 0 to 3999 once each.
      for (int i = 0; i < kEach; ++i) ch.Send(s * kEach + i);
    });
  for (int r = 0; r < kReceivers; ++r)
    threads.emplace_back([&] {
      // Tests whether a value is present, not the value itself, so receiving 0 does not end the
      // loop.
      while (auto v = ch.Recv()) {
        sum += *v;
        ++got;
      }
    });
  for (int s = 0; s < kSenders; ++s) threads[s].join();
  // Closing must wait for the senders, since a Send on a closed channel fails and its value would
  // be missing. Close is also what ends the receivers' loops, so it must precede their join.
  ch.Close();
  for (size_t i = kSenders; i < threads.size(); ++i) threads[i].join();
  const long n = kSenders * kEach;
  EXPECT_EQ(got.load(), n);
  // For n = 4000 this is 4000 * 3999 / 2 = 7998000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChanCapacityTest, ::testing::Values(0, 1, 3, 64));

TEST(ChanTest, CapacityZeroIsAHandOver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waiting";
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    returned = true;
  });
  std::optional<int> v;
  ASSERT_TRUE(Eventually([&] {
    // Checked before TryRecv in each poll, while the value is certainly still untaken. After the
    // successful poll the lambda must not run again, since returned may then be true.
    EXPECT_FALSE(returned.load()) << "Send finished before anyone took the value";
    v = ch.TryRecv();  // succeeds only once the sender waits
    return v.has_value();
  }));
  EXPECT_EQ(v, 7);
  // The sender sets returned some time after TryRecv takes the value, so the flag can be checked
  // only after the join.
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, CapacityZeroReceiverWaitingTakesTrySend) {
  Chan<int> ch(0);
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 9); });
  // TrySend fails until the receiver is blocked in Recv, so polling covers the thread's start-up.
  // Polling stops at the first success, so 9 is handed over once.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(9); }));
  receiver.join();
}

TEST(ChanTest, CloseSemantics) {
  struct Case {
    const char* name;
    size_t capacity;
    int buffered;
  };
  for (const Case& c : {Case{"unbuffered", 0, 0}, Case{"empty buffer", 4, 0},
                        Case{"partly full", 4, 2}, Case{"full", 4, 4}}) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.capacity);
    for (int i = 0; i < c.buffered; ++i) ASSERT_TRUE(ch.TrySend(i));
    EXPECT_TRUE(ch.Close());
    EXPECT_FALSE(ch.Close()) << "second close reports it did nothing";
    EXPECT_TRUE(ch.Closed());
    EXPECT_FALSE(ch.Send(100));
    EXPECT_FALSE(ch.TrySend(100));
    // Background() is never cancelled, so the error here can come only from the closed channel.
    auto sent = ch.Send(Context::Background(), 100);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(ErrChanClosed()));
    for (int i = 0; i < c.buffered; ++i) EXPECT_EQ(ch.Recv(), i) << "buffer drains first";
    EXPECT_EQ(ch.Recv(), std::nullopt);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    auto r = ch.Recv(Context::Background());
    // Two layers: the outer result fails when the context ends, while a closed and drained channel
    // is a success holding nullopt.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
  }
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Chan<int> empty(0);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  // Three senders block on the full buffer and three receivers on the empty channel, which gives
  // the six wake-ups counted below.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_FALSE(full.Send(1));
      ++woken;
    });
    threads.emplace_back([&] {
      EXPECT_EQ(empty.Recv(), std::nullopt);
      ++woken;
    });
  }
  std::this_thread::sleep_for(5ms);  // let them block (a late one sees "closed" at once anyway)
  full.Close();
  empty.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 6);
  EXPECT_EQ(full.Recv(), 0) << "the value buffered before Close is still delivered";
}

TEST(ChanTest, MoveOnlyValues) {
  // Capacity 0 moves the pointer straight from sender to receiver; with 2 both pointers can pass
  // through the buffer.
  for (size_t capacity : {0, 2}) {
    Chan<std::unique_ptr<int>> ch(capacity);
    std::thread sender([&] {
      EXPECT_TRUE(ch.Send(std::make_unique<int>(1)));
      EXPECT_TRUE(ch.Send(std::make_unique<int>(2)));
      ch.Close();
    });
    auto a = ch.Recv();
    auto b = ch.Recv();
    // a tells that a value arrived, *a that the pointer inside is not null, as it would be if
    // ownership had been lost on the way.
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(**a, 1);
    EXPECT_EQ(**b, 2);
    EXPECT_EQ(ch.Recv(), std::nullopt);
    sender.join();
  }
}

TEST(ChanTest, ContextEndsABlockedOperation) {
  struct Case {
    const char* name;
    bool send;
    bool cancel_first;
  };
  for (const Case& c : {Case{"recv, cancelled while blocked", false, false},
                        Case{"recv, already cancelled", false, true},
                        Case{"send, cancelled while blocked", true, false},
                        Case{"send, already cancelled", true, true}}) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancel_first) cancel();
    std::thread canceller([&, cancel = cancel] {
      // Gives the main thread time to block. If it is late, it finds the context already cancelled
      // and gets the same error, so the result does not depend on timing.
      std::this_thread::sleep_for(2ms);
      cancel();
    });
    std::optional<Error> err;
    if (c.send) {
      auto s = ch.Send(ctx, 1);
      if (!s) err = s.error();
    } else {
      auto r = ch.Recv(ctx);
      if (!r) err = r.error();
    }
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrCanceled()));
    // Without a buffer, TrySend succeeds only if a receiver is waiting, so a cancelled Recv that
    // stayed registered would show up here.
    EXPECT_FALSE(ch.TrySend(1)) << "no waiter left behind";
  }
}

TEST(ChanTest, RecvWithTimeout) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  cancel();

  auto [live, stop] = WithTimeout(Context::Background(), 10s);
  ASSERT_TRUE(ch.TrySend(3));
  auto v = ch.Recv(live);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 3);
  // Cancelling removes the 10 s timer entry, which otherwise keeps the context's node alive until
  // it fires.
  stop();
}

TEST(ChanTest, NilChannel) {
  Chan<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_EQ(nil.TryRecv(), std::nullopt);
  EXPECT_FALSE(nil.Close());
  EXPECT_EQ(nil.Cap(), 0u);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2ms);
  // Only the 2 ms deadline can end this call.
  auto r = nil.Recv(ctx);
  ASSERT_FALSE(r) << "a nil channel never delivers";
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  cancel();
}

TEST(ChanTest, CopiesShareTheChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  ASSERT_TRUE(a.TrySend(5));
  EXPECT_EQ(b.TryRecv(), 5);
  // Equality means the same underlying channel; an equal capacity is not enough.
  EXPECT_FALSE(a == Chan<int>(1));
}

}  // namespace
}  // namespace movra::core
