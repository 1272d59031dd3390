// The J2534 round trip through whole workspaces against the simulated vendor called directly, in
// one run: kRounds times a PassThruWriteMsgs of the OBD VIN request (0x7E0) and PassThruReadMsgs
// until the ECU's answer (0x7E8), each round and each call in it timed on its own, after kWarmUp
// untimed rounds.
//
// The road (tests/workspace_j2534_e2e): this process loads the connecting workspace's installed
// Movra.so, whose socket is served by that workspace's J2534 client session; the session runs
// over the managed relay (loopback of a namespace of its own) to the sharing workspace, whose
// J2534 host (the node's own executable) calls the same simulator. Needs root.
//
// Prints p50 and p99 of each side in microseconds, per round and per call kind (a round is one
// write and the reads until the answer), what the road adds to each, the ratios of the rounds
// (road / direct), and what the road's processes cost over its rounds: the cores they used and
// their voluntary context switches per thousand rounds and per thousand calls.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/road_load.h"
#include "bench/common/steal.h"
#include "j2534/passthru_api.h"
#include "road.h"
#include "tests/j2534_e2e/passthru_library.h"
#include "tests/j2534_e2e/passthru_msg.h"

namespace movra::wsj2534 {
namespace {

using namespace std::chrono_literals;
using j2534_e2e::CanId;
using j2534_e2e::IdMsg;

constexpr int kWarmUp = 20;
constexpr int kRounds = 1000;
constexpr uint8_t kVinRequest[] = {0x09, 0x02};

using Api = j2534_e2e::PassThruLibrary;

// The durations of one side's timed rounds and of the calls in them, in microseconds.
struct Timed {
  std::vector<double> rounds, writes, reads;
  size_t Calls() const { return writes.size() + reads.size(); }
};

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// One write of the request and the reads until its answer, each call timed into out (when
// given); false when a call failed or no answer came within a second.
bool RoundTrip(Api& api, Timed* out) {
  PASSTHRU_MSG request = IdMsg(ISO15765, 0x7E0, kVinRequest);
  uint32_t count = 1;
  auto start = Clock::now();
  if (api.PassThruWriteMsgs(api.channel, &request, &count, 1000) != STATUS_NOERROR || count != 1)
    return false;
  if (out) out->writes.push_back(Micros(start));
  const auto deadline = Clock::now() + 1s;
  // One message a read: a read waits until it has as many as it asked for (or its timeout).
  PASSTHRU_MSG m;
  while (Clock::now() < deadline) {
    uint32_t n = 1;
    start = Clock::now();
    const int32_t st = api.PassThruReadMsgs(api.channel, &m, &n, 200);
    if (out) out->reads.push_back(Micros(start));
    if (st != STATUS_NOERROR && st != ERR_TIMEOUT && st != ERR_BUFFER_EMPTY) return false;
    if (n == 1 && CanId(m) == 0x7E8 && m.DataSize > 5 && m.Data[4] == 0x49 && m.Data[5] == 0x02)
      return true;
  }
  return false;
}

// The sorted round trips and calls; empty rounds when one failed.
Timed Rounds(Api& api) {
  Timed timed;
  for (int i = 0; i < kWarmUp; ++i)
    if (!RoundTrip(api, nullptr)) return {};
  timed.rounds.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    if (!RoundTrip(api, &timed)) return {};
    timed.rounds.push_back(Micros(start));
  }
  for (auto* v : {&timed.rounds, &timed.writes, &timed.reads}) std::sort(v->begin(), v->end());
  return timed;
}

double At(const std::vector<double>& sorted, double quantile) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(quantile * sorted.size()))];
}

// One line of the table: p50 and p99 of both sides and what the road adds to them.
void PrintRow(const char* what, const std::vector<double>& road,
              const std::vector<double>& direct) {
  std::printf("  %-12s %7zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", what, road.size(),
              At(road, 0.5), At(road, 0.99), At(direct, 0.5), At(direct, 0.99),
              At(road, 0.5) - At(direct, 0.5), At(road, 0.99) - At(direct, 0.99));
}

