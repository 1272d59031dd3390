// The device lists, the device watcher and the guarded installation calls with a fake adapter
// and fake driver discovery: no control server, no system devices.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "workspace/devices.h"
#include "workspace/page.h"
#include "workspace/page_service_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Writes the mapping count directly, under j2534Client_, so a test can put the service into the
// mapped state without opening a real mapping.
struct WorkspaceServiceTestAccess {
  static void SetJ2534Mappings(WorkspaceService& s, int64_t n) {
    std::lock_guard lock(s.j2534Client_);
    s.j2534Mappings_ = n;
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Access = WorkspaceServiceTestAccess;
using Clock = std::chrono::steady_clock;

// The GUID is derived from the name, so "eth0" gives "{eth0}", and the other fields are fixed. Two
// calls with the same arguments therefore build equal entries, which the watcher tests need to
// tell a real change from a repeat.
endpoint::Interface Adapter(const std::string& name, bool can_bridge,
                            std::vector<std::string> ipv4 = {"10.0.0.5/24"}) {
  endpoint::Interface i;
  i.GUID = "{" + name + "}";
  i.Name = name;
  i.MAC = "02:00:00:00:00:01";
  i.Connected = true;
  i.IPv4 = std::move(ipv4);
  i.CanBridge = can_bridge;
  i.Kind = "有线网卡";
  i.Status = "已连接";
  return i;
}

// Any view other than "x64" yields the architecture "x86". The path is made up and nothing here
// opens it.
winbackend::Driver Driver(const std::string& id, std::string_view api, std::string view = "x64") {
  winbackend::Driver d;
  d.ID = id;
  d.Vendor = "Vendor";
  d.Name = "Device " + id;
  d.API = std::string(api);
  d.Architecture = view == "x64" ? "x64" : "x86";
  // The move has to come after the comparison above, which still reads view.
  d.RegistryView = std::move(view);
  d.Path = "/opt/vendor/" + id + ".so";
  return d;
}

// The machine's devices as the test sets them; counts the passes made over it. A pass reads the
// adapters first (as the service does) and gets the drivers of that same moment, so that a change
// made between the two reads never shows half.
class FakeInventory : public endpoint::Adapter {
 public:
  core::Result<std::vector<endpoint::Interface>> Interfaces(const core::Context& ctx) override {
    std::lock_guard lock(mu_);
    // Records how much time the caller's context still has at this moment. Without a deadline the
    // earlier value stays.
    if (auto d = ctx.Deadline()) last_budget_ = *d - Clock::now();
    // The snapshot is taken before the adapter error is returned, so a pass whose adapters fail
    // still gets the drivers of the same moment.
    pass_drivers_ = drivers_;
    pass_drivers_error_ = drivers_error_;
    if (adapters_error_) return core::Fail(*adapters_error_);
    return adapters_;
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenEthernet(const core::Context&,
                                                               std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenTAP(const core::Context&) override {
    return core::Fail("not used");
  }
  // Serves the snapshot taken by the last Interfaces call, not the current drivers_, so a test
  // that wants fresh drivers must have the adapters read first. The pass is counted here, as its
  // last read, and a failing pass counts too.
  core::Result<std::vector<winbackend::Driver>> Drivers() {
    std::lock_guard lock(mu_);
    ++passes_;
    cv_.notify_all();
    if (pass_drivers_error_) return core::Fail(*pass_drivers_error_);
    return pass_drivers_;
  }

  // Replaces both lists under one lock, so no pass can pair new adapters with old drivers.
  void Set(std::vector<endpoint::Interface> adapters, std::vector<winbackend::Driver> drivers) {
    std::lock_guard lock(mu_);
    adapters_ = std::move(adapters);
    drivers_ = std::move(drivers);
  }
  // Sets only the error and keeps the adapter list. Passing nullopt ends the failure and the same
  // adapters show up again.
  void FailAdapters(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    adapters_error_ = std::move(e);
  }
  void FailDrivers(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    drivers_error_ = std::move(e);
  }
  // Waits until n more passes have finished reading (the event of a pass, if any, follows its
  // read at once; a further pass makes sure it was raised).
  bool WaitPasses(int n) {
    std::unique_lock lock(mu_);
    // The target is relative to the count at the time of the call: with 7 passes done and n = 3 it
    // waits for 10. Passes made earlier never satisfy a later wait.
    const int until = passes_ + n;
    // Returns false when the passes do not arrive within 5 seconds, so a stuck watcher fails the
    // test instead of hanging it.
    return cv_.wait_for(lock, 5s, [&] { return passes_ >= until; });
  }
  std::chrono::steady_clock::duration LastBudget() {
    std::lock_guard lock(mu_);
    return last_budget_;
  }

 private:
  // Guards every field below, because the watcher reads from the service's thread while the test
  // changes the lists from its own.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<endpoint::Interface> adapters_;
  std::vector<winbackend::Driver> drivers_;
  std::optional<std::string> adapters_error_;
  std::optional<std::string> drivers_error_;
  // The drivers and their error as they stood at the last Interfaces call; Drivers answers from
  // these two.
  std::vector<winbackend::Driver> pass_drivers_;
  std::optional<std::string> pass_drivers_error_;
  int passes_ = 0;
  // Zero until a pass arrives with a deadline, so a check for a value above zero also proves that
  // a deadline was set.
  std::chrono::steady_clock::duration last_budget_{};
};

// Gives each test its own temporary directory, fake inventory and service. A test calls Build
// first and then, only if it needs the watcher, Run, which keeps the service's loop on runner_.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/workspace-devices-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    inventory_ = std::make_shared<FakeInventory>();
  }
  // The order matters. Shutdown lets Run return so that the join can finish, the service is
  // destroyed only once no thread uses it, and the directory goes last. The checks cover a test
  // that never built a service, never ran it or has already joined the thread.
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    fs::remove_all(root_);
  }

  Options MakeOptions() {
    Options o = testing::PageServiceOptions(root_, "127.0.0.1:9");
    // No control server: the connection only waits for the end of the service.
    o.control = testing::IdleControl;
    o.devices.adapter = inventory_;
    // The lambda holds its own shared_ptr, so the inventory lives as long as the service can call
    // it.
    o.devices.list_drivers = [inv = inventory_] { return inv->Drivers(); };
    // A short interval keeps the tests that wait for several passes quick.
    o.device_watch.interval = 10ms;
    return o;
  }
  void Build(Options o) {
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    // The counter is installed before Run can start, so the event of the very first pass is
    // counted as well.
    changes_.Install(*service_);
  }
  void Run() {
    runner_ = std::thread([this] { service_->Run(); });
  }
  int Changes() const { return changes_.Count(); }

  fs::path root_;
  std::shared_ptr<FakeInventory> inventory_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
  testing::DeviceChanges changes_;
};

// wlan0 drops out because it cannot bridge, and the rest keep their order. For drivers only the
// exact API text "04.04" counts: "04.4" is refused like "05.00", while the x86 registry view is no
// obstacle.
TEST_F(DevicesTest, ListsKeepShareableAdaptersAndJ2534Drivers0404) {
  Build(MakeOptions());
  inventory_->Set({Adapter("wlan0", false), Adapter("eth0", true), Adapter("eth1", true)},
                  {Driver("a", "04.04", "x64"), Driver("b", "05.00", "x64"),
                   Driver("c", "04.04", "x86"), Driver("d", "04.4", "x64")});
  auto [adapters, adapters_st] = service_->ListNetworkAdapters(core::Context::Background());
  ASSERT_TRUE(adapters_st.has_value());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].Name, "eth0");
  EXPECT_EQ(adapters[1].Name, "eth1");
  // Relies on the adapter listing above, which made the fake take its driver snapshot; asked
  // first, the fake would have returned no drivers.
  auto [drivers, drivers_st] = service_->ListJ2534Devices();
  ASSERT_TRUE(drivers_st.has_value());
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].ID, "a");
  EXPECT_EQ(drivers[1].ID, "c");

  // Devices that are present but unusable give empty lists and still a success.
  inventory_->Set({Adapter("wlan0", false)}, {Driver("b", "05.00")});
  auto [lists, st] = service_->RefreshDevices(core::Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(lists.networkAdapters.empty());
  EXPECT_TRUE(lists.j2534Devices.empty());
}

