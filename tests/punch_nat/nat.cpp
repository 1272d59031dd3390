/*
 * Turns a namespace into a masquerading router with nft and reads back how much UDP it forwarded.
 * RouterSteps only returns the commands; the caller must have run them before using
 * MapEveryFlowToARandomPort or UDPCrossed, which work on the chain and counters made there.
 */
#include "nat.h"

#include <cstdlib>

#include <fmt/core.h>

#include "harness.h"

namespace movra::punchnat {

namespace {

// Index 0 fills UDPCount::out and index 1 fills in, so the order matters.
constexpr const char* kCounters[] = {"udp_out", "udp_in"};

}  // namespace

// The order counts: nft rejects a rule whose table, chain or counter does not exist yet. In the
// forward chain the drop precedes the counting rules, so dropped datagrams are not counted.
std::vector<std::string> RouterSteps(const Router& router) {
  const std::string in = "ip netns exec " + router.ns + " ";
  const std::string& wan = router.outside;
  return {
      in + "sysctl -qw net.ipv4.ip_forward=1",
      in + "nft add table ip nat",
      in + "nft 'add chain ip nat post { type nat hook postrouting priority 100; }'",
      in + "nft add rule ip nat post oifname " + wan + " masquerade",
      in + "nft add table ip filter",
      in + "nft 'add chain ip filter host_in { type filter hook input priority 0; }'",
      in + "nft add rule ip filter host_in iifname " + wan + " ct state new drop",
      in + "nft 'add chain ip filter pass { type filter hook forward priority 0; }'",
      in + "nft add rule ip filter pass iifname " + wan + " ct state new drop",
      in + "nft add counter ip filter udp_out",
      in + "nft add counter ip filter udp_in",
      in + "nft add rule ip filter pass oifname " + wan + " meta l4proto udp counter name udp_out",
      in + "nft add rule ip filter pass iifname " + wan + " meta l4proto udp counter name udp_in",
  };
}

// A nat chain is consulted only for the first packet of a flow, so flows already mapped keep their
// port.
core::Status MapEveryFlowToARandomPort(const Router& router) {
  const std::string in = "ip netns exec " + router.ns + " ";
  for (const std::string& cmd :
       {std::string("nft flush chain ip nat post"),
        "nft add rule ip nat post oifname " + router.outside + " masquerade random,fully-random"}) {
    if (auto st = Shell(in + cmd); !st) return core::Fail(st.error());
  }
  return core::Ok();
}

core::Result<UDPCount> UDPCrossed(const Router& router) {
  uint64_t figures[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // "counter ip filter udp_out { packets 12 bytes 3456 }" inside a table block.
    auto out = Shell(
        fmt::format("ip netns exec {} nft list counter ip filter {}", router.ns, kCounters[i]));
    if (!out) return core::Fail(out.error());
    const size_t at = out->find("packets ");
    if (at == std::string::npos) return core::Fail("no packet count in: " + *out);
    // Skips the 8 characters of "packets "; for "packets 12 bytes 3456" strtoull stops at the
    // space and gives 12.
    figures[i] = std::strtoull(out->c_str() + at + 8, nullptr, 10);
  }
  return UDPCount{figures[0], figures[1]};
}

}  // namespace movra::punchnat
