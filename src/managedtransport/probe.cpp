// ProbeRelays: rounds of one-byte TLS exchanges with each relay's probe address.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "core/timefmt.h"
#include "managedtransport/internal.h"
#include "net/io.h"
#include "relaytransport/transport.h"

namespace movra::managedtransport {
namespace internal {
namespace {

// Stands in for a round count below 1; larger counts are cut to kMaxRounds, so 25 becomes 20.
constexpr int kDefaultRounds = 10;
constexpr int kMaxRounds = 20;

// The running tally of one measured relay. quality points into the result vector of probeRelays,
// which must not be resized while a tally exists. No lock is held: within a round one worker has
// the tally, and rounds do not overlap.
struct relayProbe {
  std::string address;
  controlpb::NetworkQuality* quality = nullptr;
  uint32_t successes = 0;
  double total = 0;
  double jitter = 0;
  double previous = 0;

  // Times one exchange. A loss counts as a sample but adds no time. Jitter sums the gaps between
  // neighbouring successes and passes over losses: 10, 14, lost, 11 adds 4 and then 3.
  void sample(const core::Context& ctx, const SampleFunc& probe, const NowFunc& now) {
    const auto start = now();
    const bool ok = probe(ctx, address);
    if (!ok && ctx.Err()) return;  // cut short by the caller: not a loss
    quality->set_samples(quality->samples() + 1);
    if (!ok) return;
    const double ms = std::chrono::duration<double, std::milli>(now() - start).count();
    if (successes > 0) jitter += std::abs(ms - previous);
    total += ms;
    previous = ms;
    ++successes;
  }
};

}  // namespace

bool sampleProbe(const core::Context& ctx, const std::string& address,
                 const std::shared_ptr<const net::TLSConfig>& tls, const Options& options) {
  // One time limit covers the dial and the byte exchange together.
  auto [pctx, cancel] = core::WithTimeout(ctx, options.timings.probe_sample);
  auto dialled = relaytransport::DialTLS(pctx, address, tls.get(), options.dialer);
  if (!dialled) {
    cancel();
    return false;
  }
  std::shared_ptr<net::TLSConn> conn = *dialled;
  // The write and read below take no context; this gives them its deadline, so a silent relay ends
  // as a loss.
  auto stop = limitConn(pctx, conn);
  const uint8_t out = kProbeByte;
  uint8_t in = 0;
  const bool ok = net::WriteAll(*conn, std::span(&out, 1)) &&
                  net::ReadFull(*conn, std::span(&in, 1)) && in == kProbeByte;
  // Disarmed before cancel, which would otherwise run the callback on a connection already given
  // up.
  stop();
  (void)conn->Abort();
  cancel();
  return ok;
}

std::vector<controlpb::NetworkQuality> probeRelays(const core::Context& ctx,
                                                   std::span<const controlpb::RelayNode> nodes,
                                                   int rounds, int workers,
                                                   const SampleFunc& sample, const Timings& timings,
                                                   const NowFunc& now_func) {
  const NowFunc now =
      now_func ? now_func : NowFunc([] { return std::chrono::steady_clock::now(); });
  // Sized once, before any tally takes the address of an element.
  std::vector<controlpb::NetworkQuality> results(nodes.size());
  std::vector<relayProbe> probes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto& q = results[i];
    q.set_node_id(nodes[i].node_id());
    q.set_protocol(nodes[i].protocol());
    // A node that is skipped or never answers keeps this full loss and stays unreachable.
    q.set_packet_loss(1);
    const std::string& address =
        nodes[i].probe_endpoint().empty() ? nodes[i].endpoint() : nodes[i].probe_endpoint();
    // The protocol match is exact: "TCP" gets a result but no samples.
    if (nodes[i].protocol() == "tcp" && relaytransport::ValidTLSAddress(address)) {
      probes.push_back(relayProbe{address, &q});
    }
  }
  if (rounds < 1) rounds = kDefaultRounds;
  rounds = std::min(rounds, kMaxRounds);
  // More threads than relays would find no work. With workers below 1 no thread starts, so the
  // rounds pass without a sample.
  const size_t worker_count =
      workers < 1 ? 0 : std::min(static_cast<size_t>(workers), probes.size());

  // A round samples each relay at most once and is joined before the next begins, so the pause
  // also separates the samples of one relay.
  for (int round = 0; round < rounds && !probes.empty() && !ctx.Err(); ++round) {
    if (round > 0 && (ctx.WaitFor(timings.probe_pause) || ctx.Err())) break;
    // The shared counter hands each index to a single worker, and the join makes its writes
    // visible to the next round.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(worker_count);
    for (size_t w = 0; w < worker_count; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          if (ctx.Err()) return;
          const size_t i = next.fetch_add(1);
          if (i >= probes.size()) return;
          probes[i].sample(ctx, sample, now);
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  // For 10, 14, lost, 11 the mean is 35/3, the loss 1 - 3/4 = 0.25, and the jitter 7 over two gaps
  // = 3.5. Lone successes have no gap, hence the guard.
  for (auto& p : probes) {
    if (p.successes == 0) continue;
    auto& q = *p.quality;
    q.set_reachable(true);
    q.set_rtt(p.total / p.successes);
    q.set_packet_loss(1.0 - static_cast<double>(p.successes) / q.samples());
    if (p.successes > 1) q.set_jitter(p.jitter / (p.successes - 1));
  }
  const int64_t measured_at = core::UnixMillis(std::chrono::system_clock::now());
  for (auto& q : results) q.set_measured_at(measured_at);
  return results;
}

}  // namespace internal

std::vector<controlpb::NetworkQuality> ProbeRelays(const core::Context& ctx,
                                                   std::span<const controlpb::RelayNode> nodes,
                                                   int rounds, int workers,
                                                   std::shared_ptr<const net::TLSConfig> tls,
                                                   const Options& options) {
  // Capturing by reference is enough, because probeRelays joins its threads before it returns.
  internal::SampleFunc sample = [&](const core::Context& c, const std::string& address) {
    return internal::sampleProbe(c, address, tls, options);
  };
  return internal::probeRelays(ctx, nodes, rounds, workers, sample, options.timings);
}

}  // namespace movra::managedtransport
