// Root tests in network namespaces that the test makes: two namespaces joined by veth pairs, plus
// dummy, bridge and tap links. Code that must see a namespace runs on a thread that joined it with
// setns() (which moves only that thread); sockets opened there stay in that namespace. Without the
// rights to make namespaces every case skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "endpoint/adapter.h"
#include "netadapter/netadapter.h"
#include "netadapter/pcap_device.h"
#include "netadapter/shell_test_util.h"

namespace movra::netadapter {
namespace {

using namespace std::chrono_literals;

const endpoint::OperationError* Op(const core::Error& err) {
  return err.As<endpoint::OperationError>();
}

// Namespace "a" (the sharing host) and "b" (the segment's other station):
//   a:mva0 <-> b:mvb0   veth, both up; b has 169.254.77.2/16
//   a:mvc0 <-> b:mvc1   veth, peer down
//   a:mvd0              dummy (or ifb), up, 192.0.2.1/24 and 198.51.100.7/25 (listed in that order)
//   a:mvdown            dummy (or ifb), admin down
//   a:mvbr0             bridge without ports (kernels differ on its carrier)
//   a:mvtap0            tap without a reader; a:mvtap1 tap with the alias "Movra TAP" (managed)
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    a_ = fmt::format("mvna-{}", ::getpid());
    b_ = fmt::format("mvnb-{}", ::getpid());
    if (!Shell("ip netns add " + a_)) GTEST_SKIP() << "cannot make network namespaces here";
    made_a_ = true;
    ASSERT_TRUE(Shell("ip netns add " + b_));
    made_b_ = true;
    const std::string a = "ip -n " + a_ + " ";
    const std::string b = "ip -n " + b_ + " ";
    const std::string steps[] = {
        // No IPv6 chatter (router solicitations, MLD) on the test links.
        "ip netns exec " + a_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + a_ + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip netns exec " + b_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + b_ + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        a + "link set lo up",
        a + "link add mva0 type veth peer name mvb0 netns " + b_,
        a + "link set mva0 up",
        b + "link set mvb0 up",
        b + "addr add 169.254.77.2/16 dev mvb0",
        a + "link add mvc0 type veth peer name mvc1 netns " + b_,
        a + "link set mvc0 up",
        a + "addr add 198.51.100.7/25 dev mvd0",
        a + "addr add 192.0.2.1/24 dev mvd0",
        a + "link set mvd0 up",
        a + "link add mvbr0 type bridge",
        a + "link set mvbr0 up",
        a + "tuntap add dev mvtap0 mode tap",
        a + "link set mvtap0 up",
        a + "tuntap add dev mvtap1 mode tap",
        a + "link set mvtap1 alias 'Movra TAP'",
    };
    // Two software links in "unknown" operational state with carrier: dummy where the kernel has
    // it, else ifb (the same shape for the rules).
    for (const char* name : {"mvd0", "mvdown"}) {
      bool made = Shell(a + "link add " + name + " type dummy") ||
                  Shell(a + "link add " + name + " type ifb");
      ASSERT_TRUE(made) << "cannot make " << name;
    }
    for (const auto& step : steps) ASSERT_TRUE(Shell(step)) << step;
    adapter_ = New();
  }

  void TearDown() override {
    // Deleting a namespace removes its links, and a veth with either end.
    if (made_a_) Shell("ip netns del " + a_);
    if (made_b_) Shell("ip netns del " + b_);
  }

  core::Result<std::unique_ptr<endpoint::Device>> OpenInA(std::string_view name,
                                                          Adapter* adapter = nullptr) {
    adapter = adapter != nullptr ? adapter : adapter_.get();
    std::string guid = InterfaceGUID(name);
    return InNetns(a_, [&] { return adapter->OpenEthernet(core::Context::Background(), guid); });
  }

