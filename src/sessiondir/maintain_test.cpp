// The renewal task of Maintain, with short timings against the fake directory.
#include <gtest/gtest.h>

#include <thread>

#include "fakedir/fakedir.h"
#include "sessiondir/client.h"

namespace movra::sessiondir {
namespace {

using namespace std::chrono_literals;
using fakedir::FakeDirectory;
using fakedir::Op;
using fakedir::RecordedRequest;
using fakedir::Reply;
using Clock = std::chrono::steady_clock;

// Checks when a maintained session is renewed, when renewals end and what stop sends, by reading
// the requests a fake directory recorded. Apart from the interval table, which calls RenewInterval
// directly, tests get a live session from the fixture, hand Maintain a copy with a chosen expiry,
// wait for a number of requests and then call stop. Request totals include the create made in
// SetUp, hence sums such as 1 + 4. Timing checks are firm on the early side and loose on the late
// side, since a thread may wake late but must not renew early.
TEST(RenewIntervalTest, AThirdWithinBounds) {
  struct Case {
    std::chrono::system_clock::duration until_expiry;
    Duration want;
  };
  // With the default bounds of 1 s and 60 s: 2s / 3 is about 0.67 s and is raised to 1 s, 181s / 3
  // is just over 60 s and is cut to 60 s. An expiry already reached also gives the minimum, not a
  // zero or negative wait.
  const Case cases[] = {
      {2s, 1s},    {3s, 1s},    {6s, 2s}, {90s, 30s}, {10min, 60s},
      {180s, 60s}, {181s, 60s}, {0s, 1s}, {-5s, 1s},  {24h, 60s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenewInterval(c.until_expiry, Timings{}), c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.until_expiry).count() << " ms";
  }
}

// Short timings: the same rules, scaled down so the test takes a fraction of a second.
Timings Short() {
  Timings t;
  t.min_renew_interval = 20ms;
  t.max_renew_interval = 150ms;
  // Lies between the two interval bounds, so tests can pick an interval either shorter or longer
  // than the retry wait.
  t.renew_retry = 40ms;
  t.renew_timeout = 2s;
  t.delete_timeout = 300ms;
  return t;
}

// Holds one directory with one created session. Tests that loop over cases call SetUp again to get
// a fresh directory, so counts and scripted replies do not carry over.
class MaintainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = FakeDirectory::Start({.tls = false});
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_ = std::move(*dir);
    auto client = NewClient(dir_->BaseURL(), nullptr, Short());
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = *client;
    auto created = client_->Create(core::Context::Background(), "ethernet");
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    access_ = *created;
  }

  // Changes the expiry only in the returned copy; the directory's session and access_ keep theirs.
  Access ExpiringIn(std::chrono::milliseconds d) {
    Access a = access_;
    a.ExpiresAt = std::chrono::system_clock::now() + d;
    return a;
  }

  // The gaps between Maintain's start and each renewal, and between renewals.
  std::vector<Duration> RenewGaps(Clock::time_point start) {
    // Renewals 100 ms and 205 ms after start give the gaps 100 ms and 105 ms.
    std::vector<Duration> gaps;
    Clock::time_point last = start;
    for (const auto& r : dir_->RequestsOf(Op::kRenew)) {
      gaps.push_back(r.at - last);
      last = r.at;
    }
    return gaps;
  }

  // Waits until the directory has seen n requests in all.
  void WaitForRequests(size_t n) { ASSERT_TRUE(dir_->Server().WaitForRequests(n, 10s)); }

  // Declared before client_, so the fixture lets go of its client before the directory is
  // destroyed.
  std::unique_ptr<FakeDirectory> dir_;
  std::shared_ptr<Client> client_;
  Access access_;
};

