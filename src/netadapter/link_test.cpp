/*
 * Tests the link rules on hand-made rows, with no real interface needed. Two baseline rows, one
 * virtual and one physical, are copied and altered per case, so each table entry shows only the
 * fields that matter to it. The tables check status, kind and the server check, including which
 * rule wins when several match. Later tests cover GUID and MAC texts, error mapping and the rights
 * check made when capture is prepared.
 */
#include "netadapter/link.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>

#include <unistd.h>

#include <cerrno>
#include <regex>

#include "endpoint/adapter.h"
#include "netadapter/netadapter.h"

namespace movra::netadapter {
namespace {

using enum OperState;

// An admin-up virtual Ethernet link with carrier: a veth whose peer is up.
LinkRow Veth() {
  // The unaltered row passes the server check and counts as connected, so a different result in a
  // table comes from the case's own change.
  LinkRow row;
  row.Name = "veth0";
  row.Type = ARPHRD_ETHER;
  row.Flags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
  row.Oper = kUp;
  row.Carrier = true;
  row.Address = {0x02, 0, 0, 0, 0, 1};
  row.LinkKind = "veth";
  return row;
}

// Hardware is the field that moves the row from VirtualEthernet to PhysicalEthernet; the address,
// flags and carrier stay those of the veth.
LinkRow Nic() {
  LinkRow row = Veth();
  row.Name = "enp1s0";
  row.LinkKind.clear();
  row.Hardware = true;
  return row;
}

// row after change.
template <class F>
LinkRow With(LinkRow row, F change) {
  // row is a copy, so a change stays within its own case.
  change(row);
  return row;
}

// Covers each label ConnectionStatus can return, with rows that match several rules to fix their
// order.
TEST(LinkRulesTest, ConnectionStatusFirstMatchingRuleWins) {
  struct Case {
    const char* what;
    LinkRow row;
    bool connected;
    std::string_view label;
  };
  const Case cases[] = {
      {"up with carrier", Veth(), true, kStatusConnected},
      {"admin down wins over everything",
       With(Veth(),
            [](LinkRow& r) {
              // Each of these three values matches a rule of its own (disabled, not present,
              // disconnected); the administrative state is tested first and wins.
              r.Flags = 0;
              r.Oper = kNotPresent;
              r.Carrier = false;
            }),
       false, kStatusDisabled},
      {"not present", With(Veth(), [](LinkRow& r) { r.Oper = kNotPresent; }), false,
       kStatusNotPresent},
      {"peer down (lower layer down, carrier off)",
       With(Veth(),
            [](LinkRow& r) {
              // The missing carrier decides before the operational state is looked at, so the
              // label is not the lower-layer one. The next case clears the carrier report to reach
              // that label.
              r.Oper = kLowerLayerDown;
              r.Carrier = false;
            }),
       false, kStatusDisconnected},
      {"lower layer down, carrier unreported",
       With(Veth(),
            [](LinkRow& r) {
              r.Oper = kLowerLayerDown;
              r.Carrier.reset();
            }),
       false, kStatusLowerLayerDown},
      {"cable pulled",
       With(Nic(),
            [](LinkRow& r) {
              // Same order as for the veth: the carrier rule answers before kDown could give its
              // own label.
              r.Oper = kDown;
              r.Carrier = false;
            }),
       false, kStatusDisconnected},
      {"dummy: unknown state with carrier", With(Veth(), [](LinkRow& r) { r.Oper = kUnknown; }),
       true, kStatusEnabled},
      {"physical, unknown state with carrier", With(Nic(), [](LinkRow& r) { r.Oper = kUnknown; }),
       true, kStatusConnected},
      {"physical up, carrier unreported", With(Nic(), [](LinkRow& r) { r.Carrier.reset(); }), false,
       kStatusUnknown},
      {"virtual up, carrier unreported", With(Veth(), [](LinkRow& r) { r.Carrier.reset(); }), true,
       kStatusEnabled},
      {"down with carrier", With(Veth(), [](LinkRow& r) { r.Oper = kDown; }), false, kStatusDown},
      {"testing", With(Veth(), [](LinkRow& r) { r.Oper = kTesting; }), false, kStatusTesting},
      {"dormant", With(Veth(), [](LinkRow& r) { r.Oper = kDormant; }), false, kStatusDormant},
  };
  for (const auto& c : cases) {
    // physical is derived from the row, as CheckServerEthernet does, so a case cannot pair a row
    // with a flag that contradicts it.
    LinkStatus status = ConnectionStatus(c.row, PhysicalEthernet(c.row));
    EXPECT_EQ(status.connected, c.connected) << c.what;
    EXPECT_EQ(status.label, c.label) << c.what;
  }
}

// Checks both results on the same row because they can differ: a device that is not present keeps
// its physical kind but cannot be bridged.
TEST(LinkRulesTest, KindAndShareable) {
  struct Case {
    const char* what;
    LinkRow row;
    std::string_view kind;
    bool can_bridge;
  };
  const Case cases[] = {
      {"wired NIC", Nic(), kKindPhysicalEthernet, true},
      {"wired NIC not present", With(Nic(), [](LinkRow& r) { r.Oper = kNotPresent; }),
       kKindPhysicalEthernet, false},
      {"cable pulled stays shareable",
       With(Nic(),
            [](LinkRow& r) {
              // CanBridge ignores the carrier, so this row stays shareable although the server
              // check would refuse it for now.
              r.Oper = kDown;
              r.Carrier = false;
            }),
       kKindPhysicalEthernet, true},
      {"Wi-Fi",
       With(Nic(),
            [](LinkRow& r) {
              // The type is still ARPHRD_ETHER and Hardware is still set, so only the wireless
              // facts keep this card from being a wired adapter.
              r.Wireless = true;
              r.DevType = "wlan";
            }),
       kKindWireless, false},
      {"Bluetooth PAN", With(Nic(), [](LinkRow& r) { r.DevType = "bluetooth"; }), kKindBluetooth,
       false},
      {"loopback",
       With(Veth(),
            [](LinkRow& r) {
              // Either the type or the flag alone would be enough for the loopback kind.
              r.Type = ARPHRD_LOOPBACK;
              r.Flags |= IFF_LOOPBACK;
              r.LinkKind = "";
            }),
       kKindLoopback, false},
      {"tun",
       With(Veth(),
            [](LinkRow& r) {
              // The tunnel kind follows from the type; having no address only makes the row
              // resemble a real tun link.
              r.Type = ARPHRD_NONE;
              r.Address.clear();
            }),
       kKindTunnel, false},
      {"ipip",
       With(Veth(),
            [](LinkRow& r) {
              r.Type = ARPHRD_TUNNEL, r.Address = {0, 0, 0, 0};
            }),
       kKindTunnel, false},
      {"ppp", With(Veth(), [](LinkRow& r) { r.Type = ARPHRD_PPP; }), kKindPPP, false},
      {"mobile broadband", With(Nic(), [](LinkRow& r) { r.DevType = "wwan"; }),
       kKindMobileBroadband, false},
      {"hardware Ethernet without a 6-byte MAC",
       With(Nic(),
            [](LinkRow& r) {
              // Three bytes fail the Ethernet test, so the row is not physical and drops through
              // to the hardware Ethernet rule of Kind.
              r.Address = {1, 2, 3};
            }),
       kKindEthernet, false},
      {"CAN controller",
       With(Nic(),
            [](LinkRow& r) {
              // Hardware that is neither Ethernet nor one of the types listed earlier ends at the
              // last hardware rule.
              r.Type = ARPHRD_CAN;
              r.Address.clear();
            }),
       kKindOtherAdapter, false},
      {"veth", Veth(), kKindVirtual, true},
      {"bridge", With(Veth(), [](LinkRow& r) { r.LinkKind = "bridge"; }), kKindVirtual, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kind(c.row, PhysicalEthernet(c.row)), c.kind) << c.what;
    EXPECT_EQ(CanBridge(c.row), c.can_bridge) << c.what;
  }
}

// The code and the message are both compared, because several refusals share adapter_unavailable
// and only the message shows which rule answered.
TEST(LinkRulesTest, CheckServerEthernetRulesInOrder) {
  struct Case {
    const char* what;
    LinkRow row;
    bool managed_tap;
    std::string_view code;  // empty: accepted
    std::string_view message;
  };
  const Case cases[] = {
      {"accepted", Veth(), false, "", ""},
      {"managed TAP first, even when down", With(Veth(), [](LinkRow& r) { r.Flags = 0; }), true,
       "adapter_unavailable", kMsgManagedTAP},
      {"Wi-Fi", With(Nic(), [](LinkRow& r) { r.Wireless = true; }), false, "adapter_unavailable",
       kMsgNotEthernet},
      {"not present", With(Nic(), [](LinkRow& r) { r.Oper = kNotPresent; }), false,
       "adapter_unavailable", kMsgAdapterNotPresent},
      {"cable pulled",
       With(Nic(),
            [](LinkRow& r) {
              // Accepted by CanBridge but refused here: the message is the common prefix with the
              // status label appended.
              r.Oper = kDown;
              r.Carrier = false;
            }),
       false, "adapter_disconnected", "所选以太网适配器未连接"},
      {"admin down", With(Veth(), [](LinkRow& r) { r.Flags = 0; }), false, "adapter_disconnected",
       "所选以太网适配器已禁用"},
      {"peer down",
       With(Veth(),
            [](LinkRow& r) {
              r.Oper = kLowerLayerDown;
              r.Carrier = false;
            }),
       false, "adapter_disconnected", "所选以太网适配器未连接"},
  };
  for (const auto& c : cases) {
    auto status = CheckServerEthernet(c.row, c.managed_tap);
    // An empty code marks the case that must succeed; there is no error to inspect, so the loop
    // moves on.
    if (c.code.empty()) {
      EXPECT_TRUE(status.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.what;
    const auto* op = status.error().As<endpoint::OperationError>();
    // Has to be an assertion that stops the test, since op is dereferenced next.
    ASSERT_NE(op, nullptr) << c.what;
    EXPECT_EQ(op->Code, c.code) << c.what;
    EXPECT_EQ(op->Message, c.message) << c.what;
  }
}

TEST(LinkRulesTest, GUIDIsStableBracedUpperCaseAndPerName) {
  std::string guid = InterfaceGUID("eth0");
  // The fixed 8 is the version digit and [89AB] the variant digit; the other digits come straight
  // from the hash.
  EXPECT_TRUE(std::regex_match(
      guid,
      std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << guid;
  EXPECT_EQ(InterfaceGUID("eth0"), guid);
  EXPECT_NE(InterfaceGUID("eth1"), guid);
  std::string lower = guid;
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(SameGUID(lower, guid));
  EXPECT_FALSE(SameGUID(InterfaceGUID("eth1"), guid));
  // Without its opening brace the text has 37 characters instead of 38, so the length check
  // refuses it.
  EXPECT_FALSE(SameGUID(guid.substr(1), guid));
}

TEST(LinkRulesTest, MACText) {
  EXPECT_EQ(MACText({}), "");
  EXPECT_EQ(MACText({0x02, 0xAB, 0, 0x10, 0xff, 1}), "02:ab:00:10:ff:01");
  // Twenty pairs of digits and nineteen colons make 59 characters.
  EXPECT_EQ(MACText(std::vector<uint8_t>(20, 0x80)).size(), 20u * 3 - 1);  // InfiniBand
  // One byte over the limit of 32 gives an empty text, not a shortened one.
  EXPECT_EQ(MACText(std::vector<uint8_t>(33, 1)), "");
}

// EPERM and EACCES must give the same code and fixed message, dropping the action; another errno
// keeps the action and adds the system's text.
TEST(LinkRulesTest, OSErrorMapsPermissionToAdminRequired) {
  struct Case {
    int err;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {EPERM, "admin_required", "请以管理员身份运行 Movra"},
      {EACCES, "admin_required", "请以管理员身份运行 Movra"},
      {ENOBUFS, "adapter_unavailable", "Npcap 网卡写入失败（no buffer space available）"},
  };
  for (const auto& c : cases) {
    core::Error err = OSError("Npcap 网卡写入", c.err);
    const auto* op = err.As<endpoint::OperationError>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Code, c.code);
    EXPECT_EQ(err.Text(), c.message);
  }
}

// Preparing capture only checks the library and the rights: nothing is downloaded, no progress.
TEST(PrepareNpcapTest, ChecksRightsAndNeverReportsProgress) {
  struct Case {
    core::Result<bool> elevated;
    std::string_view code;  // empty: Ok
  };
  // The third case is a rights check that itself fails, which must be told apart from a plain
  // "no": it gives adapter_unavailable, not admin_required.
  const Case cases[] = {
      {true, ""},
      {false, "admin_required"},
      {core::Fail(core::Error::New("capget: operation not permitted")), "adapter_unavailable"},
  };
  for (const auto& c : cases) {
    Options options;
    // Replaces the real rights check, so the result does not depend on who runs the test. The
    // lambda refers to c, which outlives the adapter made in the same iteration.
    options.elevated = [&] { return c.elevated; };
    auto adapter = New(options);
    int reports = 0;
    auto status =
        PrepareNpcap(core::Context::Background(), *adapter, [&](NpcapProgress) { ++reports; });
    EXPECT_EQ(reports, 0);
    if (c.code.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().As<endpoint::OperationError>()->Code, c.code);
  }
  // The context is cancelled before the call, and the cancellation must come back as the error.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(New()->PrepareNpcap(ctx).error().Is(core::ErrCanceled()));
  // The real check is tested only as root, where the expected answer is known; for another user it
  // could depend on how the process was started.
  if (::geteuid() == 0) {
    EXPECT_EQ(Elevated(), core::Result<bool>(true));
  }
}

}  // namespace
}  // namespace movra::netadapter