  std::string a_, b_;
  bool made_a_ = false, made_b_ = false;
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(NetnsTest, InventoryMatchesIpAndLabelsFollowTheRules) {
  auto list = InNetns(a_, [&] { return adapter_->Interfaces(core::Context::Background()); });
  ASSERT_TRUE(list.has_value()) << list.error().Text();

  // What ip reports, by name.
  auto links_text = Shell("ip -n " + a_ + " -j link show");
  auto addrs_text = Shell("ip -n " + a_ + " -j addr show");
  ASSERT_TRUE(links_text && addrs_text);
  auto links = core::ParseJson(*links_text);
  auto addrs = core::ParseJson(*addrs_text);
  ASSERT_TRUE(links && addrs);
  std::map<std::string, std::string> mac_by_name;
  std::map<std::string, bool> no_carrier;
  for (const auto& link : *links) {
    mac_by_name[link["ifname"]] = link.value("address", "");
    for (const auto& flag : link["flags"]) no_carrier[link["ifname"]] |= flag == "NO-CARRIER";
  }
  std::map<std::string, std::vector<std::string>> ipv4_by_name;
  for (const auto& link : *addrs) {
    auto& list_for = ipv4_by_name[link["ifname"]];
    for (const auto& info : link["addr_info"])
      if (info["family"] == "inet")
        list_for.push_back(
            fmt::format("{}/{}", info["local"].get<std::string>(), info["prefixlen"].get<int>()));
    std::sort(list_for.begin(), list_for.end());
  }

  std::vector<std::string> names;
  for (const auto& row : *list) {
    names.push_back(row.Name);
    EXPECT_EQ(row.GUID, InterfaceGUID(row.Name));
    ASSERT_TRUE(mac_by_name.contains(row.Name)) << row.Name;
    EXPECT_EQ(row.MAC, mac_by_name[row.Name]) << row.Name;
    EXPECT_EQ(row.IPv4, ipv4_by_name[row.Name]) << row.Name;
  }
  // Every link but the managed TAP, sorted by name.
  EXPECT_EQ(names,
            (std::vector<std::string>{"lo", "mva0", "mvbr0", "mvc0", "mvd0", "mvdown", "mvtap0"}));
  EXPECT_EQ(mac_by_name.size(), names.size() + 1);

  struct Want {
    std::string_view kind, status;
    bool connected, can_bridge;
  };
  const std::map<std::string, Want> want = {
      {"lo", {kKindLoopback, kStatusEnabled, true, false}},
      {"mva0", {kKindVirtual, kStatusConnected, true, true}},
      {"mvc0", {kKindVirtual, kStatusDisconnected, false, true}},
      {"mvd0", {kKindVirtual, kStatusEnabled, true, true}},
      {"mvdown", {kKindVirtual, kStatusDisabled, false, true}},
      {"mvtap0", {kKindVirtual, kStatusDisconnected, false, true}},
  };
  for (const auto& row : *list) {
    if (row.Name == "mvbr0") {
      EXPECT_EQ(row.Kind, kKindVirtual);
      EXPECT_TRUE(row.CanBridge);
      EXPECT_EQ(row.Connected, !no_carrier["mvbr0"]);
      continue;
    }
    const Want& w = want.at(row.Name);
    EXPECT_EQ(row.Kind, w.kind) << row.Name;
    EXPECT_EQ(row.Status, w.status) << row.Name;
    EXPECT_EQ(row.Connected, w.connected) << row.Name;
    EXPECT_EQ(row.CanBridge, w.can_bridge) << row.Name;
  }
  EXPECT_EQ((*list)[4].IPv4, (std::vector<std::string>{"192.0.2.1/24", "198.51.100.7/25"}));
}

TEST_F(NetnsTest, OpenEthernetRefusals) {
  struct Case {
    std::string name;
    std::string_view code;
    std::string message;
  };
  const Case cases[] = {
      {"lo", "adapter_unavailable", std::string(kMsgNotEthernet)},
      {"mvtap1", "adapter_unavailable", std::string(kMsgManagedTAP)},
      {"mvdown", "adapter_disconnected", "所选以太网适配器已禁用"},
      {"mvc0", "adapter_disconnected", "所选以太网适配器未连接"},
      {"mvtap0", "adapter_disconnected", "所选以太网适配器未连接"},
      {"nosuch0", "adapter_unavailable", std::string(kMsgAdapterNotFound)},
  };
  for (const auto& c : cases) {
    auto device = OpenInA(c.name);
    ASSERT_FALSE(device.has_value()) << c.name;
    ASSERT_NE(Op(device.error()), nullptr) << c.name;
    EXPECT_EQ(Op(device.error())->Code, c.code) << c.name;
    EXPECT_EQ(device.error().Text(), c.message) << c.name;
  }

  Options not_elevated;
  not_elevated.elevated = [] { return core::Result<bool>(false); };
  auto unprivileged = New(not_elevated);
  auto refused = OpenInA("mva0", unprivileged.get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Op(refused.error())->Code, "admin_required");

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  std::string guid = InterfaceGUID("mva0");
  auto cancelled = InNetns(a_, [&] { return adapter_->OpenEthernet(ctx, guid); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(core::ErrCanceled()));
}

// An ARP request (broadcast) from sender_mac/sender_ip for target_ip.
std::vector<uint8_t> ArpRequest(std::array<uint8_t, 6> sender_mac, std::array<uint8_t, 4> sender_ip,
                                std::array<uint8_t, 4> target_ip) {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), sender_mac.begin(), sender_mac.end());
  f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01});
  f.insert(f.end(), sender_mac.begin(), sender_mac.end());
  f.insert(f.end(), sender_ip.begin(), sender_ip.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), target_ip.begin(), target_ip.end());
  f.resize(60, 0);
  return f;
}