std::string Ms(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

TEST_F(MaintainTest, RenewsAtTheIntervalFixedAtStart) {
  struct Case {
    std::chrono::milliseconds expires_in;
    Duration interval;  // a third of expires_in, within [20 ms, 150 ms]
  };
  // The thirds are 100 ms, 10 ms (raised to 20) and 1,200,000 ms (cut to 150).
  for (const Case c : {Case{300ms, 100ms}, Case{30ms, 20ms}, Case{3600000ms, 150ms}}) {
    SetUp();
    // A failed ASSERT returns only from SetUp, so without this check the loop would go on with a
    // client that may be null.
    if (HasFatalFailure()) return;
    // Taken before Maintain starts, so setup time can lengthen the first gap but never make it
    // look too short.
    const auto start = Clock::now();
    StopFunc stop = client_->Maintain(core::Context::Background(), ExpiringIn(c.expires_in));
    // The fake extends the session on every renewal; the interval must not follow it.
    WaitForRequests(1 + 4);  // the create, then four renewals
    stop();
    auto gaps = RenewGaps(start);
    ASSERT_GE(gaps.size(), 4u);
    for (Duration gap : gaps) {
      EXPECT_GE(gap, c.interval - 5ms) << Ms(gap) << " for " << Ms(c.interval);
      EXPECT_LT(gap, c.interval + 400ms) << Ms(gap) << " for " << Ms(c.interval);
    }
    // Counted right after stop returns, so this also requires that stop does not return before the
    // directory has the delete.
    EXPECT_EQ(dir_->Count(Op::kDelete), 1u);
  }
}

TEST_F(MaintainTest, FailedRenewalIsRetriedSooner) {
  struct Case {
    std::chrono::milliseconds expires_in;
    Duration retry;  // the shorter of the interval and renew_retry (40 ms)
  };
  // 450 ms gives an interval of 150 ms, so the 40 ms retry wins; 75 ms gives 25 ms, which is
  // shorter than the retry and is kept.
  for (const Case c : {Case{450ms, 40ms}, Case{75ms, 25ms}}) {
    SetUp();
    if (HasFatalFailure()) return;
    // Must follow SetUp, which replaces the directory that holds the script.
    dir_->Script(Op::kRenew, [](const RecordedRequest&) { return Reply{.status = 500}; });
    const auto start = Clock::now();
    StopFunc stop = client_->Maintain(core::Context::Background(), ExpiringIn(c.expires_in));
    WaitForRequests(1 + 4);
    stop();
    auto gaps = RenewGaps(start);
    ASSERT_GE(gaps.size(), 4u);
    // The first renewal waits the full interval; after a failure the next try comes sooner.
    const Duration interval = c.expires_in / 3;
    EXPECT_GE(gaps[0], interval - 5ms) << Ms(gaps[0]);
    for (size_t i = 1; i < gaps.size(); ++i) {
      EXPECT_GE(gaps[i], c.retry - 5ms) << Ms(gaps[i]);
      EXPECT_LT(gaps[i], c.retry + 400ms) << Ms(gaps[i]);
    }
    // Holds for the 450 ms case only; with 75 ms both waits are 25 ms and there is nothing to tell
    // apart.
    if (c.retry < interval) {
      EXPECT_LT(gaps[1], interval) << Ms(gaps[1]);
    }
  }
}

TEST_F(MaintainTest, GoneOrDeniedEndsRenewalsButStopStillDeletes) {
  for (int status : {404, 410, 401, 403}) {
    SetUp();
    if (HasFatalFailure()) return;
    dir_->Script(Op::kRenew, [status](const RecordedRequest&) { return Reply{.status = status}; });
    StopFunc stop = client_->Maintain(core::Context::Background(), ExpiringIn(60ms));  // 20 ms
    WaitForRequests(1 + 1);
    // Had renewals gone on every 20 ms, about seven more would arrive in this time.
    std::this_thread::sleep_for(150ms);  // several intervals
    EXPECT_EQ(dir_->Count(Op::kRenew), 1u) << status;
    stop();
    EXPECT_EQ(dir_->Count(Op::kDelete), 1u) << status;
  }
}

TEST_F(MaintainTest, StopSendsExactlyOneDelete) {
  StopFunc stop = client_->Maintain(core::Context::Background(), ExpiringIn(60ms));
  WaitForRequests(1 + 2);
  // Two calls race and a third comes after both have returned; together they may cause only one
  // delete.
  std::thread other([&] { stop(); });
  stop();
  other.join();
  stop();
  // The baseline is read after stop, and the following 100 ms would fit five more 20 ms intervals.
  const size_t renewals = dir_->Count(Op::kRenew);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dir_->Count(Op::kRenew), renewals) << "renewals went on after stop";
  auto deletes = dir_->RequestsOf(Op::kDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Header("Authorization"), "Bearer " + access_.OwnerKey);
  EXPECT_EQ(deletes[0].path, "/dir/v1/sessions/" + access_.SessionID);
  // The delete is the last request.
  EXPECT_EQ(dir_->Requests().back().method, "DELETE");
}

TEST_F(MaintainTest, EndedContextEndsRenewalsAndDeleteIgnoresIt) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  StopFunc stop = client_->Maintain(ctx, ExpiringIn(60ms));
  WaitForRequests(1 + 1);
  cancel();
  // Lets a renewal already under way at the cancel reach the directory before the baseline is
  // read.
  std::this_thread::sleep_for(20ms);
  const size_t renewals = dir_->Count(Op::kRenew);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dir_->Count(Op::kRenew), renewals);
  stop();
  EXPECT_EQ(dir_->Count(Op::kDelete), 1u);
}

TEST_F(MaintainTest, DeleteHasItsOwnTimeout) {
  // The reply delay is far longer than delete_timeout, so a stop that waited for the answer would
  // overrun the 3 s bound below.
  dir_->Script(Op::kDelete,
               [](const RecordedRequest&) { return Reply{.status = 204, .delay = 10s}; });
  // An hour gives the longest interval, 150 ms, so the immediate stop comes before the first
  // renewal is due.
  StopFunc stop = client_->Maintain(core::Context::Background(), ExpiringIn(1h));
  const auto start = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - start, 3s);  // delete_timeout is 300 ms
  EXPECT_EQ(dir_->Count(Op::kDelete), 1u);
}

}  // namespace
}  // namespace movra::sessiondir
