// The local share against the test control server: the start's checks in order, what is
// published (alias IDs, adapter GUIDs in any case, the adapter's networks, the channel ID), the
// events and the stored last share, failed publishes and endpoints, the republish after a
// reconnection, the withdrawal of a stale share, and the stop in its forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "netadapter/netadapter.h"
#include "relay/server.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/fakedevices/fakedevices.h"
#include "workspace/fake_platform_for_test.h"
#include "workspace/files_for_test.h"
#include "workspace/local_share.h"
#include "workspace/offline_options_for_test.h"
#include "workspace/page.h"
#include "workspace/share_access_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;
using Access = ShareTestAccess;
using namespace std::chrono_literals;
using controlserver::ControlServer;
using controlserver::Fault;

constexpr std::string_view kGUID = "{0A1B2C3D-0000-4000-8000-00000000000A}";
const std::string kDriverID(64, 'a');
const std::string kAliasID(64, 'b');

class Raised {
 public:
  void Add(std::string_view name) {
    std::lock_guard lock(mu_);
    names_.emplace_back(name);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(names_, {});
  }
  bool Has(std::string_view name) {
    std::lock_guard lock(mu_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

template <class F>
bool WaitUntil(F f, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-share-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto server = ControlServer::Start({});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    endpoint::Interface eth;
    eth.GUID = std::string(kGUID);
    eth.Name = "veth-share";
    eth.Connected = true;
    eth.CanBridge = true;
    eth.IPv4 = {"192.168.1.20/24", "192.168.1.21/24"};
    fake_->SetInterfaces({eth});
  }
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    if (server_) server_->Stop();
    fs::remove_all(root_);
  }

  Options MakeOptions() {
    Options o = testing::ServerOptions(root_, server_->Address());
    o.share.adapter = std::make_shared<testing::FakePlatform>(fake_);
    o.share.list_adapters = [this](const core::Context& ctx) { return fake_->Interfaces(ctx); };
    o.share.list_drivers = [] {
      winbackend::Driver d;
      d.ID = kDriverID;
      d.AliasIDs = {kAliasID};
      d.Name = "Simulated PassThru";
      d.API = "04.04";
      d.Architecture = "x64";
      return core::Result<std::vector<winbackend::Driver>>(std::vector<winbackend::Driver>{d});
    };
    o.share.read_registry_profile = [](const winbackend::Driver&) {
      return core::Result<j2534::RegistryProfilePtr>(nullptr);
    };
    o.share.timings.watch = 100ms;
    o.share.timings.stop = 800ms;
    o.share.timings.network_shutdown = 2s;
    return o;
  }

  void Connect(Options o) {
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
    service_->SetEmit([this](std::string_view n, std::string_view) { raised_.Add(n); });
    uuid_ = Access::DeviceUUID(*service_);
    runner_ = std::thread([this] { service_->Run(); });
    ASSERT_TRUE(server_->WaitForStream(uuid_, 10s));
    ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }));
  }
  void Connect() { Connect(MakeOptions()); }

  static ShareConfig Config(std::string adapter, std::string j2534, std::string password = "") {
    ShareConfig c;
    c.networkAdapterId = std::move(adapter);
    c.j2534DeviceId = std::move(j2534);
    c.password = std::move(password);
    c.maxConnections = 8;
    return c;
  }

  // The requests of the calls to this method so far, in order.
  std::vector<std::string> Requests(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& c : server_->Calls()) {
      if (c.method == method) out.push_back(c.request);
    }
    return out;
  }

  core::Status Start(ShareConfig c) { return service_->StartShare(core::Context::Background(), c); }

  fs::path root_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<fakedevices::FakeAdapter> fake_ = std::make_shared<fakedevices::FakeAdapter>();
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
  std::string uuid_;
  Raised raised_;
};