// One failing source must not cost the caller the other list: with only the registry failing, one
// adapter and no driver come back along with the error. When both fail, the adapter error comes
// first.
TEST_F(DevicesTest, RefreshReturnsBothListsAndJoinsTheErrorsOneALine) {
  Build(MakeOptions());
  inventory_->Set({Adapter("eth0", true)}, {Driver("a", "04.04")});
  struct Case {
    std::string name;
    std::optional<std::string> adapters_error;
    std::optional<std::string> drivers_error;
    size_t adapters;
    size_t drivers;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"both fine", std::nullopt, std::nullopt, 1, 1, std::nullopt},
      {"the registry fails", std::nullopt, "读取注册表失败", 1, 0, "读取注册表失败"},
      {"the adapters fail", "枚举网卡失败", std::nullopt, 0, 1, "枚举网卡失败"},
      {"both fail", "枚举网卡失败", "读取注册表失败", 0, 0, "枚举网卡失败\n读取注册表失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both errors are set in every round, so a failure from an earlier row cannot leak into the
    // next one.
    inventory_->FailAdapters(c.adapters_error);
    inventory_->FailDrivers(c.drivers_error);
    auto [lists, st] = service_->RefreshDevices(core::Context::Background());
    EXPECT_EQ(lists.networkAdapters.size(), c.adapters);
    EXPECT_EQ(lists.j2534Devices.size(), c.drivers);
    ASSERT_EQ(st.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(st.error().Text(), *c.error);
    }
  }
}

