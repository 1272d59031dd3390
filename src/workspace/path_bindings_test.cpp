// The connecting side's Ethernet binding runs a real Ethernet session over the one stream and the
// session TAP; the sharing side's Ethernet binding: which states of the share's Ethernet session
// take a member, the readiness byte written before the attachment, the member's channel as the
// switchboard is asked for it, and the release that closes the stream and waits for its end.
#include "workspace/path_bindings.h"

#include <gtest/gtest.h>

#include "fakedevices/fakedevices.h"
#include "net/pipe.h"
#include "relaypeer/relaypeer.h"
#include "workspace/fake_platform_for_test.h"
#include "workspace/path.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
namespace pb = ::movra::control::v1;

// The sharing side's binding of one channel kind over conn.
ChannelBinding ShareBinding(std::string_view kind, const pb::Session& session,
                            const pb::TransportPlan& plan, net::ConnPtr conn,
                            std::function<core::Status()> ready) {
  ChannelBinding b;
  b.kind = kind;
  b.provider = true;
  b.session = &session;
  b.plan = &plan;
  b.conn = std::move(conn);
  b.path = std::make_shared<WorkspacePath>();
  b.ready = std::move(ready);
  return b;
}

TEST(ShareEthernetBindingTest, StatesAndAttachment) {
  struct Case {
    std::string name;
    std::optional<std::string> status;
    bool binds;
  };
  const Case cases[] = {
      {"connected", "connected", true},
      {"waiting for its adapter", "waiting_adapter", true},
      {"reconnecting", "reconnecting", false},
      {"failed", "failed", false},
      {"idle", "idle", false},
      {"no Ethernet session", std::nullopt, false},
  };
  pb::Session session;
  session.set_session_id("s-1");
  session.set_virtual_network_prefix("169.254.100.7/16");
  session.mutable_config()->set_network_adapter_id("{A}");
  session.mutable_config()->set_network_channel_id("chan-9");
  pb::TransportPlan plan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<relay::LocalChannel> attached;
    relay::EndSignal end(0);
    BindingConfig config;
    config.share.ethernet_status = [&] { return c.status; };
    config.share.attach = [&](net::ConnPtr,
                              relay::LocalChannel ch) -> core::Result<relay::EndSignal> {
      attached = ch;
      return end;
    };
    auto bind = ProductBindings(config);
    auto [mine, theirs] = net::BufferedPipe(16);
    int readies = 0;
    auto bound =
        bind(core::Context::Background(), ShareBinding("network", session, plan, mine, [&] {
               ++readies;
               return ChannelReady(core::Context::Background(), mine, true);
             }));
    EXPECT_EQ(bound.has_value(), c.binds);
    if (!c.binds) {
      ASSERT_FALSE(bound.has_value());
      EXPECT_TRUE(bound.error().Text().starts_with("DeviceUnavailable")) << bound.error().Text();
      EXPECT_EQ(readies, 0);
      EXPECT_FALSE(attached.has_value());
      continue;
    }
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(readies, 1);
    uint8_t byte = 0;
    ASSERT_TRUE(theirs->Read(std::span(&byte, 1)).has_value());
    EXPECT_EQ(byte, kReadyByte);
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(attached->SessionID, "chan-9");
    EXPECT_EQ(attached->Resource, "ethernet");
    EXPECT_FALSE(attached->Provider);
    EXPECT_EQ(attached->VirtualIP, "169.254.100.7/16");
    // The attachment's end is the path's signal; the release closes the stream and waits for
    // that end, within its bound.
    EXPECT_FALSE((*bound)->Ended().TryRecv().has_value());
    std::thread ender([&] {
      std::this_thread::sleep_for(50ms);
      end.Close();
    });
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
    const auto start = std::chrono::steady_clock::now();
    (*bound)->Release(ctx);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ender.join();
    cancel();
    EXPECT_FALSE(theirs->Read(std::span(&byte, 1)).has_value());
  }
}

