// The figures the Ethernet benchmarks share, on tests/eth_e2e's segment: iperf3 runs with their
// retransmissions over the segments actually sent, the frames a link carried, and one table per
// run that sets each road figure beside the bare veth's and what the road cost (road_load.h).
//
// Header-only: the Ethernet end-to-end benchmarks include it.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/common/road_load.h"
#include "core/error.h"
#include "core/json.h"
#include "tests/eth_e2e/segment.h"

namespace movra::bench {

using ethe2e::Role;
using ethe2e::Segment;

inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A counter of /sys/class/net/<link>/statistics in the role's namespace.
inline core::Result<uint64_t> LinkCounter(const Segment& net, Role role, const std::string& link,
                                          const char* counter) {
  auto out = net.In(role, fmt::format("cat /sys/class/net/{}/statistics/{}", link, counter));
  if (!out) return core::Fail(out.error());
  char* end = nullptr;
  const uint64_t value = std::strtoull(out->c_str(), &end, 10);
  if (end == out->c_str()) return core::Fail("no " + std::string(counter) + " of " + link);
  return value;
}

// The frames a link carried both ways (received and sent by it).
inline core::Result<uint64_t> LinkFrames(const Segment& net, Role role, const std::string& link) {
  auto rx = LinkCounter(net, role, link, "rx_packets");
  if (!rx) return rx;
  auto tx = LinkCounter(net, role, link, "tx_packets");
  if (!tx) return tx;
  return *rx + *tx;
}

// The TCP segments the role's namespace sent, retransmissions included (/proc/net/snmp: OutSegs
// leaves the retransmitted ones out, RetransSegs counts them).
inline core::Result<uint64_t> TCPSegmentsSent(const Segment& net, Role role) {
  auto out = net.In(role, "cat /proc/net/snmp");
  if (!out) return core::Fail(out.error());
  std::istringstream lines(*out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Tcp: ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (names.empty()) {
      names = row;
      continue;
    }
    uint64_t sent = 0;
    int found = 0;
    for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "OutSegs" || names[i] == "RetransSegs") {
        sent += std::strtoull(row[i].c_str(), nullptr, 10);
        ++found;
      }
    }
    if (found == 2) return sent;
    break;
  }
  return core::Fail("no TCP counters in /proc/net/snmp of " + net.Ns(role));
}

// One iperf3 run and what its sender sent.
struct TCPRun {
  double bps = 0;
  int64_t retransmits = -1;  // iperf3's count; -1 when it gave none
  uint64_t segments = 0;     // the segments the sender put out
  double RetransmitPercent() const {
    return retransmits >= 0 && segments > 0
               ? 100.0 * static_cast<double>(retransmits) / static_cast<double>(segments)
               : kNone;
  }
};

// iperf3 for `seconds` from the role's namespace to the lan host (reverse: from the lan host).
// The segments sent are counted where only the measured stream sends: the sender's namespace, or,
// for the connecting host (whose namespace also holds the road's own connections), the frames
// its TAP `tap` took to carry, dropped ones included (the TAP has no offloads: a frame is a
// segment).
inline core::Result<TCPRun> Iperf(const Segment& net, Role from, int seconds, bool reverse,
                                  const std::string& tap = {}) {
  const Role sender = reverse ? Role::kLan : from;
  const bool at_tap = sender == Role::kConn;
  if (at_tap && tap.empty()) return core::Fail("iperf3 from conn needs its TAP");
  auto count = [&]() -> core::Result<uint64_t> {
    if (!at_tap) return TCPSegmentsSent(net, sender);
    auto sent = LinkCounter(net, Role::kConn, tap, "tx_packets");
    if (!sent) return sent;
    auto dropped = LinkCounter(net, Role::kConn, tap, "tx_dropped");
    if (!dropped) return dropped;
    return *sent + *dropped;
  };
  auto before = count();
  if (!before) return core::Fail(before.error());
  auto out = net.In(from, fmt::format("iperf3 -c {} -p {} -t {} -J {}", ethe2e::kLanIP,
                                      ethe2e::kIperfPort, seconds, reverse ? "-R" : ""));
  if (!out) return core::Fail(out.error());
  auto after = count();
  if (!after) return core::Fail(after.error());
  auto json = core::ParseJson(*out);
  const core::Json* end = json ? core::JsonFind(*json, "end") : nullptr;
  const core::Json* received = end ? core::JsonFind(*end, "sum_received") : nullptr;
  const core::Json* bps = received ? core::JsonFind(*received, "bits_per_second") : nullptr;
  if (bps == nullptr || !bps->is_number()) return core::Fail("iperf3 gave no figure: " + *out);
  TCPRun run;
  run.bps = bps->get<double>();
  const core::Json* sent = end ? core::JsonFind(*end, "sum_sent") : nullptr;
  const core::Json* retransmits = sent ? core::JsonFind(*sent, "retransmits") : nullptr;
  if (retransmits && retransmits->is_number()) run.retransmits = retransmits->get<int64_t>();
  run.segments = *after >= *before ? *after - *before : 0;
  return run;
}

