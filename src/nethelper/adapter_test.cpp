// The adapter service as the unprivileged program uses it: every privileged act goes through the
// network helper, and frames pass over the descriptors it hands back. Runs in a network namespace
// the test makes; needs root for that, skips without it.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "netadapter/netadapter.h"
#include "netadapter/shell_test_util.h"
#include "netadapter/tap_device.h"

namespace movra::nethelper {
namespace {

using netadapter::InNetns;
using netadapter::Shell;
using namespace std::chrono_literals;

// Gives each test its own namespace with a veth pair: the tests capture on va and send from vb.
// The process id in the namespace name keeps parallel runs apart.
class HelperAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    ns_ = fmt::format("mva{}", ::getpid());
    if (!Shell("ip netns add " + ns_)) GTEST_SKIP() << "cannot make a network namespace";
    // Set before the next assertion can fail, so TearDown removes the namespace even after a
    // partial set-up and leaves alone one that was never made.
    made_ = true;
    ASSERT_TRUE(
        Run("ip link add va type veth peer name vb && ip link set va up && "
            "ip link set vb up"));
    netadapter::Options options;
    // The test itself runs as root, so without this answer the adapter could do the work directly
    // and never start the helper.
    options.elevated = [] { return core::Result<bool>(false); };  // as the installed program
    options.helper.executable = MOVRA_NETHELPER;
    options.tap.lock.run_root = dir_;
    adapter_ = netadapter::New(options);
  }
  void TearDown() override {
    adapter_.reset();
    if (made_) (void)Shell("ip netns del " + ns_);
  }
  // The command is wrapped in single quotes for sh, so it must not contain one itself.
  std::optional<std::string> Run(const std::string& command) {
    return Shell(fmt::format("ip netns exec {} sh -c '{}'", ns_, command));
  }

  std::string ns_;
  bool made_ = false;
  std::string dir_ = ::testing::TempDir();
  std::shared_ptr<netadapter::Adapter> adapter_;
};

TEST_F(HelperAdapterTest, TAPThroughTheHelper) {
  InNetns(ns_, [&] {
    // ASSERT macros return without a value, which a function returning int does not allow. The
    // inner lambda returns void and the outer one supplies the 0.
    [&] {
      ASSERT_TRUE(adapter_->PrepareTAP(core::Context::Background()));
      auto device = netadapter::OpenSessionTAP(core::Context::Background(), *adapter_);
      ASSERT_TRUE(device) << device.error().Text();
      // Routes are set through TapDevice itself, so the test needs the concrete type behind the
      // Device pointer.
      auto* tap = dynamic_cast<netadapter::TapDevice*>(device->get());
      ASSERT_NE(tap, nullptr);
      ASSERT_TRUE((*device)->Configure(core::Context::Background(),
                                       *endpoint::ParseIPv4Prefix("10.61.0.2/24")));
      const endpoint::IPv4Prefix routes[] = {*endpoint::ParseIPv4Prefix("10.62.0.0/16")};
      ASSERT_TRUE(tap->ConfigureRoutes(core::Context::Background(), routes));
      // A /1 is wider than a session route may be. The route added just before must survive this
      // refusal, which the listing below checks.
      const endpoint::IPv4Prefix wide[] = {*endpoint::ParseIPv4Prefix("0.0.0.0/1")};
      auto refused = tap->ConfigureRoutes(core::Context::Background(), wide);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().As<endpoint::OperationError>()->Code, "route_conflict");
      const std::string name = (*device)->Name();
      auto shown = Run("ip -4 -o addr show dev " + name + "; ip -4 route show dev " + name);
      ASSERT_TRUE(shown);
      EXPECT_NE(shown->find("10.61.0.2/24"), std::string::npos) << *shown;
      EXPECT_NE(shown->find("10.62.0.0/16 proto 197"), std::string::npos) << *shown;
      // A ping to the TAP's subnet comes out of the descriptor the helper handed over.
      std::thread ping([&] { (void)Run("ping -c 3 -i 0.2 -W 1 10.61.0.9"); });
      bool arp = false;
      for (int i = 0; i < 50 && !arp; ++i) {
        auto frame = (*device)->ReadFrame();
        ASSERT_TRUE(frame) << frame.error().Text();
        // The size check comes first because the type sits in the last two bytes of the 14-byte
        // Ethernet header. 0x0806 is ARP.
        arp = frame->size() >= 14 && (*frame)[12] == 0x08 && (*frame)[13] == 0x06;
      }
      ping.join();
      EXPECT_TRUE(arp);
      ASSERT_TRUE((*device)->Close());
      shown = Run("ip -4 route show dev " + name + " 2>&1; ip link show " + name + " 2>&1");
      // Closing the descriptor removes the link and its routes with it. The last ip command then
      // fails, so no output at all passes as well as output without the route.
      ASSERT_TRUE(!shown || shown->find("10.62.0.0") == std::string::npos);
    }();
    return 0;
  });
}

