/*
 * Checks relay probing at two levels. Most of the tests drive internal::probeRelays with a sampler
 * of their own, so the arithmetic, round limits, worker count, pauses and cancellation are checked
 * without a network. The scripted sampler and the clock handed over with it belong together: the
 * sampler moves the clock that the probe code reads before and after each sample. The last test
 * runs ProbeRelays itself against loopback relays that answer well, wrongly or not at all.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "admitrelay/admitrelay.h"
#include "managedtransport/internal.h"
#include "managedtransport/managedtransport.h"

namespace movra::managedtransport {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

controlpb::RelayNode Node(std::string id, std::string endpoint, std::string probe = {},
                          std::string protocol = "tcp") {
  controlpb::RelayNode n;
  n.set_node_id(std::move(id));
  n.set_endpoint(std::move(endpoint));
  n.set_probe_endpoint(std::move(probe));
  n.set_protocol(std::move(protocol));
  return n;
}

// A scripted sampler on a clock of its own: each sample of an address takes the next scripted
// duration (a negative one is a loss) and moves the calling thread's clock by it.
class Script {
 public:
  // The map goes from address to durations in milliseconds. An address without an entry, or one
  // whose list has run out, answers in 1 ms.
  explicit Script(std::map<std::string, std::vector<double>> durations)
      : durations_(std::move(durations)) {}

  // The sampler keeps a pointer to this Script, which must outlive the probing. A temporary
  // Script({}) in the argument list does, since it lasts until the call has returned.
  internal::SampleFunc Sampler() {
    return [this](const core::Context&, const std::string& address) {
      // Workers sample different addresses at the same time but share both maps.
      std::lock_guard lock(mu_);
      calls_[address]++;
      auto& list = durations_[address];
      const double ms = list.empty() ? 1.0 : list.front();
      if (!list.empty()) list.erase(list.begin());
      // A loss moves the clock too, by its absolute value, yet that time must not show up in any
      // result.
      Clock() += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(std::abs(ms)));
      return ms >= 0;
    };
  }
  static internal::NowFunc Now() {
    return [] { return Clock(); };
  }
  int Calls(const std::string& address) {
    std::lock_guard lock(mu_);
    return calls_[address];
  }

 private:
  // One clock per thread: the probe reads it, samples and reads it again on the same thread, so
  // other workers cannot disturb the difference. Threads of a new round start from zero again,
  // which is harmless as only differences are used.
  static SteadyTime& Clock() {
    thread_local SteadyTime t{};
    return t;
  }
  std::mutex mu_;
  std::map<std::string, std::vector<double>> durations_;
  std::map<std::string, int> calls_;
};

// Drops the wait between rounds where the pause is not what is tested.
Timings NoPause() {
  Timings t;
  t.probe_pause = 0ms;
  return t;
}

TEST(ProbeArithmeticTest, MeanJitterAndLoss) {
  struct Case {
    const char* name;
    std::vector<double> samples;  // ms; negative: lost
    int rounds;
    bool reachable;
    double rtt, jitter, loss;
    uint32_t count;
  };
  // In the first case the jitter compares 11 with 14 across the loss: (4 + 3) / 2 = 3.5. A single
  // success leaves no gap and so no jitter, while its loss is 1 - 1/2.
  const std::vector<Case> cases = {
      {"three successes and a loss", {10, 14, -1, 11}, 4, true, 35.0 / 3, 3.5, 0.25, 4},
      {"single success", {12, -1}, 2, true, 12, 0, 0.5, 2},
      {"all lost", {-1, -1, -1}, 3, false, 0, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script({{"r.test:443", c.samples}});
    // A single relay limits the six allowed workers to one, so the samples are taken in the
    // scripted order.
    const std::vector<controlpb::RelayNode> nodes = {Node("n1", "r.test:443")};
    auto got = internal::probeRelays(core::Context::Background(), nodes, c.rounds, 6,
                                     script.Sampler(), NoPause(), Script::Now());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node_id(), "n1");
    EXPECT_EQ(got[0].protocol(), "tcp");
    EXPECT_EQ(got[0].reachable(), c.reachable);
    EXPECT_NEAR(got[0].rtt(), c.rtt, 1e-6);
    EXPECT_NEAR(got[0].jitter(), c.jitter, 1e-6);
    EXPECT_NEAR(got[0].packet_loss(), c.loss, 1e-9);
    EXPECT_EQ(got[0].samples(), c.count);
  }
}

TEST(ProbeRulesTest, RoundsNodesAndWorkers) {
  // Only the first two nodes qualify for measuring. The others fail on the protocol, its upper
  // case, the missing port and the space in the host.
  const std::vector<controlpb::RelayNode> nodes = {
      Node("tcp", "a.test:1"),
      Node("probe", "ignored.test:1", "b.test:2"),
      Node("udp", "c.test:3", {}, "udp"),
      Node("upper", "d.test:4", {}, "TCP"),
      Node("no port", "e.test"),
      Node("bad host", "f test:5"),
  };
  struct Case {
    const char* name;
    int rounds, workers;
    int want_samples;  // per measured node
  };
  for (const Case& c : {Case{"zero rounds give 10", 0, 6, 10}, Case{"25 rounds give 20", 25, 6, 20},
                        Case{"negative rounds give 10", -3, 2, 10},
                        Case{"zero workers take no samples", 3, 0, 0}}) {
    SCOPED_TRACE(c.name);
    Script script({});
    auto got = internal::probeRelays(core::Context::Background(), nodes, c.rounds, c.workers,
                                     script.Sampler(), NoPause(), Script::Now());
    ASSERT_EQ(got.size(), nodes.size());
    // Results keep the order of the nodes, skipped ones included, so callers may match them by
    // index.
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(got[i].node_id(), nodes[i].node_id());
    EXPECT_EQ(script.Calls("a.test:1"), c.want_samples);
    EXPECT_EQ(script.Calls("b.test:2"), c.want_samples);  // the probe address, not the endpoint
    EXPECT_EQ(script.Calls("ignored.test:1"), 0);
    EXPECT_EQ(got[0].samples(), static_cast<uint32_t>(c.want_samples));
    EXPECT_EQ(got[0].reachable(), c.want_samples > 0);
    // Skipped nodes still get a full entry, with their protocol as given and the loss of 1 they
    // started with.
    for (size_t i = 2; i < nodes.size(); ++i) {
      SCOPED_TRACE(nodes[i].node_id());
      EXPECT_FALSE(got[i].reachable());
      EXPECT_EQ(got[i].packet_loss(), 1);
      EXPECT_EQ(got[i].samples(), 0u);
      EXPECT_EQ(got[i].protocol(), nodes[i].protocol());
    }
    // One measurement time for all, measured or not.
    for (const auto& q : got) EXPECT_EQ(q.measured_at(), got[0].measured_at());
    // The bound tells milliseconds of wall-clock time from seconds, which would be a thousand
    // times smaller.
    EXPECT_GT(got[0].measured_at(), 1'600'000'000'000);
  }
  EXPECT_TRUE(
      internal::probeRelays(core::Context::Background(), {}, 10, 6, Script({}).Sampler(), NoPause())
          .empty());
}

// The expected peak is the smaller of relays and workers: 5 relays with 3 workers give 3, and 2
// relays with 6 workers give 2.
TEST(ProbeRulesTest, WorkersRunAtMostTheSmallerCountAtOnce) {
  struct Case {
    size_t relays;
    int workers;
    int want_peak;
  };
  for (const Case& c : {Case{5, 3, 3}, Case{2, 6, 2}, Case{4, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.relays << " relays, " << c.workers << " workers");
    std::vector<controlpb::RelayNode> nodes;
    for (size_t i = 0; i < c.relays; ++i)
      nodes.push_back(Node("n", "r" + std::to_string(i) + ":1"));
    std::atomic<int> running{0}, peak{0}, calls{0};
    internal::SampleFunc sampler = [&](const core::Context&, const std::string&) {
      const int now = ++running;
      int seen = peak.load();
      // Raises peak to the highest value seen. A failed exchange reloads seen, so the loop ends as
      // soon as another thread has stored something at least as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Holds each sample open long enough for the other workers to overlap with it; without that
      // the peak could stay below the worker count.
      std::this_thread::sleep_for(20ms);
      --running;
      ++calls;
      return true;
    };
    internal::probeRelays(core::Context::Background(), nodes, 2, c.workers, sampler, NoPause());
    EXPECT_EQ(peak.load(), c.want_peak);
    // Two rounds call the sampler once per relay each, so 5 relays make 10 calls.
    EXPECT_EQ(calls.load(), static_cast<int>(2 * c.relays));
  }
}

TEST(ProbeRulesTest, RoundsPauseBetweenThemselves) {
  Timings t;  // the default pause
  const std::vector<controlpb::RelayNode> nodes = {Node("n", "a.test:1")};
  const auto start = std::chrono::steady_clock::now();
  internal::probeRelays(core::Context::Background(), nodes, 3, 6, Script({}).Sampler(), t);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 180ms);  // two pauses of 90 ms, none before the first round
  // Three pauses would take 270 ms; the further 200 ms allow for a slow machine.
  EXPECT_LT(took, 270ms + 200ms);
}

TEST(ProbeRulesTest, CancelledSamplesAreNotCountedAndEndTheRounds) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // A plain int is enough, as there is one worker and each round's thread is joined before the
  // next starts.
  int calls = 0;
  internal::SampleFunc sampler = [&, cancel = cancel](const core::Context&, const std::string&) {
    // The third call ends the context and then fails, so it is not counted: two samples, both
    // successful, leave a loss of 0.
    if (++calls == 3) {
      cancel();
      return false;  // cut short by the cancellation
    }
    return true;
  };
  const std::vector<controlpb::RelayNode> nodes = {Node("n", "a.test:1")};
  auto got = internal::probeRelays(ctx, nodes, 10, 1, sampler, NoPause());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(got[0].samples(), 2u);
  EXPECT_TRUE(got[0].reachable());
  EXPECT_EQ(got[0].packet_loss(), 0);
  // A cancel during a pause ends it at once.
  auto [ctx2, cancel2] = core::WithCancel(core::Context::Background());
  Timings slow;
  // Far longer than the 2 s limit checked below, so the test passes only if the cancel wakes the
  // pause.
  slow.probe_pause = 10s;
  std::thread canceller([cancel2 = cancel2] {
    std::this_thread::sleep_for(100ms);
    cancel2();
  });
  const auto start = std::chrono::steady_clock::now();
  got = internal::probeRelays(ctx2, nodes, 5, 1, Script({}).Sampler(), slow);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The first round finished before the pause, and its sample is kept.
  EXPECT_EQ(got[0].samples(), 1u);
}

// The real exchange against loopback relays: one that answers, one with a wrong answer, one
// that answers nothing, and a closed port.
TEST(ProbeRelaysTest, LoopbackResponders) {
  auto good = admitrelay::AdmitRelay::Start();
  auto wrong = admitrelay::AdmitRelay::Start({.probe_answer = 2});
  auto silent = admitrelay::AdmitRelay::Start({.answer_probes = false});
  ASSERT_TRUE(good && wrong && silent);
  // Started and closed again to get an address on which nothing listens any more.
  auto closed = admitrelay::AdmitRelay::Start();
  ASSERT_TRUE(closed);
  const std::string closed_address = (*closed)->Address();
  (*closed)->Close();

  // The good relay has only a probe address and the others only an endpoint, so both ways of
  // choosing the address are used.
  const std::vector<controlpb::RelayNode> nodes = {
      Node("good", "", (*good)->Address()),
      Node("wrong", (*wrong)->Address()),
      Node("silent", (*silent)->Address()),
      Node("closed", closed_address),
  };
  Options o;
  // Bounds the wait on the silent relay to about 1.5 s over the three rounds.
  o.timings.probe_sample = 500ms;
  auto got = ProbeRelays(core::Context::Background(), nodes, 3, 6, RelayTLSConfig(), o);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].reachable());
  EXPECT_EQ(got[0].samples(), 3u);
  EXPECT_EQ(got[0].packet_loss(), 0);
  EXPECT_GT(got[0].rtt(), 0);
  EXPECT_LT(got[0].rtt(), 500);
  EXPECT_EQ((*good)->Probes(), 3);
  // Unlike cancelled samples, these failures count: three samples each, all lost, and no
  // round-trip time.
  for (size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].node_id());
    EXPECT_FALSE(got[i].reachable());
    EXPECT_EQ(got[i].samples(), 3u);
    EXPECT_EQ(got[i].packet_loss(), 1);
    EXPECT_EQ(got[i].rtt(), 0);
  }
  // The relay did see all three probes, so its failure comes from the answer and not from the
  // connection.
  EXPECT_EQ((*wrong)->Probes(), 3);
}

}  // namespace
}  // namespace movra::managedtransport