// The checks of a start, in their order, and that none of them leaves a share.
TEST_F(ShareTest, StartChecksInOrder) {
  {
    auto s = WorkspaceService::New(MakeOptions());
    ASSERT_TRUE(s);
    // Not connected: refused before the request is looked at.
    EXPECT_EQ((*s)->StartShare(core::Context::Background(), Config("", "", "x")).error().Text(),
              "ControlDisconnected");
  }
  Connect();
  struct Case {
    std::string name;
    ShareConfig config;
    std::string want;
  };
  ShareConfig too_many = Config(std::string(kGUID), "");
  too_many.maxConnections = 129;
  const std::vector<Case> cases = {
      {"nothing to share, bad password", Config(" ", "", "12345a"), "DeviceUnavailable"},
      {"five digits and a letter", Config(std::string(kGUID), "", "12345a"), "InvalidShareConfig"},
      {"seven digits", Config(std::string(kGUID), "", "1234567"), "InvalidShareConfig"},
      {"other-script digits", Config("", kDriverID, "\u0661\u0662\u0663"), "InvalidShareConfig"},
      {"129 connections", too_many, "InvalidShareConfig"},
      {"unknown driver", Config("", std::string(64, 'c')), "DeviceUnavailable"},
      {"unknown adapter", Config("{0A1B2C3D-0000-4000-8000-00000000000B}", ""),
       "DeviceUnavailable"},
  };
  for (const Case& c : cases) {
    auto st = Start(c.config);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_FALSE(Access::Share(*service_)) << c.name;
  }
  EXPECT_TRUE(Requests("EnableShare").empty());

  ShareConfig limit = Config("", kDriverID);
  limit.maxConnections = 128;
  ASSERT_TRUE(Start(limit));
  EXPECT_EQ(Start(Config("", kDriverID)).error().Text(), "ShareAlreadyEnabled");
}

// A share without a driver list of its own finds its device in the page's list: the 04.04
// drivers of the device sources; a driver the page does not list is not shared.
TEST_F(ShareTest, DriversComeFromThePageListWithoutAListOfTheShare) {
  Options o = MakeOptions();
  o.share.list_drivers = nullptr;
  o.devices.list_drivers = [] {
    std::vector<winbackend::Driver> drivers(2);
    drivers[0].ID = kDriverID;
    drivers[0].Name = "Simulated PassThru";
    drivers[0].API = "04.04";
    drivers[0].Architecture = "x64";
    drivers[1] = drivers[0];
    drivers[1].ID = kAliasID;
    drivers[1].API = "05.00";
    return core::Result<std::vector<winbackend::Driver>>(drivers);
  };
  Connect(std::move(o));
  EXPECT_EQ(Start(Config("", kAliasID)).error().Text(), "DeviceUnavailable");
  ASSERT_TRUE(Start(Config("", kDriverID)));
  const auto published = Requests("EnableShare");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(kDriverID), std::string::npos) << published[0];
}

