// The session TAP's pure parts: the route plan, the sharing PC's addresses, the interface
// conflict check over supplied interfaces, the transport candidates, and the TAP wrapper's
// Configure.
#include "workspace/routes.h"
#include "workspace/routes_for_test.h"

#include <gtest/gtest.h>

#include <utility>

#include "workspace/path.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::ConflictCase;
using testing::ExpectConflict;

endpoint::IPv4Prefix P(const std::string& text) {
  auto p = endpoint::ParseIPv4Prefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(endpoint::IPv4Prefix{});
}
// Keeps order and duplicates, so comparing the texts also checks the order of the routes.
std::vector<std::string> Texts(const std::vector<endpoint::IPv4Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(PlanWorkspaceTAPRoutesTest, Table) {
  const std::vector<std::string> lan = {"192.168.10.0/24", "10.1.0.0/16", "0.0.0.0/0"};
  // Each peer lies inside a prefix of lan, yet still gets its own /32: only an identical /32
  // already in the list suppresses it, not a wider prefix around it.
  const std::vector<IPv4> peers = {A("192.168.10.2"), A("10.1.2.3")};
  struct Case {
    std::string name;
    std::string assigned;
    std::vector<std::string> prefixes;
    std::vector<IPv4> peers;
    std::vector<IPv4> transports;
    bool host_only;
    std::vector<std::string> routes;
  };
  const Case cases[] = {
      {"transports outside",
       "192.168.10.50/24",
       lan,
       peers,
       {A("203.0.113.9"), A("127.0.0.1")},
       false,
       {"10.1.0.0/16", "192.168.10.2/32", "10.1.2.3/32"}},
      {"relay inside the assigned prefix",
       "192.168.10.50/24",
       lan,
       peers,
       {A("203.0.113.9"), A("192.168.10.200")},
       true,
       {"10.1.0.0/16", "192.168.10.2/32", "10.1.2.3/32"}},
      {"host bits cleared", "192.168.10.50/24", {"10.1.2.3/16"}, {}, {}, false, {"10.1.0.0/16"}},
      {"peer is the peer's transport address",
       "192.168.10.50/24",
       {},
       peers,
       {A("10.1.2.3")},
       false,
       {"192.168.10.2/32"}},
      {"prefix holding a transport address",
       "192.168.10.50/24",
       {"10.1.0.0/16"},
       {},
       {A("10.1.200.1")},
       false,
       {}},
      {"IPv6 and garbage skipped",
       "192.168.10.50/24",
       {"fd00::/8", "nonsense", "10.2.0.0/16"},
       {},
       {},
       false,
       {"10.2.0.0/16"}},
      {"peer equal to the assigned address",
       "192.168.10.50/24",
       {},
       {A("192.168.10.50")},
       {},
       false,
       {}},
      {"peer already listed as /32",
       "192.168.10.50/24",
       {"10.1.2.3/32"},
       {A("10.1.2.3")},
       {},
       false,
       {"10.1.2.3/32"}},
      {"duplicate prefixes kept",
       "192.168.10.50/24",
       {"10.1.0.0/16", "10.1.0.0/16"},
       {},
       {},
       false,
       {"10.1.0.0/16", "10.1.0.0/16"}},
      {"shorter prefix around the assigned one is routed",
       "192.168.10.50/24",
       {"192.168.0.0/16"},
       {},
       {},
       false,
       {"192.168.0.0/16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanWorkspaceTAPRoutes(P(c.assigned), c.prefixes, c.peers, c.transports);
    // A failed plan ends the whole test here, as the lines below read its value; later rows then
    // do not run.
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_EQ(plan->hostAddressOnly, c.host_only);
    EXPECT_EQ(Texts(plan->prefixes), c.routes);
  }
  // The assigned address is a transport endpoint: a plain "RouteConflict" without a record.
  const std::vector<IPv4> relay_on_it = {A("192.168.10.50")};
  // The prefixes and peers are those of the passing rows, so only the transport address can cause
  // the failure.
  auto plan = PlanWorkspaceTAPRoutes(P("192.168.10.50/24"), lan, peers, relay_on_it);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Text(), "RouteConflict");
  // The interface check fails with the same text but attaches a record, so the payload is what
  // tells the two conflicts apart.
  EXPECT_EQ(plan.error().As<RouteConflictInfo>(), nullptr);
}

TEST(WorkspacePeerIPv4Test, KeepsUnicastIPv4InOrder) {
  const std::vector<std::string> texts = {
      "192.168.10.2", "fe80::1",  "127.0.0.1", "224.0.0.1", "255.255.255.255", "0.0.0.0",
      "169.254.3.4",  "10.1.2.3", "junk",      "10.1.2.3",  "::ffff:10.0.0.1", "8.8.8.8"};
  std::vector<std::string> got;
  for (const auto& a : WorkspacePeerIPv4(texts)) got.push_back(IPv4Text(a));
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.10.2", "169.254.3.4", "10.1.2.3", "10.1.2.3",
                                           "8.8.8.8"}));
}

