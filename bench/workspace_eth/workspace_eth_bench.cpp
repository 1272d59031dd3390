// Ethernet sharing between two whole workspaces (tests/workspace_eth_e2e's road: each workspace
// its own process in its own namespace, sessions from the test control server) against the bare
// veth, side by side in one run:
//
//  - TCP throughput (iperf3, 3 s each way): conn -> lan and lan -> conn through the session's
//    TAP, the managed stream and the sharing workspace's capture, once over the managed relay,
//    once peer to peer on the wan segment and once peer to peer with conn behind a masquerading
//    router (the punch crosses it; RoadOptions::nat); plain: share -> lan and lan -> share on the
//    captured veth itself.
//  - Ping round trip (40 pings, 20 ms apart): conn -> lan through the session against
//    share -> lan; the difference is what the road adds.
//
// Beside each road figure, what the road cost while it was measured (bench/common): the cores
// of both workspace nodes and of this process (the managed relay's), cores per Gbit/s for TCP,
// their voluntary context switches per thousand frames through the session's TAP, and for TCP
// the retransmissions in percent of the segments sent.
//
// With --unprivileged both workspaces run as an ordinary user, the network helper doing the
// privileged acts (tests/punch_nat/unprivileged.h), as the installed program runs.
//
// Needs root (network namespaces), iperf3, curl, ip, nft and python3. Prints one table of
// every figure and the ratios (road / plain) at the end.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/common/eth_road.h"
#include "road.h"

namespace movra::wse2e {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "workspace_eth_bench: %s\n", why.c_str());
  std::exit(1);
}

// The average round trip in milliseconds of 40 pings from `from` to the lan host.
double PingMillis(Road& road, Role from) {
  auto out = road.Net().In(from, fmt::format("ping -n -q -c 40 -i 0.02 -W 1 {}", ethe2e::kLanIP));
  if (!out) Die("ping: " + out.error().Text());
  // "rtt min/avg/max/mdev = 0.050/0.061/0.090/0.010 ms"
  const size_t eq = out->rfind(" = ");
  double min = 0, avg = 0;
  if (eq == std::string::npos || std::sscanf(out->c_str() + eq + 3, "%lf/%lf", &min, &avg) != 2)
    Die("ping gave no round trip: " + *out);
  return avg;
}

// One road's figures (or the bare veth's, without costs), each with what the road cost meanwhile.
struct Figures {
  bench::TCPRun up, down;
  double rtt = 0;
  bench::RoadCost up_cost, down_cost, ping_cost;
};

bench::TCPRun Bits(Road& road, Role from, bool reverse, const std::string& tap) {
  auto run = bench::Iperf(road.Net(), from, 3, reverse, tap);
  if (!run) Die("iperf3: " + run.error().Text());
  return *run;
}

// The bare veth: share -> lan and back on the captured adapter itself.
Figures Plain(Road& road) {
  Figures f;
  f.up = Bits(road, Role::kShare, false, "");
  f.down = Bits(road, Role::kShare, true, "");
  f.rtt = PingMillis(road, Role::kShare);
  return f;
}

// The road's processes: both workspace nodes with what they start (the network helper), and
// this process, which serves the managed relay.
bench::RoadLoad NodesAndRelay() { return bench::RoadLoad({"movra_workspace_node"}, true); }

// Opens a session with this policy, measures through it and closes it again. *processes: what
// the cost figures count.
Figures Through(Road& road, const std::string& policy, std::string* processes) {
  auto sid = road.OpenSession(policy, 45s);
  if (!sid) Die(sid.error().Text());
  // The first answer comes once the TAP's neighbour is known.
  road.PingLan();
  const std::string tap = road.MemberTAP();
  if (tap.empty()) Die("no member TAP in conn");
  bench::RoadLoad load = NodesAndRelay();
  *processes = load.Describe();
  Figures f;
  Segment& net = road.Net();
  f.up = bench::WithCost(load, net, Role::kConn, tap, &f.up_cost,
                         [&] { return Bits(road, Role::kConn, false, tap); });
  f.down = bench::WithCost(load, net, Role::kConn, tap, &f.down_cost,
                           [&] { return Bits(road, Role::kConn, true, tap); });
  f.rtt = bench::WithCost(load, net, Role::kConn, tap, &f.ping_cost,
                          [&] { return PingMillis(road, Role::kConn); });
  if (auto st = road.Server().CloseSession(*sid); !st) Die(st.error().Text());
  if (!road.WaitTAPGone(8s)) Die("the TAP outlived the release");
  return f;
}

int Run(bool unprivileged) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string skip, processes;
  Figures plain;
  std::vector<std::pair<std::string, Figures>> roads;
  // The wan segment first (with the bare veth), then conn behind its router; one road at a time,
  // as both use the same namespace names.
  for (const bool nat : {false, true}) {
    auto made = Road::Make({.node_executable = MOVRA_WORKSPACE_NODE,
                            .nat = nat,
                            .unprivileged_helper = unprivileged ? MOVRA_NETHELPER : ""},
                           &skip);
    if (!made) Die(made.error().Text());
    if (!*made) {
      std::printf("workspace_eth_bench: skipped: %s\n", skip.c_str());
      return 0;
    }
    Road& road = **made;
    if (!nat) {
      plain = Plain(road);
      roads.emplace_back("relay", Through(road, "relay_only", &processes));
      roads.emplace_back("direct", Through(road, "p2p_only", &processes));
    } else {
      roads.emplace_back("direct_nat", Through(road, "p2p_only", &processes));
    }
    if (auto st = road.QuitNodes(); !st) Die(st.error().Text());
  }
  std::vector<bench::Row> rows;
  for (const auto& [name, f] : roads) {
    rows.push_back(bench::TCPRow(name + " TCP to lan (Mbit/s)", f.up, plain.up, f.up_cost));
    rows.push_back(bench::TCPRow(name + " TCP from lan (Mbit/s)", f.down, plain.down, f.down_cost));
    rows.push_back(bench::CostRow(
        {.figure = name + " ping (ms)", .road = f.rtt, .plain = plain.rtt, .digits = 3},
        f.ping_cost));
    rows.push_back({.figure = name + " ping added (ms)", .road = f.rtt - plain.rtt, .digits = 3});
  }
  std::printf("workspace_eth_bench: %s workspaces\n",
              unprivileged ? "unprivileged (network helper)" : "root");
  bench::PrintTable(rows, processes);
  std::printf("\n");
  for (const auto& [name, f] : roads) {
    std::printf("%-10s / veth: to lan %.3f, from lan %.3f, ping +%.3f ms\n", name.c_str(),
                f.up.bps / plain.up.bps, f.down.bps / plain.down.bps, f.rtt - plain.rtt);
  }
  return 0;
}

}  // namespace
}  // namespace movra::wse2e

int main(int argc, char** argv) {
  const bool unprivileged = argc == 2 && std::string(argv[1]) == "--unprivileged";
  if (argc > 2 || (argc == 2 && !unprivileged)) {
    std::fprintf(stderr, "usage: workspace_eth_bench [--unprivileged]\n");
    return 2;
  }
  return movra::wse2e::Run(unprivileged);
}