// The sharing side serves only the J2534 device its running share offers: a session naming
// another one, or any one when the share offers none, is refused before anything is written or
// started.
TEST(ShareJ2534BindingTest, ServesOnlyTheSharedDevice) {
  struct Case {
    std::string name;
    std::optional<std::string> shared;  // none: no hook
    std::string named;
    bool passes;  // goes on to the session's channel (which this test leaves unset)
  };
  const Case cases[] = {
      {"the shared device", "driver-a", "driver-a", true},
      {"another device", "driver-a", "driver-b", false},
      {"an Ethernet-only share", "", "driver-a", false},
      {"no share", std::nullopt, "driver-a", false},
      {"a session naming none", "driver-a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Session session;
    session.set_session_id("s-1");
    session.mutable_config()->set_j2534_device_id(c.named);
    pb::TransportPlan plan;
    BindingConfig config;
    if (c.shared) config.share.j2534_device = [&] { return *c.shared; };
    auto bind = ProductBindings(config);
    auto [mine, theirs] = net::BufferedPipe(16);
    int readies = 0;
    auto bound = bind(core::Context::Background(), ShareBinding("j2534", session, plan, mine, [&] {
                        ++readies;
                        return core::Ok();
                      }));
    ASSERT_FALSE(bound.has_value());
    const std::string text = bound.error().Text();
    EXPECT_TRUE(text.starts_with("DeviceUnavailable")) << text;
    EXPECT_EQ(text.find("no local channel") != std::string::npos, c.passes) << text;
    EXPECT_EQ(readies, 0);
  }
}

// Usable once the session is connected; its TAP gets the planned address form; a lost stream
// cannot be replaced (one stream), so the supervision check fails; the release stops the session.
TEST(MemberEthernetBindingTest, ConnectsOverTheOneStream) {
  auto fake = std::make_shared<fakedevices::FakeAdapter>();
  BindingConfig config;
  config.adapter = std::make_shared<testing::FakePlatform>(fake);
  auto bind = ProductBindings(config);
  pb::Session session;
  session.set_session_id("s-2");
  session.set_virtual_network_prefix("169.254.100.100/16");
  session.mutable_config()->set_network_adapter_id("{A}");
  session.mutable_config()->set_network_channel_id("chan-9");
  pb::TransportPlan plan;
  auto [mine, theirs] = net::Pipe();
  ChannelBinding b;
  b.kind = "network";
  b.session = &session;
  b.plan = &plan;
  b.conn = mine;
  b.path = std::make_shared<WorkspacePath>();
  b.routes.hostAddressOnly = true;
  b.ready = [] { return core::Ok(); };
  auto bound = bind(core::Context::Background(), b);
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();

  relaypeer::Link link(theirs);
  auto join = link.ReadControl();
  ASSERT_TRUE(join.has_value()) << join.error().Text();
  EXPECT_EQ(join->Kind, protocol::kKindJoin);
  ASSERT_TRUE(link.Send(relaypeer::Joined("chan-9", "t", "169.254.100.100", 16)));
  ASSERT_TRUE(link.ReadControl().has_value());  // ready
  ASSERT_TRUE(link.Send(relaypeer::ReadyAck("a_online")));
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool usable = false;
  while (!usable && std::chrono::steady_clock::now() < until) {
    auto u = (*bound)->Usable();
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    usable = *u;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(usable);
  uint32_t rtt = 0;
  EXPECT_TRUE((*bound)->Check(&rtt).has_value());
  ASSERT_EQ(fake->Opened().size(), 1u);
  const auto configured = fake->Opened()[0]->Configured();
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].String(), "169.254.100.100/32");

  ASSERT_TRUE(link.Close().has_value());
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < until + 5s) {
    failed = !(*bound)->Check(&rtt).has_value();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 6s);
  const auto start = std::chrono::steady_clock::now();
  (*bound)->Stop(ctx);
  (*bound)->Release(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  cancel();
}

}  // namespace
}  // namespace movra::workspace