TEST(CheckWorkspaceInterfaceAddressesTest, Table) {
  // The order matters, because the first match is reported. The loopback and down links come first
  // and hold addresses that the cases look for, so a check that failed to skip them would name the
  // wrong link.
  const std::vector<LocalInterface> ifaces = {
      {1, "lo", true, true},
      {2, "eth-down", false, false},
      {3, "wlan0", true, false},
      {4, "eth1", true, false},
  };
  // The IPv6 and malformed entries of wlan0 stand before its matching address: they must be passed
  // over without ending the search or failing it.
  const std::map<std::string, std::vector<std::string>> addrs = {
      {"lo", {"127.0.0.1/8", "192.168.10.50/32"}},
      {"eth-down", {"192.168.10.2/24"}},
      {"wlan0", {"fe80::1/64", "bad", "127.0.0.2/8", "192.168.10.2/24"}},
      {"eth1", {"192.168.10.50/24"}},
  };
  // Looks up by link name; at() throws for a name without an entry, so every interface above needs
  // one here.
  const auto list = [&](const LocalInterface& i) -> core::Result<std::vector<std::string>> {
    return addrs.at(i.name);
  };
  const ConflictCase cases[] = {
      {"sharing PC address on Wi-Fi",
       "10.9.0.1",
       {A("192.168.10.2")},
       RouteConflictInfo{"wlan0", "192.168.10.2"}},
      {"assigned address held", "192.168.10.50", {}, RouteConflictInfo{"eth1", "192.168.10.50"}},
      {"loopback and down never conflict", "127.0.0.1", {}, std::nullopt},
      {"no conflict", "10.9.0.1", {A("10.9.0.2")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckWorkspaceInterfaceAddresses(A(c.assigned), c.peers, ifaces, list);
    // The ASSERTs inside the helper return only from the helper, so the remaining rows still run
    // after a mismatch.
    ExpectConflict(st, c.want);
  }
  // A failing listing is the error.
  auto st = CheckWorkspaceInterfaceAddresses(
      A("10.9.0.1"), {}, ifaces,
      [](const LocalInterface&) -> core::Result<std::vector<std::string>> {
        // With nothing to match, this error can only come from the first interface whose addresses
        // are asked for.
        return core::Fail("netlink: permission denied");
      });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "netlink: permission denied");
}

// Candidates that split, each host once, in order; results are not deduplicated; literals
// resolve to themselves without a lookup.
TEST(TransportIPv4Test, Candidates) {
  // Records each host handed to the lookup, which shows both the removal of repeated hosts and the
  // stripped brackets of IPv6 literals.
  std::vector<std::string> asked;
  const LookupIPv4Func lookup = [&](const core::Context& ctx, const std::string& host) {
    asked.push_back(host);
    // The name gets fixed answers, so no DNS query is made; the other hosts are literals that
    // LookupIPv4 resolves by itself.
    if (host == "relay.test") return std::vector<IPv4>{A("203.0.113.5"), A("127.0.0.1")};
    return LookupIPv4(ctx, host);
  };
  const std::vector<std::string> candidates = {
      "127.0.0.1:443",          "relay.test:443",   "",           "pipe", "relay.test:8443",
      "[::ffff:10.0.0.7]:5000", "[2001:db8::1]:80", "127.0.0.1:9"};
  std::vector<std::string> got;
  for (const auto& a : TransportIPv4(core::Context::Background(), candidates, lookup)) {
    got.push_back(IPv4Text(a));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1", "203.0.113.5", "127.0.0.1", "10.0.0.7"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "relay.test", "::ffff:10.0.0.7",
                                             "2001:db8::1"}));
}

