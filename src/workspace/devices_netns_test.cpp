// The device lists and the watcher over the real adapter inventory, in a network namespace the
// test makes (one dummy link with TEST-NET addresses; no traffic leaves the namespace). The
// service runs on a thread that joined the namespace, so its watcher lists that namespace's links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "netadapter/netadapter.h"
#include "netadapter/shell_test_util.h"
#include "workspace/page.h"
#include "workspace/page_service_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netadapter::Shell;

bool JoinNetns(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

class DevicesNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    ns_ = "mvws-" + std::to_string(::getpid());
    if (!Shell("ip netns add " + ns_)) GTEST_SKIP() << "cannot make network namespaces here";
    made_ = true;
    const std::string ip = "ip -n " + ns_ + " ";
    bool dummy = Shell(ip + "link add mvw0 type dummy") || Shell(ip + "link add mvw0 type ifb");
    ASSERT_TRUE(dummy) << "cannot make a software link";
    for (const std::string& step :
         {"ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
          ip + "link set lo up", ip + "addr add 192.0.2.10/24 dev mvw0", ip + "link set mvw0 up"}) {
      ASSERT_TRUE(Shell(step)) << step;
    }
    char tmpl[] = "/tmp/workspace-devices-netns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Options o = testing::PageServiceOptions(root_, "127.0.0.1:9");
    o.control = testing::IdleControl;
    o.devices.adapter = netadapter::New();
    o.devices.list_drivers = []() -> core::Result<std::vector<winbackend::Driver>> {
      return std::vector<winbackend::Driver>{};
    };
    o.device_watch.interval = 20ms;
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    changes_.Install(*service_);
  }
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    if (made_) Shell("ip netns del " + ns_);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The service's Run (and so its watcher) inside the namespace.
  void Run() {
    runner_ = std::thread([this] {
      if (!JoinNetns(ns_)) {
        ADD_FAILURE() << "setns into " << ns_ << " failed";
        return;
      }
      service_->Run();
    });
  }
  // The page's adapter list as seen from the namespace.
  std::vector<endpoint::Interface> Adapters() {
    std::vector<endpoint::Interface> out;
    std::thread t([&] {
      if (!JoinNetns(ns_)) return;
      auto [list, st] = service_->ListNetworkAdapters(core::Context::Background());
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      out = std::move(list);
    });
    t.join();
    return out;
  }
  int Changes() const { return changes_.Count(); }

  std::string ns_;
  bool made_ = false;
  fs::path root_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
  testing::DeviceChanges changes_;
};

TEST_F(DevicesNetnsTest, TheWatcherSeesLinksAndAddressesOfTheRealInventory) {
  Run();
  ASSERT_TRUE(testing::WaitUntil([&] { return Changes() == 1; }));
  auto list = Adapters();
  ASSERT_EQ(list.size(), 1u);  // loopback cannot be shared
  EXPECT_EQ(list[0].Name, "mvw0");
  EXPECT_TRUE(list[0].CanBridge);
  EXPECT_EQ(list[0].IPv4, (std::vector<std::string>{"192.0.2.10/24"}));

  // An address alone is a change.
  ASSERT_TRUE(Shell("ip -n " + ns_ + " addr add 192.0.2.11/24 dev mvw0"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Changes() == 2; }));
  EXPECT_EQ(Adapters()[0].IPv4, (std::vector<std::string>{"192.0.2.10/24", "192.0.2.11/24"}));
  std::this_thread::sleep_for(200ms);  // ten more passes: no further event
  EXPECT_EQ(Changes(), 2);

  // The link goes away.
  ASSERT_TRUE(Shell("ip -n " + ns_ + " link del mvw0"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Changes() == 3; }));
  EXPECT_TRUE(Adapters().empty());
}

}  // namespace
}  // namespace movra::workspace