TEST_F(HelperAdapterTest, CaptureThroughTheHelperPutsVLANTagsBack) {
  InNetns(ns_, [&] {
    [&] {
      ASSERT_TRUE(adapter_->PrepareNpcap(core::Context::Background()));
      auto device =
          adapter_->OpenEthernet(core::Context::Background(), netadapter::InterfaceGUID("va"));
      ASSERT_TRUE(device) << device.error().Text();
      // A tagged frame sent on vb: the kernel takes the tag off before the capture sees it.
      int raw = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
      ASSERT_GE(raw, 0);
      sockaddr_ll to{};
      to.sll_family = AF_PACKET;
      to.sll_ifindex = static_cast<int>(::if_nametoindex("vb"));
      to.sll_halen = 6;
      // The frame is a broadcast with an 802.1Q tag at bytes 12 to 15: type 0x8100, then 0x2007,
      // which is priority 1 shifted left by 13 plus VLAN 7. The inner type 0x88b5 is reserved for
      // local experiments, so no protocol stack takes it up.
      std::vector<uint8_t> sent(64, 0);
      std::fill_n(sent.begin(), 6, 0xff);
      sent[6] = 0x02;
      sent[12] = 0x81;
      sent[14] = 0x20;  // priority 1
      sent[15] = 7;     // VLAN 7
      sent[16] = 0x88;
      sent[17] = 0xb5;
      sent[18] = 0x5a;
      bool tagged = false;
      // Sends again after each round of polls, up to 20 times 20 polls 5 ms apart, so a missing
      // frame costs about two seconds. Unrelated frames are read and passed over.
      for (int i = 0; i < 20 && !tagged; ++i) {
        ASSERT_EQ(::sendto(raw, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to)),
                  static_cast<ssize_t>(sent.size()));
        for (int j = 0; j < 20 && !tagged; ++j) {
          auto frame = (*device)->TryReadFrame();
          if (!frame) {
            ::usleep(5000);
            continue;
          }
          // Compares all 64 bytes. A frame whose tag was not put back would be four bytes shorter
          // and never match.
          tagged = *frame == sent;
        }
      }
      ::close(raw);
      EXPECT_TRUE(tagged);
      // Injection over the same descriptor.
      std::vector<uint8_t> out(60, 0);
      std::fill_n(out.begin(), 6, 0xff);
      out[6] = 0x02;
      out[12] = 0x88;
      out[13] = 0xb5;
      EXPECT_TRUE((*device)->WriteFrame(out));
      EXPECT_TRUE((*device)->Close());
    }();
    return 0;
  });
}

// A burst of several reads' worth of frames over the helper's socket arrives whole and in order.
TEST_F(HelperAdapterTest, CapturedBurstThroughTheHelperWholeAndInOrder) {
  InNetns(ns_, [&] {
    [&] {
      auto device =
          adapter_->OpenEthernet(core::Context::Background(), netadapter::InterfaceGUID("va"));
      ASSERT_TRUE(device) << device.error().Text();
      // Comes to 53, three times 16 and five more, so the burst does not end on a multiple of 16.
      constexpr int kFrames = 3 * 16 + 5;
      // The two sizes are the shortest Ethernet frame without its checksum and a full one, 14
      // bytes of header plus 1500 of payload.
      for (size_t size : {size_t{60}, size_t{1514}}) {
        ASSERT_TRUE(netadapter::SendNumberedBurst("vb", kFrames, size));
        std::vector<int> numbers = netadapter::ReadNumbered(**device, kFrames, 5s);
        // The numbers must be exactly 0 to 52, so a lost, doubled or reordered frame makes the
        // vectors differ.
        std::vector<int> want(kFrames);
        for (int i = 0; i < kFrames; ++i) want[i] = i;
        EXPECT_EQ(numbers, want) << size << " bytes";
      }
      EXPECT_TRUE((*device)->Close());
    }();
    return 0;
  });
}

}  // namespace
}  // namespace movra::nethelper