int Main() {
  std::string skip;
  auto made = Road::Make(&skip);
  if (!made) {
    std::fprintf(stderr, "the road did not come up: %s\n", made.error().Text().c_str());
    return 1;
  }
  if (!*made) {
    std::printf("skipped: %s\n", skip.c_str());
    return 0;
  }
  Road& road = **made;
  auto share = road.AddSharing();
  if (!share) {
    std::fprintf(stderr, "the share did not come up: %s\n", share.error().Text().c_str());
    return 1;
  }
  auto session = road.OpenSession(*share, 45s);
  if (!session) {
    std::fprintf(stderr, "no session: %s\n", session.error().Text().c_str());
    return 1;
  }
  auto served = road.WaitServed([](const ListedDevice& d) { return !d.is_volatile; }, 30s);
  if (!served) {
    std::fprintf(stderr, "no device served: %s\n", served.error().Text().c_str());
    return 1;
  }
  PC* b = *road.Connecting();
  // This process is the diagnostic software on the connecting PC's machine folders.
  setenv("MOVRA_RUN_DIR", b->run().c_str(), 1);
  setenv("HOME", (b->dir / "home").c_str(), 1);
  // Both with a flow-control filter for the OBD ECU (0x7E0 -> 0x7E8).
  auto through = j2534_e2e::OpenPassThru((b->movra() / "J2534/Movra.so").string(), 0x7E8, 0x7E0);
  auto direct = j2534_e2e::OpenPassThru(j2534_e2e::Files().sim.string(), 0x7E8, 0x7E0);
  if (!through || !direct) return 1;

  // The road's processes: both workspace nodes with what they start (the J2534 host) and this
  // one (Movra.so, the managed relay).
  bench::RoadLoad load({"movra_workspace_node"}, true);
  const std::string processes = load.Describe();
  bench::StealMeter steal;
  load.Begin();
  steal.Begin();
  const Timed on_road = Rounds(*through);
  const double stolen = steal.Percent();
  const bench::Load cost = load.End();
  const Timed straight = Rounds(*direct);
  j2534_e2e::ClosePassThru(*through);
  j2534_e2e::ClosePassThru(*direct);
  if (on_road.rounds.empty() || straight.rounds.empty()) {
    std::fprintf(stderr, "a round trip failed (%s)\n", on_road.rounds.empty() ? "road" : "direct");
    return 1;
  }
  const double road50 = At(on_road.rounds, 0.5), road99 = At(on_road.rounds, 0.99);
  const double direct50 = At(straight.rounds, 0.5), direct99 = At(straight.rounds, 0.99);
  std::printf("J2534 write+read round trip, %d rounds each (us):\n", kRounds);
  std::printf("  %-12s %7s %9s %9s %9s %9s %9s %9s\n", "what", "count", "road p50", "road p99",
              "dir p50", "dir p99", "added p50", "added p99");
  PrintRow("round", on_road.rounds, straight.rounds);
  PrintRow("WriteMsgs", on_road.writes, straight.writes);
  PrintRow("ReadMsgs", on_road.reads, straight.reads);
  std::printf("  ratio road/direct (rounds)  p50 %8.1f  p99 %8.1f\n", road50 / direct50,
              road99 / direct99);
  std::printf(
      "  road cost over its rounds: %.2f cores, %.1f voluntary context switches per thousand "
      "rounds, %.1f per thousand calls\n  road processes counted: %s\n",
      cost.Cores(), cost.VoluntaryPerThousand(on_road.rounds.size()),
      cost.VoluntaryPerThousand(on_road.Calls()), processes.c_str());
  std::printf("  time the hypervisor took from the %d cpus meanwhile: %.1f%%\n", steal.Cpus(),
              stolen);
  auto quit = road.QuitAll();
  if (!quit) std::fprintf(stderr, "%s\n", quit.error().Text().c_str());
  return quit ? 0 : 1;
}

}  // namespace
}  // namespace movra::wsj2534

int main() { return movra::wsj2534::Main(); }