// What the road cost over one measurement, with the frames it carried then.
struct RoadCost {
  Load load;
  uint64_t frames = 0;
};

// One line of the table; kNone shows as "-".
struct Row {
  std::string figure;
  double road = kNone, plain = kNone, ratio = kNone;
  int digits = 1;  // of road and plain
  double retransmit_road = kNone, retransmit_plain = kNone;
  double cores = kNone, cores_per_gbit = kNone, switches_per_kframe = kNone;
};

// Runs fn with the road's cost measured around it: the frames are those `link` in the role's
// namespace carried meanwhile.
template <class F>
auto WithCost(RoadLoad& load, const Segment& net, Role role, const std::string& link,
              RoadCost* cost, F fn) {
  auto before = LinkFrames(net, role, link);
  load.Begin();
  auto result = fn();
  cost->load = load.End();
  auto after = LinkFrames(net, role, link);
  cost->frames = before && after && *after >= *before ? *after - *before : 0;
  return result;
}

inline Row TCPRow(std::string figure, const TCPRun& road, const TCPRun& plain,
                  const RoadCost& cost) {
  Row r{.figure = std::move(figure),
        .road = road.bps / 1e6,
        .plain = plain.bps / 1e6,
        .ratio = plain.bps > 0 ? road.bps / plain.bps : kNone,
        .retransmit_road = road.RetransmitPercent(),
        .retransmit_plain = plain.RetransmitPercent(),
        .cores = cost.load.Cores()};
  if (road.bps > 0) r.cores_per_gbit = r.cores / (road.bps / 1e9);
  if (cost.frames > 0) r.switches_per_kframe = cost.load.VoluntaryPerThousand(cost.frames);
  return r;
}

// A row whose cost columns come from `cost` (ping, frame blasts): cores and switches per frame.
inline Row CostRow(Row r, const RoadCost& cost) {
  r.cores = cost.load.Cores();
  if (cost.frames > 0) r.switches_per_kframe = cost.load.VoluntaryPerThousand(cost.frames);
  return r;
}

inline std::string Cell(double v, int digits, int width) {
  if (std::isnan(v)) return fmt::format("{:>{}}", "-", width);
  return fmt::format("{:>{}.{}f}", v, width, digits);
}

// The table: the road's figure, the bare veth's, their ratio, the retransmissions of both (in
// percent of the segments sent), and the road's cost: cores used (CPU time over wall time),
// cores per Gbit/s carried, voluntary context switches per thousand frames.
inline void PrintTable(const std::vector<Row>& rows, const std::string& processes) {
  std::printf("\n%-40s %11s %11s %7s %7s %7s %6s %8s %9s\n", "figure", "road", "plain veth",
              "ratio", "retr%", "retr%", "cores", "cores/", "vol.csw/");
  std::printf("%-40s %11s %11s %7s %7s %7s %6s %8s %9s\n", "", "", "", "", "road", "veth", "",
              "Gbit/s", "kframe");
  for (const Row& r : rows) {
    std::printf("%-40s %s %s %s %s %s %s %s %s\n", r.figure.c_str(),
                Cell(r.road, r.digits, 11).c_str(), Cell(r.plain, r.digits, 11).c_str(),
                Cell(r.ratio, 3, 7).c_str(), Cell(r.retransmit_road, 2, 7).c_str(),
                Cell(r.retransmit_plain, 2, 7).c_str(), Cell(r.cores, 2, 6).c_str(),
                Cell(r.cores_per_gbit, 2, 8).c_str(), Cell(r.switches_per_kframe, 1, 9).c_str());
  }
  std::printf("road processes counted: %s\n", processes.c_str());
}

}  // namespace movra::bench
