// Set-up time of a direct link through two NATs: registration, punch, QUIC handshake and markers,
// as role "b" measures it from the call to the open stream. The network of tests/punch_nat is made
// once; each iteration runs one attempt with two fresh peer processes. After the table the run
// prints the median and the 95th percentile of the attempts. Needs root (network namespaces).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace movra::punchnat {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 15;

std::vector<double>& Samples() {
  static std::vector<double> samples;
  return samples;
}

// The setup_ms of a "connected" line, or -1.
double SetupMs(const std::string& line) {
  if (line.rfind("connected ", 0) != 0) return -1;
  auto at = line.find("setup_ms=");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 9);
}

void BM_NatSetup(benchmark::State& state) {
  std::string why;
  auto net = Network::Make(&why);
  if (!net || *net == nullptr) {
    state.SkipWithError(net ? why.c_str() : net.error().Text().c_str());
    return;
  }
  const std::string ca_file = "/tmp/punch-bench-" + std::to_string(::getpid()) + "-ca.pem";
  auto rendezvous =
      Helper::Start(MOVRA_PUNCH_NAT_RENDEZVOUS, {(*net)->Name("wan"), kRendezvousHost, ca_file});
  if (!rendezvous) {
    state.SkipWithError("cannot start the rendezvous");
    return;
  }
  auto serving = (*rendezvous)->ReadLine(Clock::now() + 10s);
  if (!serving || serving->rfind("serving port=", 0) != 0) {
    state.SkipWithError("the rendezvous did not start");
    return;
  }
  const std::string punch = std::string(kRendezvousHost) + ":" + serving->substr(13);
  int attempt = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(++attempt);
    auto a = Helper::Start(MOVRA_PUNCH_NAT_PEER,
                           {(*net)->Name("lanA"), "a", punch, ca_file, id, "setup"});
    auto b = Helper::Start(MOVRA_PUNCH_NAT_PEER,
                           {(*net)->Name("lanB"), "b", punch, ca_file, id, "setup"});
    if (!a || !b) {
      state.SkipWithError("cannot start the peers");
      break;
    }
    auto line_b = (*b)->ReadLine(Clock::now() + 15s);
    auto line_a = (*a)->ReadLine(Clock::now() + 15s);
    const double ms = line_b ? SetupMs(*line_b) : -1;
    if (ms < 0 || !line_a || SetupMs(*line_a) < 0) {
      state.SkipWithError(
          ("attempt failed: " + (line_b ? *line_b : std::string("no answer"))).c_str());
      break;
    }
    Samples().push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    (void)(*a)->Finish(Clock::now() + 5s);
    (void)(*b)->Finish(Clock::now() + 5s);
  }
  (void)(*rendezvous)->Finish(Clock::now() + 5s);
  std::remove(ca_file.c_str());
}
BENCHMARK(BM_NatSetup)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

}  // namespace
}  // namespace movra::punchnat

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& s = movra::punchnat::Samples();
  if (!s.empty()) {
    std::printf(
        "punch set-up through two NATs, %zu attempts: p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
        s.size(), movra::punchnat::Percentile(s, 0.50), movra::punchnat::Percentile(s, 0.95),
        *std::max_element(s.begin(), s.end()));
    std::printf("attempts (ms):");
    for (double ms : s) std::printf(" %.0f", ms);
    std::printf("\n");
  }
  return 0;
}