// An Ethernet adapter (GUID given in lower case) and a J2534 driver (by its alias ID) published
// with the adapter's networks and a channel ID; the events, the stored last share and the copy
// of the password.
TEST_F(ShareTest, PublishesBothResources) {
  Options o = MakeOptions();
  std::vector<std::string> copied;
  o.clipboard = [&copied](const std::string& text, std::function<void(bool)> done) {
    copied.push_back(text);
    done(true);
    return true;
  };
  Connect(std::move(o));
  std::string lower(kGUID);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  ASSERT_TRUE(Start(Config(" " + lower + " ", kAliasID, "012345")));

  const auto requests = Requests("EnableShare");
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_NE(r.find("network_adapter_id: \"" + std::string(kGUID) + "\""), std::string::npos) << r;
  EXPECT_NE(r.find("network_adapter_name: \"veth-share\""), std::string::npos) << r;
  EXPECT_NE(r.find("j2534_device_id: \"" + kDriverID + "\""), std::string::npos) << r;
  EXPECT_NE(r.find("j2534_device_name: \"Simulated PassThru\""), std::string::npos) << r;
  EXPECT_NE(r.find("network_prefixes: \"192.168.1.0/24\""), std::string::npos) << r;
  EXPECT_EQ(r.find("network_prefixes", r.find("network_prefixes") + 1), std::string::npos) << r;
  EXPECT_NE(r.find("network_addresses: \"192.168.1.20\""), std::string::npos) << r;
  EXPECT_NE(r.find("network_addresses: \"192.168.1.21\""), std::string::npos) << r;
  EXPECT_NE(r.find("password: \"<redacted>\""), std::string::npos) << r;  // sent, not shown

  auto share = Access::Share(*service_);
  ASSERT_TRUE(share);
  const std::string channel = share->request.config().network_channel_id();
  EXPECT_EQ(channel.size(), 26u);
  EXPECT_EQ(channel.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_TRUE(share->published);
  EXPECT_EQ(share->network->Snapshot().Status, "connected");
  EXPECT_EQ(Access::ShareState(*service_), std::make_pair(server_->ShareIDOf(uuid_), true));

  // share:status comes before share:resources.
  const auto names = raised_.Take();
  const auto status = std::find(names.begin(), names.end(), kEventShareStatus);
  const auto resources = std::find(names.begin(), names.end(), kEventShareResources);
  ASSERT_NE(status, names.end());
  ASSERT_NE(resources, names.end());
  EXPECT_LT(status, resources);

  const ShareConfig last = Access::LastShare(*service_);
  EXPECT_EQ(last.networkAdapterId, lower);
  EXPECT_EQ(last.j2534DeviceId, kDriverID);
  EXPECT_TRUE(last.password.empty());
  EXPECT_EQ(testing::ReadAll(service_->StatePath()).find("012345"), std::string::npos);

  ASSERT_TRUE(service_->CopySharePassword());
  ASSERT_TRUE(service_->CopyShareID());
  EXPECT_EQ(copied, (std::vector<std::string>{"012345", server_->ShareIDOf(uuid_)}));

  ASSERT_TRUE(service_->StopShare(core::Context::Background()));
  EXPECT_FALSE(Access::Share(*service_));
  EXPECT_EQ(share->network->Snapshot().Status, "idle");
  EXPECT_EQ(Requests("DisableShare").size(), 1u);
  EXPECT_EQ(service_->CopySharePassword().error().Text(), "ClipboardUnavailable");
}

// Without lists of its own the share takes the adapters and drivers the page lists: a shareable
// adapter starts, one the page would not offer does not.
TEST_F(ShareTest, StartsFromThePageListsByDefault) {
  struct Case {
    const char* name;
    bool can_bridge;
    bool starts;
  };
  for (const Case c : {Case{"shareable", true, true}, Case{"not bridgeable", false, false}}) {
    SCOPED_TRACE(c.name);
    endpoint::Interface eth;
    eth.GUID = std::string(kGUID);
    eth.Name = "veth-share";
    eth.Connected = true;
    eth.CanBridge = c.can_bridge;
    eth.IPv4 = {"192.168.1.20/24"};
    fake_->SetInterfaces({eth});
    Options o = MakeOptions();
    o.devices.adapter = o.share.adapter;
    o.devices.list_drivers = o.share.list_drivers;
    o.share.list_adapters = nullptr;
    o.share.list_drivers = nullptr;
    Connect(std::move(o));
    auto started = Start(Config(std::string(kGUID), kAliasID));
    EXPECT_EQ(started.has_value(), c.starts) << (started ? "" : started.error().Text());
    if (started) {
      EXPECT_TRUE(service_->StopShare(core::Context::Background()));
    } else {
      EXPECT_EQ(started.error().Text(), kDeviceUnavailable);
    }
    service_->Shutdown();
    runner_.join();
    service_.reset();
  }
}

// A publish the server refuses: the translated error, a best-effort disable and no share left.
TEST_F(ShareTest, FailedPublishLeavesNoShare) {
  Connect();
  server_->SetFault("EnableShare",
                    Fault{.fail = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now please")});
  auto st = Start(Config(std::string(kGUID), ""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ControlDisconnected");
  EXPECT_FALSE(Access::Share(*service_));
  EXPECT_EQ(Requests("DisableShare").size(), 1u);
  // The adapter's device was opened for the share and is closed again.
  ASSERT_EQ(fake_->Opened().size(), 1u);
  EXPECT_TRUE(fake_->Opened()[0]->IsClosed());
}

// The start's one limit covers the publish too: a control server slow to answer EnableShare
// ends the start at that limit, not at the publish's own, and leaves no share.
TEST_F(ShareTest, StartLimitCoversThePublish) {
  Options o = MakeOptions();
  o.share.timings.start = 400ms;
  Connect(std::move(o));
  server_->SetFault("EnableShare", Fault{.delay = 2s, .times = 1});
  const auto began = std::chrono::steady_clock::now();
  auto st = Start(Config("", std::string(kDriverID)));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ConnectionTimeout");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1600ms);
  EXPECT_FALSE(Access::Share(*service_));
  EXPECT_EQ(Requests("DisableShare").size(), 1u);
}

// An Ethernet session that cannot open its adapter fails the start; a running one that fails
// later is stopped by the watch, with app:error.
TEST_F(ShareTest, FailedEndpoint) {
  Options o = MakeOptions();
  o.share.timings.network_recovery = 300ms;
  o.share.endpoint_timings.first_backoff = 20ms;
  o.share.endpoint_timings.max_backoff = 100ms;
  Connect(std::move(o));
  fake_->QueueEthernet(fakedevices::FakeAdapter::Fails(
      endpoint::NewOperationError("adapter_unavailable", "网卡不可用")));
  auto st = Start(Config(std::string(kGUID), ""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "DeviceUnavailable");
  EXPECT_FALSE(Access::Share(*service_));
  EXPECT_TRUE(Requests("EnableShare").empty());

  ASSERT_TRUE(Start(Config(std::string(kGUID), "")));
  auto share = Access::Share(*service_);
  ASSERT_TRUE(share);
  raised_.Take();
  // The switchboard goes away under the session: it cannot reattach within its recovery window
  // and ends "failed".
  ASSERT_TRUE(share->switchboard->Close());
  ASSERT_TRUE(WaitUntil([&] { return !Access::Share(*service_); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return raised_.Has(kEventAppError); }));
  EXPECT_EQ(Requests("DisableShare").size(), 1u);
}

// After a reconnection the running share is published again with the same request; a share the
// server still shows without a local one is withdrawn.
TEST_F(ShareTest, RestoreAfterReconnect) {
  Connect();
  ASSERT_TRUE(Start(Config(std::string(kGUID), kDriverID, "123456")));
  const std::string first = Requests("EnableShare").at(0);

  ASSERT_TRUE(server_->Drop(uuid_));
  ASSERT_TRUE(WaitUntil([&] { return Requests("EnableShare").size() == 2; }, 10s));
  EXPECT_EQ(Requests("EnableShare")[1], first);  // same channel ID, same password
  EXPECT_TRUE(WaitUntil([&] { return Access::ShareState(*service_).second; }));

  auto forgotten = Access::Share(*service_);
  Access::SetShare(*service_, nullptr);
  // A slow build can see the first drop answered by more than one reconnection, each publishing
  // the share it still had; what counts is that none follows once the share is gone.
  const size_t published = Requests("EnableShare").size();
  ASSERT_TRUE(server_->Drop(uuid_));
  ASSERT_TRUE(WaitUntil([&] { return Requests("DisableShare").size() == 1; }, 10s));
  EXPECT_EQ(Requests("EnableShare").size(), published);
  forgotten->Close(2s);
}

// Stops: while the control connection is down the share is cleared at once; with a served
// session open the stop waits for its close or the stop budget; after shutdown began a page stop
// changes nothing and the shutdown's own stop removes the share.
TEST_F(ShareTest, StopForms) {
  Connect();
  ASSERT_TRUE(Start(Config("", kDriverID)));
  server_->SetFault("AuthChallenge",
                    Fault{.fail = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down for a while")});
  ASSERT_TRUE(server_->Drop(uuid_));
  ASSERT_TRUE(WaitUntil([&] { return !Access::Connected(*service_); }));
  ASSERT_TRUE(service_->StopShare(core::Context::Background()));
  EXPECT_FALSE(Access::Share(*service_));
  EXPECT_TRUE(Requests("DisableShare").empty());
  server_->ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }, 10s));

  // A session this PC serves, which the server knows nothing of: the stop waits the budget out.
  ASSERT_TRUE(Start(Config("", kDriverID)));
  const auto served = [&](const std::string& status) {
    pb::ControlEvent e;
    e.mutable_session()->set_session_id("served-1");
    e.mutable_session()->set_server_uuid(uuid_);
    e.mutable_session()->set_client_uuid("other-device");
    e.mutable_session()->set_relay_epoch(1);
    e.mutable_session()->set_status(status);
    ASSERT_TRUE(server_->Push(uuid_, e));
  };
  served("Connected");
  ASSERT_TRUE(WaitUntil([&] { return raised_.Has(kEventSessionCreated); }));
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->StopShare(core::Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 700ms);
  EXPECT_FALSE(Access::Share(*service_));

  // The session closes during the stop: the stop returns then.
  ASSERT_TRUE(Start(Config("", kDriverID)));
  served("Connected");
  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    served("Closed");
  });
  begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->StopShare(core::Context::Background()));
  const auto took = std::chrono::steady_clock::now() - begun;
  closer.join();
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 700ms);

  // Paths of the sharing side drain while the served sessions close, and the stop ends them
  // and waits for their end; a connecting-side path is left alone.
  ASSERT_TRUE(Start(Config("", kDriverID)));
  struct Running {
    std::shared_ptr<WorkspacePath> path = std::make_shared<WorkspacePath>();
    std::atomic<bool> finished{false};
    std::thread runner;
  };
  std::map<std::string, Running> running;
  for (const auto& [id, provider] : {std::pair{"served-path", true}, {"own-path", false}}) {
    Running& r = running[id];
    r.path->provider = provider;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    r.path->cancel = cancel;
    r.runner = std::thread([&r, ctx = ctx] {
      ctx.Wait();
      std::this_thread::sleep_for(100ms);  // its release
      r.finished = true;
      r.path->done.Close();
    });
    Access::AddPath(*service_, id, r.path);
  }
  ASSERT_TRUE(service_->StopShare(core::Context::Background()));
  Running& served_path = running["served-path"];
  EXPECT_TRUE(served_path.path->draining.load());
  EXPECT_TRUE(served_path.finished.load()) << "the stop returned before the path ended";
  EXPECT_FALSE(Access::HasPath(*service_, "served-path"));
  Running& own_path = running["own-path"];
  EXPECT_FALSE(own_path.path->draining.load());
  EXPECT_FALSE(own_path.finished.load());
  EXPECT_TRUE(Access::HasPath(*service_, "own-path"));
  own_path.path->cancel();
  for (auto& [id, r] : running) r.runner.join();

  ASSERT_TRUE(Start(Config("", kDriverID)));
  const size_t disables = Requests("DisableShare").size();
  std::thread stopper([&] { service_->Shutdown(); });
  ASSERT_TRUE(WaitUntil([&] { return Requests("DisableShare").size() > disables; }));
  stopper.join();
  EXPECT_FALSE(Access::Share(*service_));
  auto late = service_->StopShare(core::Context::Background());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(core::ErrCanceled())) << late.error().Text();
}

}  // namespace
}  // namespace movra::workspace
