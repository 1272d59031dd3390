// TAP devices, slots, addresses and routes in a network namespace that the test makes. Devices
// are opened on a thread that joined the namespace with setns(); a helper process holds one slot.
// Without the rights to make namespaces every case skips.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/drops.h"
#include "core/json.h"
#include "netadapter/shell_test_util.h"
#include "netadapter/rtnetlink.h"
#include "netadapter/tap_device.h"

extern char** environ;

namespace movra::netadapter {
namespace {

using namespace std::chrono_literals;

core::Json ShellJson(const std::string& command) {
  auto out = Shell(command);
  if (!out) return core::Json::array();
  auto json = core::ParseJson(*out);
  return json ? *json : core::Json::array();
}

// A field of ip's JSON as text (ip prints unnamed route protocols as numbers and leaves out
// "boot").
std::string Field(const core::Json& object, const char* key, std::string absent = "") {
  if (!object.contains(key)) return absent;
  const auto& value = object[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

endpoint::IPv4Prefix P(std::string_view text) { return *endpoint::ParseIPv4Prefix(text); }

std::string CodeOf(const core::Error& err) {
  const auto* op = err.As<endpoint::OperationError>();
  return op ? op->Code : "";
}

// Runs `fire` on a thread of its own once `after` has passed, unless it is destroyed first; the
// destructor returns only when that thread has ended, so `fire` may use what outlives the
// watchdog and nothing else.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds after, std::function<void()> fire)
      : thread_([this, after, fire = std::move(fire)] {
          bool stopped = false;
          {
            std::unique_lock lock(mu_);
            stopped = cv_.wait_for(lock, after, [this] { return stopped_; });
          }
          if (!stopped) fire();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

class TapNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and tap links";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    ns_ = fmt::format("mvtap-{}", ::getpid());
    if (!Shell("ip netns add " + ns_)) GTEST_SKIP() << "cannot make network namespaces here";
    made_ = true;
    Shell(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.disable_ipv6=1", ns_));
    Shell(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.default.disable_ipv6=1", ns_));
    run_root_ = std::filesystem::temp_directory_path() / ns_;
    std::filesystem::create_directories(run_root_);
    options_.lock.run_root = run_root_;
    options_.timings.wait = 2s;
  }
  void TearDown() override {
    if (made_) Shell("ip netns del " + ns_);
    if (!run_root_.empty()) std::filesystem::remove_all(run_root_);
  }

  // Runs f on a fresh thread inside the namespace.
  template <class F>
  void InNetns(F f) {
    std::thread thread([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    thread.join();
  }

  std::string Ip(const std::string& args) { return fmt::format("ip -n {} {}", ns_, args); }

  std::string ns_;
  bool made_ = false;
  std::filesystem::path run_root_;
  TAPOptions options_;
};

// A helper process that holds the tap link `name` until stopped.
class Holder {
 public:
  Holder(const std::string& ns, const std::string& name) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = "/run/netns/" + ns;
    const char* argv[] = {MOVRA_TAP_HOLDER, path.c_str(), name.c_str(), nullptr};
    if (::posix_spawn(&pid_, MOVRA_TAP_HOLDER, &actions, nullptr, const_cast<char**>(argv),
                      environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char buf[16] = {};
    ready_ = pid_ > 0 && ::read(out[0], buf, sizeof(buf)) > 0 &&
             std::string_view(buf).starts_with("ready");
    ::close(out[0]);
  }
  ~Holder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

TEST_F(TapNetnsTest, SessionSlotsBusyAndExhausted) {
  InNetns([&] {
    std::vector<std::unique_ptr<endpoint::Device>> devices;
    for (int i = 0; i < 2; ++i) {
      auto device = OpenSessionTAPDevice(core::Context::Background(), options_);
      ASSERT_TRUE(device) << device.error().Text();
      devices.push_back(std::move(*device));
    }
    EXPECT_EQ(devices[0]->Name(), "Movra");
    EXPECT_EQ(devices[1]->Name(), "Movra-01");

    // Another process holds slot 3's marked link: tap_busy, and the search goes on to slot 4.
    Holder holder(ns_, "Movra-02");
    ASSERT_TRUE(holder.Ready());
    ASSERT_TRUE(Shell(Ip("link set Movra-02 alias 'Movra TAP'")));
    auto direct = TapDevice::Open("Movra-02", false, options_);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().Is(ErrTAPBusy()));
    EXPECT_EQ(CodeOf(direct.error()), kCodeTAPBusy);
    auto next = OpenSessionTAPDevice(core::Context::Background(), options_);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ((*next)->Name(), "Movra-03");
    devices.push_back(std::move(*next));

    while (devices.size() < kSessionSlots - 1) {
      auto device = OpenSessionTAPDevice(core::Context::Background(), options_);
      ASSERT_TRUE(device) << device.error().Text();
      devices.push_back(std::move(*device));
    }
    auto seventeenth = OpenSessionTAPDevice(core::Context::Background(), options_);
    ASSERT_FALSE(seventeenth);
    EXPECT_EQ(CodeOf(seventeenth.error()), kCodeTAPPoolExhausted);
    EXPECT_EQ(seventeenth.error().Text(), kMsgTAPPoolExhausted);

    // Closing one frees its slot: the link goes with its descriptor.
    ASSERT_TRUE(devices[0]->Close());
    auto again = OpenSessionTAPDevice(core::Context::Background(), options_);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->Name(), "Movra");
  });
}

TEST_F(TapNetnsTest, ArpAnsweredByKernelAndCloseWakesReader) {
  InNetns([&] {
    auto device = OpenTAPDevice(core::Context::Background(), options_);
    ASSERT_TRUE(device) << device.error().Text();
    auto& tap = **device;
    EXPECT_EQ(tap.Name(), "Movra-TAP");
    auto mac = tap.MAC();
    EXPECT_EQ(mac[0] & 1, 0);
    ASSERT_TRUE(tap.Configure(core::Context::Background(), P("169.254.10.1/16")));

    EXPECT_NE(tap.WriteFrame(std::vector<uint8_t>(13)).error().Text().find("无效的以太网帧长度 13"),
              std::string::npos);
    EXPECT_FALSE(tap.WriteFrame(std::vector<uint8_t>(65536)));

    // who-has 169.254.10.1 tell 169.254.10.2 from 02:00:00:00:00:02.
    std::vector<uint8_t> arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2,   0,   0,  0, 0,
                                2,    0x08, 0x06, 0,    1,    0x08, 0,   6,   4,  0, 1,
                                2,    0,    0,    0,    0,    2,    169, 254, 10, 2, 0,
                                0,    0,    0,    0,    0,    169,  254, 10,  1};
    arp.resize(60);
    ASSERT_TRUE(tap.WriteFrame(arp));
    const auto is_answer = [&](const std::vector<uint8_t>& f) {
      return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 &&
             std::equal(mac.begin(), mac.end(), f.begin() + 22) &&
             std::equal(arp.begin() + 38, arp.begin() + 42, f.begin() + 28) && f[0] == 2 &&
             f[5] == 2;
    };
    bool answered = false;
    {
      // A kernel that never answers must not leave the read blocked: the device is closed after
      // 5 s. The watchdog is over before the device can go.
      Watchdog watchdog(5s, [&] { (void)tap.Close(); });
      for (int i = 0; i < 50 && !answered; ++i) {
        auto frame = tap.ReadFrame();
        if (!frame) break;
        answered = is_answer(*frame);
      }
    }
    EXPECT_TRUE(answered);
    // The look that does not wait finds the next answer once it is there.
    ASSERT_TRUE(tap.WriteFrame(arp));
    bool looked = false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !looked && std::chrono::steady_clock::now() < until;) {
      if (auto frame = tap.TryReadFrame()) {
        looked = is_answer(*frame);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_TRUE(looked);
    // A reader blocked with nothing to read is woken by Close.
    auto start = std::chrono::steady_clock::now();
    std::thread closer([&] {
      std::this_thread::sleep_for(100ms);
      (void)tap.Close();
    });
    auto blocked = tap.ReadFrame();
    closer.join();
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().Is(core::ErrClosed()));
    EXPECT_FALSE(tap.TryReadFrame()) << "a closed device has nothing to read";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(tap.WriteFrame(arp).error().Is(core::ErrClosed()));
    EXPECT_TRUE(tap.Configure(core::Context::Background(), P("169.254.10.1/16"))
                    .error()
                    .Is(core::ErrClosed()));
    device->reset();
  });
}

// Frames the kernel drops because the program does not read the link fast enough reach the
// dropped-frame counts, from the link's own statistics.
TEST_F(TapNetnsTest, KernelDropsOnTheLinkAreCounted) {
  InNetns([&] {
    auto device = OpenTAPDevice(core::Context::Background(), options_);
    ASSERT_TRUE(device) << device.error().Text();
    auto& tap = **device;
    const uint64_t before = core::Drops()[core::DropPoint::kTAP];
    // Far more frames than the link's queue holds, sent to it while nobody reads.
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = tap.Index();
    to.sll_halen = 6;
    std::vector<uint8_t> frame(60, 0);
    std::fill_n(frame.begin(), 6, 0xff);
    frame[6] = 2;
    frame[11] = 9;
    frame[12] = 0x88;  // a local experimental EtherType
    frame[13] = 0xb5;
    constexpr int kSent = 4000;
    int sent = 0;
    for (int i = 0; i < kSent; ++i) {
      if (::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) == static_cast<ssize_t>(frame.size()))
        ++sent;
    }
    ::close(fd);
    ASSERT_EQ(sent, kSent);
    RtnlSocket rtnl = *RtnlSocket::Open();
    auto dropped = rtnl.TxDropped(tap.Index());
    ASSERT_TRUE(dropped) << dropped.error().Text();
    EXPECT_GT(*dropped, 0u) << "the link's queue never filled";
    // The next read that may wait adds them.
    auto read = tap.ReadFrame();
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(core::Drops()[core::DropPoint::kTAP] - before, *dropped);
    (void)tap.Close();
  });
}

TEST_F(TapNetnsTest, AddressAndRoutesExactStateThenGone) {
  InNetns([&] {
    auto device = OpenTAPDevice(core::Context::Background(), options_);
    ASSERT_TRUE(device) << device.error().Text();
    auto& tap = **device;
    const auto bad = tap.Configure(core::Context::Background(), P("169.254.20.1/0"));
    EXPECT_EQ(bad.error().Text(), kMsgInvalidTAPAddress);
    ASSERT_TRUE(tap.Configure(core::Context::Background(), P("169.254.20.1/16")));
    EXPECT_EQ(tap.Configure(core::Context::Background(), P("169.254.20.9/16")).error().Text(),
              kMsgTAPConfigured);

    for (auto refused : {"0.0.0.0/1", "127.0.0.0/8", "224.0.0.0/4", "255.255.255.255/32"}) {
      std::vector<endpoint::IPv4Prefix> list = {P("198.51.100.0/24"), P(refused)};
      auto result = tap.ConfigureRoutes(core::Context::Background(), list);
      ASSERT_FALSE(result) << refused;
      EXPECT_EQ(CodeOf(result.error()), kCodeRouteConflict);
      EXPECT_EQ(result.error().Text(), kMsgRouteRefused);
    }
    std::vector<endpoint::IPv4Prefix> routes = {P("10.1.2.3/8"), P("198.51.100.0/24")};
    ASSERT_TRUE(tap.ConfigureRoutes(core::Context::Background(), routes));

    auto addr = ShellJson(Ip("-j addr show dev Movra-TAP"));
    ASSERT_EQ(addr.size(), 1u);
    std::vector<std::string> inet;
    for (const auto& a : addr[0]["addr_info"])
      if (a["family"] == "inet")
        inet.push_back(fmt::format("{}/{} brd {}", a["local"].get<std::string>(),
                                   a["prefixlen"].get<int>(), a.value("broadcast", "")));
    EXPECT_EQ(inet, std::vector<std::string>{"169.254.20.1/16 brd 169.254.255.255"});
    auto link = ShellJson(Ip("-j link show dev Movra-TAP"));
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].value("ifalias", ""), "Movra TAP");

    std::vector<std::string> got;
    for (const auto& r : ShellJson(Ip("-j route show table main dev Movra-TAP")))
      got.push_back(fmt::format("{} {} {}", r["dst"].get<std::string>(),
                                Field(r, "protocol", "boot"), r.value("metric", 0)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8 197 5", "169.254.0.0/16 kernel 0",
                                             "198.51.100.0/24 197 5"}));
    ASSERT_TRUE(tap.Close());
    EXPECT_FALSE(Shell(Ip("link show dev Movra-TAP")));
    EXPECT_EQ(Shell(Ip("-4 route show table main")).value_or("x"), "");
  });
}

// Routes and addresses that are not this program's are left alone, on a veth link whose
// state outlives the clean-up so that it can be looked at.
TEST_F(TapNetnsTest, ForeignRoutesAndAddressesLeftAlone) {
  if (!Shell(Ip("link add mvdum0 type veth peer name mvdum1")) ||
      !Shell(Ip("link set mvdum0 up")) || !Shell(Ip("link set mvdum1 up")))
    GTEST_SKIP() << "no veth links here";
  InNetns([&] {
    auto rtnl = RtnlSocket::Open();
    ASSERT_TRUE(rtnl);
    int index = static_cast<int>(::if_nametoindex("mvdum0"));
    ASSERT_GT(index, 0);
    TapAddressing addressing(std::move(*rtnl), index, options_.timings);

    ASSERT_TRUE(Shell(Ip("addr add 192.0.2.1/24 dev mvdum0")));
    auto present = addressing.Configure(core::Context::Background(), P("192.0.2.1/24"));
    EXPECT_EQ(present.error().Text(), kMsgAddressPresent);
    ASSERT_TRUE(addressing.Configure(core::Context::Background(), P("198.51.100.1/24")));
    // Removed and re-added by someone else: not ours any more.
    ASSERT_TRUE(Shell(Ip("addr del 198.51.100.1/24 dev mvdum0")));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(Shell(Ip("addr add 198.51.100.1/24 dev mvdum0")));
    EXPECT_TRUE(addressing.RemoveAddress());

    ASSERT_TRUE(Shell(Ip("route add 10.0.0.0/8 dev mvdum0 metric 5")));
    std::vector<endpoint::IPv4Prefix> routes = {P("10.0.0.0/8"), P("172.16.0.0/12"),
                                                P("192.168.0.0/16")};
    ASSERT_TRUE(addressing.ConfigureRoutes(core::Context::Background(), routes));
    EXPECT_EQ(addressing.RouteCount(), 2u);
    // 172.16/12 replaced by someone else's route of the same key.
    ASSERT_TRUE(Shell(Ip("route del 172.16.0.0/12 dev mvdum0 metric 5")));
    ASSERT_TRUE(Shell(Ip("route add 172.16.0.0/12 dev mvdum0 metric 5 proto static")));
    ASSERT_TRUE(addressing.RemoveRoutes(0));
    EXPECT_EQ(addressing.RouteCount(), 0u);

    std::vector<std::string> got;
    for (const auto& r : ShellJson(Ip("-j -4 route show table main dev mvdum0")))
      got.push_back(
          fmt::format("{} {}", r["dst"].get<std::string>(), Field(r, "protocol", "boot")));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8 boot", "172.16.0.0/12 static",
                                             "192.0.2.0/24 kernel", "198.51.100.0/24 kernel"}));
    auto addrs = Shell(Ip("-4 -o addr show dev mvdum0")).value_or("");
    EXPECT_NE(addrs.find("192.0.2.1/24"), std::string::npos);
    EXPECT_NE(addrs.find("198.51.100.1/24"), std::string::npos);
  });
}

}  // namespace
}  // namespace movra::netadapter