bool IsArp(const std::vector<uint8_t>& f, uint16_t op) {
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == (op >> 8) &&
         f[21] == (op & 0xff);
}

// Reads until match holds or the deadline passes; every frame read goes to seen.
bool ReadUntil(endpoint::Device& device, std::chrono::steady_clock::duration within,
               const std::function<bool(const std::vector<uint8_t>&)>& match,
               std::vector<std::vector<uint8_t>>* seen = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = device.ReadFrame();
    if (!frame) {
      ADD_FAILURE() << "read failed: " << frame.error().Text();
      return false;
    }
    if (seen != nullptr) seen->push_back(*frame);
    if (match(*frame)) return true;
  }
  return false;
}

TEST_F(NetnsTest, CaptureAndInjectOnVeth) {
  auto opened = OpenInA("mva0");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<endpoint::Device> device = std::move(*opened);
  EXPECT_EQ(device->Name(), "mva0");
  auto peer_mac_text = Shell("ip -n " + b_ + " -j link show mvb0");
  ASSERT_TRUE(peer_mac_text);
  std::string peer_mac = (*core::ParseJson(*peer_mac_text))[0]["address"];

  auto configured = device->Configure(core::Context::Background(), {{169, 254, 77, 1}, 16});
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().Text(), "不能通过 Movra 配置 Server 网卡的 IP");

  // The peer's kernel looks for 169.254.77.1: its ARP requests are captured.
  std::thread ping([&] { Shell("ip netns exec " + b_ + " ping -c 2 -i 0.5 -W 1 169.254.77.1"); });
  bool captured = ReadUntil(*device, 5s, [&](const std::vector<uint8_t>& f) {
    return IsArp(f, 1) && MACText({f.begin() + 6, f.begin() + 12}) == peer_mac &&
           std::equal(f.begin() + 38, f.begin() + 42, std::begin({169, 254, 77, 1}));
  });
  ping.join();
  EXPECT_TRUE(captured) << "no ARP request from the peer";

  // An injected ARP request from a station that does not exist is answered by the peer's
  // kernel; the request itself never comes back to our reader.
  const std::array<uint8_t, 6> fake_mac = {0x02, 0x4d, 0x56, 0x00, 0x00, 0x09};
  auto request = ArpRequest(fake_mac, {169, 254, 77, 9}, {169, 254, 77, 2});
  std::vector<std::vector<uint8_t>> seen;
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    ASSERT_TRUE(device->WriteFrame(request).has_value());
    answered = ReadUntil(
        *device, 2s,
        [&](const std::vector<uint8_t>& f) {
          return IsArp(f, 2) && std::equal(fake_mac.begin(), fake_mac.end(), f.begin());
        },
        &seen);
  }
  EXPECT_TRUE(answered) << "the peer did not answer the injected ARP request";
  for (const auto& f : seen) EXPECT_NE(f, request) << "own injection captured back";

  // Only the sending handle is spared its frames: a second handle on the adapter sees them, as it
  // sees every frame the host sends.
  auto second = OpenInA("mva0");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  ASSERT_TRUE(device->WriteFrame(request).has_value());
  EXPECT_TRUE(ReadUntil(**second, 2s, [&](const std::vector<uint8_t>& f) { return f == request; }))
      << "a second handle did not see the injection";
  EXPECT_TRUE((*second)->Close().has_value());

  // Frame lengths: 14 and 1514 go out; 13 and 65,536 are refused with a plain error; one frame
  // above the MTU is dropped and counted, and the device stays usable.
  auto* pcap_device = dynamic_cast<PcapDevice*>(device.get());
  ASSERT_NE(pcap_device, nullptr);
  std::vector<uint8_t> frame(14, 0);
  std::copy(fake_mac.begin(), fake_mac.end(), frame.begin() + 6);
  EXPECT_TRUE(device->WriteFrame(frame).has_value());
  frame.resize(1514);
  EXPECT_TRUE(device->WriteFrame(frame).has_value());
  for (size_t bad : {size_t{13}, size_t{65536}}) {
    auto refused = device->WriteFrame(std::vector<uint8_t>(bad, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), fmt::format("无效的以太网帧长度 {}", bad));
    EXPECT_EQ(Op(refused.error()), nullptr);
  }
  EXPECT_EQ(pcap_device->DroppedWrites(), 0u);
  frame.resize(9000);
  EXPECT_TRUE(device->WriteFrame(frame).has_value());
  EXPECT_EQ(pcap_device->DroppedWrites(), 1u);
  EXPECT_TRUE(device->WriteFrame(request).has_value());

  // A burst goes out in one call by the same rules: the frame above the MTU is dropped and
  // counted, the others go (a second handle sees the last); a refused length refuses the burst.
  auto watcher = OpenInA("mva0");
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Text();
  frame.resize(1514);
  frame[20] = 0x5a;
  const std::vector<uint8_t> big(9000, 0), short_frame(13, 0);
  const std::vector<std::span<const uint8_t>> burst = {request, big, request, frame};
  EXPECT_TRUE(device->WriteFrames(burst).has_value());
  EXPECT_EQ(pcap_device->DroppedWrites(), 2u);
  EXPECT_TRUE(ReadUntil(**watcher, 2s, [&](const std::vector<uint8_t>& f) { return f == frame; }))
      << "the burst's last frame did not go out";
  EXPECT_TRUE((*watcher)->Close().has_value());
  const std::vector<std::span<const uint8_t>> refused_burst = {request, short_frame};
  auto refused = device->WriteFrames(refused_burst);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "无效的以太网帧长度 13");

  EXPECT_TRUE(device->Close().has_value());
}