// A null adapter counts as a machine without adapters: an empty list with success, not an error.
TEST_F(DevicesTest, NoPlatformAdapterListsNothing) {
  Options o = MakeOptions();
  o.devices.adapter = nullptr;
  Build(std::move(o));
  auto [adapters, st] = service_->ListNetworkAdapters(core::Context::Background());
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(adapters.empty());
}

TEST_F(DevicesTest, TheWatcherRaisesOneEventForEachChangeAndNoneForAFailedPass) {
  Build(MakeOptions());
  // An empty machine equals the empty record: the first pass reports nothing.
  Run();
  // Three completed passes leave the watcher enough chances to raise an event wrongly before the
  // count is checked.
  ASSERT_TRUE(inventory_->WaitPasses(3));
  EXPECT_EQ(Changes(), 0);
  EXPECT_LE(inventory_->LastBudget(), std::chrono::steady_clock::duration(4s));
  // The budget is measured when the pass reaches the fake, slightly after the deadline was set, so
  // a range is checked and not an exact 4 seconds.
  EXPECT_GT(inventory_->LastBudget(), std::chrono::steady_clock::duration(3s));

  struct Step {
    std::string name;
    std::function<void()> change;
    int events;  // device:changed raised by this step
  };
  // The steps capture these two by reference and edit them in place, so each step builds on the
  // ones before it and their order matters. Steps that work on a copy named "with" leave them
  // untouched.
  auto adapters = std::vector{Adapter("eth0", true)};
  auto drivers = std::vector{Driver("a", "04.04")};
  const Step steps[] = {
      {"devices appear", [&] { inventory_->Set(adapters, drivers); }, 1},
      {"nothing changes", [] {}, 0},
      {"an address changes",
       [&] {
         adapters[0].IPv4 = {"10.0.0.6/24"};
         inventory_->Set(adapters, drivers);
       },
       1},
      {"a status label changes",
       [&] {
         adapters[0].Status = "未连接";
         inventory_->Set(adapters, drivers);
       },
       1},
      {"a driver alias appears",
       [&] {
         drivers[0].AliasIDs = {"alias"};
         inventory_->Set(adapters, drivers);
       },
       1},
      {"an adapter that cannot be shared appears",
       [&] {
         auto with = adapters;
         with.push_back(Adapter("wlan0", false));
         inventory_->Set(with, drivers);
       },
       0},
      {"a 05.00 driver appears",
       [&] {
         auto with = drivers;
         with.push_back(Driver("b", "05.00"));
         inventory_->Set(adapters, with);
       },
       0},
      {"the registry fails while the adapters change",
       [&] {
         // The address changes while the registry is failing, so this step must stay silent. The
         // change is not lost: the next step clears the error and its single event reports it.
         adapters[0].IPv4 = {"10.0.0.7/24"};
         inventory_->Set(adapters, drivers);
         inventory_->FailDrivers("读取注册表失败");
       },
       0},
      {"the registry is read again", [&] { inventory_->FailDrivers(std::nullopt); }, 1},
      {"the adapters fail", [&] { inventory_->FailAdapters("枚举网卡失败"); }, 0},
      {"the adapters are read again unchanged", [&] { inventory_->FailAdapters(std::nullopt); }, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Read before the change is made, so the difference below holds only the events of this step.
    const int before = Changes();
    s.change();
    // Two passes: one that sees the change, and one more that must not report it again.
    ASSERT_TRUE(inventory_->WaitPasses(3));
    EXPECT_EQ(Changes() - before, s.events);
  }
}

TEST_F(DevicesTest, TheWatcherStopsWithTheService) {
  Options o = MakeOptions();
  o.device_watch.interval = 1h;  // only the pass at start, then the wait
  Build(std::move(o));
  // Set before Run, so the first pass already differs from the empty record and raises the one
  // event awaited below.
  inventory_->Set({Adapter("eth0", true)}, {});
  Run();
  ASSERT_TRUE(testing::WaitUntil([&] { return Changes() == 1; }));
  const auto start = Clock::now();
  service_->Shutdown();
  runner_.join();
  // The watcher would otherwise sleep for an hour, so a quick join shows that Shutdown interrupts
  // the wait.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(Changes(), 1);
}

TEST_F(DevicesTest, InstallationCallsPassThroughUnlessJ2534MappingsExist) {
  Options o = MakeOptions();
  std::vector<std::string> called;
  // The installed flag tells the answers apart: only "get" returns false, so a result also shows
  // which facade call produced it.
  auto state = [](bool installed) {
    return Installations{{.Architecture = "x64", .Installed = installed, .Path = "/x/Movra.so"}};
  };
  o.j2534_installer = {
      .get = [&]() -> core::Result<Installations> {
        called.push_back("get");
        return state(false);
      },
      .prepare = [&]() -> core::Result<Installations> {
        called.push_back("prepare");
        return state(true);
      },
      .install = [&]() -> core::Result<Installations> {
        called.push_back("install");
        return state(true);
      },
      .uninstall = [&]() -> core::Result<Installations> {
        called.push_back("uninstall");
        return core::Fail("请以管理员身份运行后安装或卸载虚拟 J2534 设备");
      },
  };
  Build(std::move(o));

  using Call = core::Result<Installations> (WorkspaceService::*)();
  struct Case {
    std::string name;
    Call call;
    int64_t mappings;
    std::string reached;  // the facade call made, "" for none
    std::optional<std::string> error;
    bool installed;
  };
  // While mappings exist, reading the state still works, preparing falls back to "get" and changes
  // nothing, and installing or uninstalling is refused before the facade is reached.
  const Case cases[] = {
      {"state", &WorkspaceService::GetJ2534Installation, 0, "get", std::nullopt, false},
      {"state while mapped", &WorkspaceService::GetJ2534Installation, 2, "get", std::nullopt,
       false},
      {"prepare", &WorkspaceService::PrepareJ2534Installation, 0, "prepare", std::nullopt, true},
      {"prepare while mapped", &WorkspaceService::PrepareJ2534Installation, 1, "get", std::nullopt,
       false},
      {"install", &WorkspaceService::InstallJ2534, 0, "install", std::nullopt, true},
      {"install while mapped", &WorkspaceService::InstallJ2534, 1, "",
       std::string(kJ2534MappingsActive), false},
      {"uninstall fails in the facade", &WorkspaceService::UninstallJ2534, 0, "uninstall",
       "请以管理员身份运行后安装或卸载虚拟 J2534 设备", false},
      {"uninstall while mapped", &WorkspaceService::UninstallJ2534, 3, "",
       std::string(kJ2534MappingsActive), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    called.clear();
    Access::SetJ2534Mappings(*service_, c.mappings);
    // unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
    auto got = (service_.get()->*c.call)();
    // Comparing the whole list proves that the expected call was made once and that no other call
    // went with it.
    EXPECT_EQ(called,
              c.reached.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reached});
    ASSERT_EQ(got.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(got.error().Text(), *c.error);
    } else {
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].Installed, c.installed);
    }
  }
}

// MakeOptions sets no installer, and then even the plain state query fails instead of reporting
// "not installed".
TEST_F(DevicesTest, InstallationCallsWithoutAFacadeFail) {
  Build(MakeOptions());
  EXPECT_EQ(service_->GetJ2534Installation().error().Text(), kJ2534InstallerMissing);
  EXPECT_EQ(service_->PrepareJ2534Installation().error().Text(), kJ2534InstallerMissing);
  EXPECT_EQ(service_->InstallJ2534().error().Text(), kJ2534InstallerMissing);
  EXPECT_EQ(service_->UninstallJ2534().error().Text(), kJ2534InstallerMissing);
}

}  // namespace
}  // namespace movra::workspace
