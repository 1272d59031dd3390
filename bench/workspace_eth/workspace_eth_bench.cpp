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
// With --unprivileged both workspaces run as an ordinary user, the network helper doing the
// privileged acts (tests/punch_nat/unprivileged.h), as the installed program runs.
//
// Needs root (network namespaces), iperf3, curl, ip, nft and python3. Prints one line per figure
// and the ratios (road / plain) at the end.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "road.h"

namespace movra::wse2e {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "workspace_eth_bench: %s\n", why.c_str());
  std::exit(1);
}

double Bits(Road& road, Role from, bool reverse) {
  auto bps = Iperf(road.Net(), from, 3, reverse);
  if (!bps) Die("iperf3: " + bps.error().Text());
  return *bps;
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

struct Figures {
  double up = 0, down = 0, rtt = 0;
};

Figures Measure(Road& road, Role from) {
  Figures f;
  f.up = Bits(road, from, false);
  f.down = Bits(road, from, true);
  f.rtt = PingMillis(road, from);
  return f;
}

void Print(const std::string& road_name, const Figures& f) {
  std::printf("%-10s iperf3 to lan %8.1f Mbit/s, from lan %8.1f Mbit/s, ping %.3f ms\n",
              road_name.c_str(), f.up / 1e6, f.down / 1e6, f.rtt);
}

// Opens a session with this policy, measures through it and closes it again.
Figures Through(Road& road, const std::string& name, const std::string& policy) {
  auto sid = road.OpenSession(policy, 45s);
  if (!sid) Die(sid.error().Text());
  // The first answer comes once the TAP's neighbour is known.
  road.PingLan();
  const Figures f = Measure(road, Role::kConn);
  Print(name, f);
  if (auto st = road.Server().CloseSession(*sid); !st) Die(st.error().Text());
  if (!road.WaitTAPGone(8s)) Die("the TAP outlived the release");
  return f;
}

int Run(bool unprivileged) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string skip;
  Figures plain;
  std::map<std::string, Figures> roads;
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
      plain = Measure(road, Role::kShare);
      Print("veth", plain);
      roads["relay"] = Through(road, "relay", "relay_only");
      roads["direct"] = Through(road, "direct", "p2p_only");
    } else {
      roads["direct_nat"] = Through(road, "direct_nat", "p2p_only");
    }
    if (auto st = road.QuitNodes(); !st) Die(st.error().Text());
  }
  for (const auto& [name, f] : roads) {
    std::printf("%-10s / veth: to lan %.3f, from lan %.3f, ping +%.3f ms\n", name.c_str(),
                f.up / plain.up, f.down / plain.down, f.rtt - plain.rtt);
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