// A burst of several reads' worth of frames arrives whole and in order, read as the read task
// reads: one waiting read, then what the capture already holds.
TEST_F(NetnsTest, CapturedBurstWholeAndInOrder) {
  auto opened = OpenInA("mva0");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  constexpr int kFrames = 3 * 16 + 5;
  for (size_t size : {size_t{60}, size_t{1514}}) {
    ASSERT_TRUE(InNetns(b_, [&] { return SendNumberedBurst("mvb0", kFrames, size); }));
    std::vector<int> numbers = ReadNumbered(**opened, kFrames, 5s);
    std::vector<int> want(kFrames);
    for (int i = 0; i < kFrames; ++i) want[i] = i;
    EXPECT_EQ(numbers, want) << size << " bytes";
  }
  // Looks alone (no waiting read) still see frames that came after an empty look.
  while ((*opened)->TryReadFrame()) {
  }
  ASSERT_TRUE(InNetns(b_, [&] { return SendNumberedBurst("mvb0", 1); }));
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto frame = (*opened)->TryReadFrame();
    seen = frame && frame->size() >= 14 && (*frame)[12] == 0x88 && (*frame)[13] == 0xb5;
    if (!frame) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(seen) << "a look that does not wait never saw the frame";
  EXPECT_TRUE((*opened)->Close().has_value());
}

TEST_F(NetnsTest, CloseWakesABlockedReader) {
  auto opened = OpenInA("mva0");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<endpoint::Device> device = std::move(*opened);
  std::atomic<bool> returned{false};
  std::optional<core::Error> read_error;
  std::thread reader([&] {
    // Stray frames may arrive; read until the device fails (bounded by the close below).
    for (int i = 0; i < 10000; ++i) {
      auto frame = device->ReadFrame();
      if (!frame) {
        read_error = frame.error();
        break;
      }
    }
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(device->Close().has_value());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(read_error.has_value());
  EXPECT_TRUE(read_error->Is(core::ErrClosed()));
  EXPECT_TRUE(device->Close().has_value());
  EXPECT_TRUE(device->ReadFrame().error().Is(core::ErrClosed()));
  EXPECT_TRUE(device->WriteFrame(std::vector<uint8_t>(60, 0)).error().Is(core::ErrClosed()));
}

TEST_F(NetnsTest, ReadFailsSoonAfterThePeerGoesDown) {
  auto opened = OpenInA("mva0");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<endpoint::Device> device = std::move(*opened);
  std::thread peer_down([&] {
    std::this_thread::sleep_for(200ms);
    Shell("ip -n " + b_ + " link set mvb0 down");
  });
  auto started = std::chrono::steady_clock::now();
  std::optional<core::Error> read_error;
  for (int i = 0; i < 10000 && !read_error; ++i) {
    if (std::chrono::steady_clock::now() - started > 5s) break;
    if (auto frame = device->ReadFrame(); !frame) read_error = frame.error();
  }
  peer_down.join();
  ASSERT_TRUE(read_error.has_value()) << "read did not fail within 5 s";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_NE(Op(*read_error), nullptr);
  EXPECT_EQ(Op(*read_error)->Code, "adapter_unavailable");
  EXPECT_EQ(read_error->Text(), "所选以太网适配器未连接");
  EXPECT_TRUE(device->Close().has_value());
}

}  // namespace
}  // namespace movra::netadapter
