// GetAppState of the sharing workspace (tests/workspace_eth_e2e's road, the page's call through
// the node's bridge) with one relayed member against 128 on the same share, in one run: the
// median, the 99th percentile and the largest of kCalls calls timed one by one each time, and
// how long the other 127 members took to get in.
//
// Needs root (network namespaces), ip and python3.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "members.h"
#include "road.h"

namespace movra::wse2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMembers = 128;
constexpr int kCalls = 400;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "workspace_state_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Times {
  double median = 0, p99 = 0, max = 0;
};

Times Measure(Node& node) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    if (auto st = node.Call("GetAppState", core::Json::array()); !st)
      Die("GetAppState: " + st.error().Text());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

void Print(int sessions, const Times& t) {
  std::printf("GetAppState, %3d session(s): median %.3f ms, p99 %.3f ms, max %.3f ms\n", sessions,
              t.median, t.p99, t.max);
}

int Run() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string skip;
  auto made =
      Road::Make({.node_executable = MOVRA_WORKSPACE_NODE, .max_connections = kMembers}, &skip);
  if (!made) Die(made.error().Text());
  if (!*made) {
    std::printf("workspace_state_bench: skipped: %s\n", skip.c_str());
    return 0;
  }
  Road& road = **made;
  auto members = Members::Make(road, kMembers);
  if (!members) Die(members.error().Text());
  if (auto st = (*members)->Connect(0, 1); !st) Die(st.error().Text());
  const Times one = Measure(road.Sharing());
  Print(1, one);
  const auto start = Clock::now();
  if (auto st = (*members)->Connect(1, kMembers); !st) Die(st.error().Text());
  const double join_s = std::chrono::duration<double>(Clock::now() - start).count();
  const Times many = Measure(road.Sharing());
  Print(kMembers, many);
  std::printf("%d more members joined in %.2f s; %d / 1: median %.1fx, p99 %.1fx\n", kMembers - 1,
              join_s, kMembers, many.median / one.median, many.p99 / one.p99);
  (*members)->Close();
  members->reset();
  if (auto st = road.QuitNodes(); !st) Die(st.error().Text());
  return 0;
}

}  // namespace
}  // namespace movra::wse2e

int main() { return movra::wse2e::Run(); }