// A device that records what Configure does.
class RecordingDevice : public endpoint::Device, public RouteConfigurer {
 public:
  explicit RecordingDevice(bool fail_configure) : fail_(fail_configure) {}
  core::Status Close() override { return core::Ok(); }
  core::Status Configure(const core::Context&, const endpoint::IPv4Prefix& prefix) override {
    // Recorded before the failure, so the refused case can still check which address was tried.
    configured = prefix.String();
    if (fail_) return core::Fail("address refused");
    return core::Ok();
  }
  core::Status ConfigureRoutes(const core::Context&,
                               std::span<const endpoint::IPv4Prefix> prefixes) override {
    routes = std::vector<endpoint::IPv4Prefix>(prefixes.begin(), prefixes.end());
    return core::Ok();
  }
  std::array<uint8_t, 6> MAC() const override { return {}; }
  std::string Name() const override { return "rec"; }
  core::Result<std::vector<uint8_t>> ReadFrame() override { return core::Fail("none"); }
  std::optional<std::vector<uint8_t>> TryReadFrame() override {
    if (held.empty()) return std::nullopt;
    // Leaves held empty, so the next call reports no frame.
    return std::exchange(held, {});
  }
  core::Status WriteFrame(std::span<const uint8_t>) override { return core::Ok(); }

  std::vector<uint8_t> held;  // the frame TryReadFrame finds, once
  std::string configured;
  // No value means ConfigureRoutes was never called; an empty list means it was called with no
  // routes.
  std::optional<std::vector<endpoint::IPv4Prefix>> routes;

 private:
  bool fail_;
};

TEST(WorkspaceTAPTest, ConfigureAppliesThePlan) {
  struct Case {
    std::string name;
    WorkspaceTAPRoutes plan;
    bool fail;
    std::string want_address;
    // No value expects no call at all, while an empty list expects a call that passes no routes,
    // as in the host-address-only row.
    std::optional<std::vector<std::string>> want_routes;
  };
  const Case cases[] = {
      {"whole prefix",
       {false, {P("10.1.0.0/16")}},
       false,
       "192.168.10.50/24",
       std::vector<std::string>{"10.1.0.0/16"}},
      {"host address only", {true, {}}, false, "192.168.10.50/32", std::vector<std::string>{}},
      {"refused address installs no routes",
       {false, {P("10.1.0.0/16")}},
       true,
       "192.168.10.50/24",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_unique<RecordingDevice>(c.fail);
    // Taken before the move; it stays valid because tap owns the device until the end of this
    // iteration.
    auto* rec = device.get();
    WorkspaceTAP tap(std::move(device), c.plan);
    auto st = tap.Configure(core::Context::Background(), P("192.168.10.50/24"));
    EXPECT_EQ(st.has_value(), !c.fail);
    EXPECT_EQ(rec->configured, c.want_address);
    if (c.want_routes) {
      ASSERT_TRUE(rec->routes.has_value());
      EXPECT_EQ(Texts(*rec->routes), *c.want_routes);
    } else {
      EXPECT_FALSE(rec->routes.has_value());
    }
  }
}

// A frame the TAP already holds is found without waiting, so the device reader can forward a
// burst itself.
TEST(WorkspaceTAPTest, FramesAlreadyThereAreFoundWithoutWaiting) {
  auto device = std::make_unique<RecordingDevice>(false);
  // The content is arbitrary but must not be empty, since the device treats an empty held as no
  // frame.
  device->held = std::vector<uint8_t>(60, 0xab);
  WorkspaceTAP tap(std::move(device), {});
  auto frame = tap.TryReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 60u);
  EXPECT_FALSE(tap.TryReadFrame().has_value());
}

}  // namespace
}  // namespace movra::workspace
