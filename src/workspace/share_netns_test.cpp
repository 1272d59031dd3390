// The local share on the real platform adapter: a veth in a network namespace that the test
// makes, shared together with a J2534 driver to the test control server, then withdrawn.
//
// The test's thread moves into a fresh network namespace of its own (unshare) before the control
// server, the service and their threads exist, so all of them, and the capture on the veth, live
// there; the veth's peer sits in a second namespace. Both go away in TearDown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "netadapter/link.h"
#include "netadapter/netadapter.h"
#include "netadapter/shell_test_util.h"
#include "tests/support/controlserver/controlserver.h"
#include "workspace/local_share.h"
#include "workspace/offline_options_for_test.h"
#include "workspace/share_access_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;
using Access = ShareTestAccess;
using namespace std::chrono_literals;
using netadapter::Shell;

// Drives the service through a whole share with real adapter code and a simulated driver. SetUp
// builds the namespaces, the veth pair and the control server, or skips where the rights for that
// are missing; the test then starts a share, compares the published request with the veth's
// addresses, and stops it. TearDown also runs after a skipped or failed SetUp, so moved_,
// made_peer_ and the null checks tell it how much there is to undo.
class ShareNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    // Uses thread-self because unshare moves only the calling thread. TearDown returns through
    // this descriptor.
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    // The process id keeps parallel runs apart: process 4321 uses mvsp-4321.
    peer_ = fmt::format("mvsp-{}", ::getpid());
    if (!Shell("ip netns add " + peer_)) GTEST_SKIP() << "cannot make network namespaces here";
    made_peer_ = true;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare";
    moved_ = true;
    // Steps with this prefix act in the peer's namespace; the others act in the new namespace of
    // this thread, which the shell inherits.
    const std::string p = "ip -n " + peer_ + " ";
    for (const std::string& step : {
             // Loopback is down in a new network namespace, and local connections need it.
             std::string("ip link set lo up"),
             "ip link add mvs0 type veth peer name mvs1 netns " + peer_,
             std::string("ip addr add 192.0.2.1/24 dev mvs0"),
             std::string("ip link set mvs0 up"),
             p + "addr add 192.0.2.2/24 dev mvs1",
             p + "link set mvs1 up",
         }) {
      ASSERT_TRUE(Shell(step)) << step;
    }
    char tmpl[] = "/tmp/workspace-share-netns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto server = controlserver::ControlServer::Start({});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // Shutdown has to precede the join, which would otherwise wait for a Run that nobody ended.
    // The service is destroyed after its runner has finished and before the server stops.
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    if (server_) server_->Stop();
    if (!root_.empty()) fs::remove_all(root_);
    // The veth goes with either of its namespaces.
    if (moved_) {
      // The test runner goes on using this thread, so it must not stay in the test's namespace.
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
    }
    if (made_peer_) Shell("ip netns del " + peer_);
    if (home_ns_ >= 0) ::close(home_ns_);
  }

  int home_ns_ = -1;
  bool moved_ = false, made_peer_ = false;
  std::string peer_;
  fs::path root_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
};

TEST_F(ShareNetnsTest, SharesAVethAndAJ2534Driver) {
  auto adapter = netadapter::New();
  Options o = testing::ServerOptions(root_, server_->Address());
  o.share.adapter = adapter;
  o.share.list_adapters = [adapter](const core::Context& ctx) { return adapter->Interfaces(ctx); };
  const std::string driver_id(64, 'a');
  o.share.list_drivers = [driver_id] {
    winbackend::Driver d;
    d.ID = driver_id;
    d.Name = "Simulated PassThru";
    d.API = "04.04";
    // With x64, PrepareShare skips the staging of the 32-bit host, so that option can stay unset.
    d.Architecture = "x64";
    return core::Result<std::vector<winbackend::Driver>>(std::vector<winbackend::Driver>{d});
  };
  o.share.read_registry_profile = [](const winbackend::Driver&) {
    // Success with a null profile means none was found: validation is skipped, and the machine's
    // registry is not read.
    return core::Result<j2534::RegistryProfilePtr>(nullptr);
  };
  auto built = WorkspaceService::New(std::move(o));
  ASSERT_TRUE(built) << built.error().Text();
  service_ = std::move(*built);
  runner_ = std::thread([this] { service_->Run(); });
  ASSERT_TRUE(server_->WaitForStream(Access::DeviceUUID(*service_), 10s));
  // The server seeing the stream does not yet mean that rpc_ is set, and StartShare fails without
  // it. Waits up to 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && !Access::Connected(*service_); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Access::Connected(*service_));

  ShareConfig config;
  config.networkAdapterId = netadapter::InterfaceGUID("mvs0");
  config.j2534DeviceId = driver_id;
  config.maxConnections = 4;
  auto started = service_->StartShare(core::Context::Background(), config);
  ASSERT_TRUE(started) << started.error().Text();

  // This reference outlives the stop, so the session can still be examined after the service has
  // dropped the share.
  auto share = Access::Share(*service_);
  ASSERT_TRUE(share);
  EXPECT_TRUE(share->published);
  // Stricter than PrepareShare, which would also accept a session that waits for its adapter.
  EXPECT_EQ(share->network->Snapshot().Status, "connected");
  const auto& published = share->request.config();
  EXPECT_EQ(published.network_adapter_name(), "mvs0");
  EXPECT_EQ(std::vector<std::string>(published.network_prefixes().begin(),
                                     published.network_prefixes().end()),
            std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(std::vector<std::string>(published.network_addresses().begin(),
                                     published.network_addresses().end()),
            std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(published.j2534_device_id(), driver_id);

  ASSERT_TRUE(service_->StopShare(core::Context::Background()));
  EXPECT_FALSE(Access::Share(*service_));
  // Shows that the stop shut the session down and did not merely drop the pointer.
  EXPECT_EQ(share->network->Snapshot().Status, "idle");
}

}  // namespace
}  // namespace movra::workspace
