// The round trip of a PassThru call through the whole road against the same call made straight
// into the simulated vendor library, in the same run: PassThruReadVersion and a WriteMsgs of one
// 4 KB ISO 15765 message. The road is Movra.so in this process, its pipe, the connecting session,
// the relay on a loopback TLS listener, the sharing session and the host process that calls the
// vendor (the same simulator, without its inspection log).
//
// After the table it prints, per call, the ratio road / straight and the time the road adds to
// one call (the goal on loopback: under 1 ms), then the median and the 99th percentile of
// kTimedCalls calls timed one by one on each side (a mean hides the slow calls), what the road
// adds to each, and what the road's processes cost over the timed road calls: the cores they
// used and their voluntary context switches per thousand calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/road_load.h"
#include "bench/common/steal.h"
#include "j2534/passthru_api.h"
#include "tests/j2534_e2e/passthru_library.h"
#include "tests/j2534_e2e/passthru_msg.h"
#include "tests/j2534_e2e/road.h"

namespace {

using namespace movra;
using j2534_e2e::IdMsg;

using Api = j2534_e2e::PassThruLibrary;

// The device and an ISO 15765 channel with a flow-control filter for 0x7E5 (no ECU answers
// there, so written messages only go out).
std::unique_ptr<Api> Load(const std::string& path) {
  return j2534_e2e::OpenPassThru(path, 0x7ED, 0x7E5);
}

void ReadVersion(benchmark::State& state, Api* api) {
  char firmware[PASSTHRU_TEXT_SIZE], dll[PASSTHRU_TEXT_SIZE], version[PASSTHRU_TEXT_SIZE];
  for (auto _ : state) {
    if (api->PassThruReadVersion(api->device, firmware, dll, version) != STATUS_NOERROR) {
      state.SkipWithError("PassThruReadVersion failed");
      return;
    }
  }
}

void WriteMsgs4K(benchmark::State& state, Api* api) {
  std::vector<uint8_t> payload(4096 - 4);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  PASSTHRU_MSG msg = IdMsg(ISO15765, 0x7E5, payload);
  for (auto _ : state) {
    uint32_t count = 1;
    if (api->PassThruWriteMsgs(api->channel, &msg, &count, 100) != STATUS_NOERROR || count != 1) {
      state.SkipWithError("PassThruWriteMsgs failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

// Calls timed one by one for the percentiles.
constexpr size_t kTimedCalls = 2000;

// The sorted durations of kTimedCalls calls of one kind, in microseconds; empty when a call failed.
std::vector<double> TimedCalls(Api* api, bool write) {
  char firmware[PASSTHRU_TEXT_SIZE], dll[PASSTHRU_TEXT_SIZE], version[PASSTHRU_TEXT_SIZE];
  std::vector<uint8_t> payload(4096 - 4);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  PASSTHRU_MSG msg = IdMsg(ISO15765, 0x7E5, payload);
  std::vector<double> us;
  us.reserve(kTimedCalls);
  for (size_t i = 0; i < kTimedCalls; ++i) {
    uint32_t count = 1;
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        write ? api->PassThruWriteMsgs(api->channel, &msg, &count, 100) == STATUS_NOERROR &&
                    count == 1
              : api->PassThruReadVersion(api->device, firmware, dll, version) == STATUS_NOERROR;
    if (!ok) return {};
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

double At(const std::vector<double>& sorted, double quantile) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(quantile * sorted.size()))];
}

// The road's processes: this one (Movra.so), both drivers with what they start (the host
// process) and the relay.
bench::RoadLoad RoadProcesses() {
  return bench::RoadLoad({"j2534_e2e_driver", "movra_relayd"}, true);
}

// Percentiles of both sides, what the road adds to them, and what the road cost meanwhile: the
// cores its processes used over the timed calls and their voluntary context switches per
// thousand calls.
void PrintPercentiles(Api* road, Api* straight) {
  bench::RoadLoad load = RoadProcesses();
  std::printf("\nPer call, %zu calls each (us):\n", kTimedCalls);
  std::printf("  %-12s %9s %9s %9s %9s %9s %9s %6s %10s\n", "call", "road p50", "road p99",
              "strt p50", "strt p99", "added p50", "added p99", "cores", "vcsw/kcall");
  bench::StealMeter steal;
  std::vector<double> stolen;
  for (bool write : {false, true}) {
    load.Begin();
    steal.Begin();
    const auto on_road = TimedCalls(road, write);
    stolen.push_back(steal.Percent());
    const bench::Load cost = load.End();
    const auto direct = TimedCalls(straight, write);
    const char* call = write ? "WriteMsgs4K" : "ReadVersion";
    if (on_road.empty() || direct.empty()) {
      std::printf("  %-12s a call failed\n", call);
      continue;
    }
    std::printf("  %-12s %9.1f %9.1f %9.3f %9.3f %9.1f %9.1f %6.2f %10.1f\n", call,
                At(on_road, 0.5), At(on_road, 0.99), At(direct, 0.5), At(direct, 0.99),
                At(on_road, 0.5) - At(direct, 0.5), At(on_road, 0.99) - At(direct, 0.99),
                cost.Cores(), cost.VoluntaryPerThousand(on_road.size()));
  }
  std::printf("  road processes counted: %s\n", load.Describe().c_str());
  // A vCPU the host keeps off when a hand-over reaches it delays that call: the tail goes with it.
  std::printf(
      "  time the hypervisor took from the %d cpus meanwhile: ReadVersion %.1f%%, "
      "WriteMsgs4K %.1f%%\n",
      steal.Cpus(), stolen.size() > 0 ? stolen[0] : 0.0, stolen.size() > 1 ? stolen[1] : 0.0);
}

// The console table, then road / straight per call.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        seconds_[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nRoad against straight calls (same run):\n";
    for (const char* call : {"ReadVersion", "WriteMsgs4K"}) {
      auto road = seconds_.find(std::string(call) + "/road");
      auto direct = seconds_.find(std::string(call) + "/straight");
      if (road == seconds_.end() || direct == seconds_.end() || direct->second <= 0) continue;
      const double added_us = (road->second - direct->second) * 1e6;
      char line[256];
      std::snprintf(line, sizeof line,
                    "  %-12s road %9.1f us  straight %9.3f us  ratio %8.1f  added %8.1f us  (%s)\n",
                    call, road->second * 1e6, direct->second * 1e6, road->second / direct->second,
                    added_us, added_us < 1000 ? "under 1 ms" : "NOT under 1 ms");
      out << line;
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!j2534_e2e::Files().bridges) {
    std::printf("skipped: this build of the session package has no J2534 bridges\n");
    return 0;
  }
  j2534_e2e::RoadOptions options;
  options.inspect_log = false;  // the straight calls log nothing either
  j2534_e2e::Road road(options);
  if (auto prepared = road.Prepare(); !prepared) {
    std::fprintf(stderr, "the road did not come up: %s\n", prepared.error().Text().c_str());
    return 1;
  }
  if (auto shared = road.StartSharing(); !shared) {
    std::fprintf(stderr, "the share did not come up: %s\n", shared.error().Text().c_str());
    return 1;
  }
  if (auto side = road.AddConnecting(); !side) {
    std::fprintf(stderr, "the connecting side did not come up: %s\n", side.error().Text().c_str());
    return 1;
  }
  const auto& side = road.Connecting();
  setenv("MOVRA_RUN_DIR", side.run.c_str(), 1);
  setenv("HOME", side.home.c_str(), 1);
  auto through_road = Load((side.movra_dir / "J2534/Movra.so").string());
  auto straight = Load(j2534_e2e::Files().sim.string());
  if (!through_road || !straight) return 1;

  benchmark::RegisterBenchmark("ReadVersion/straight", ReadVersion, straight.get())->UseRealTime();
  benchmark::RegisterBenchmark("ReadVersion/road", ReadVersion, through_road.get())->UseRealTime();
  benchmark::RegisterBenchmark("WriteMsgs4K/straight", WriteMsgs4K, straight.get())->UseRealTime();
  benchmark::RegisterBenchmark("WriteMsgs4K/road", WriteMsgs4K, through_road.get())->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintPercentiles(through_road.get(), straight.get());
  benchmark::Shutdown();
  j2534_e2e::ClosePassThru(*through_road);
  j2534_e2e::ClosePassThru(*straight);
  return 0;
}
