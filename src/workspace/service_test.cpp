// The service without a control server: construction from the environment, the state file as
// the service loads and writes it, the settings methods, page events and a shutdown without run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "testca/testca.h"
#include "workspace/files_for_test.h"
#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static void SignIn(WorkspaceService& s, const std::string& user_id) {
    std::lock_guard lock(s.mu_);
    pb::LoginSession login;
    login.mutable_user()->set_id(user_id);
    login.set_access_token("access");
    s.login_ = login;
  }
  static void RememberSharePassword(WorkspaceService& s, const std::string& password) {
    std::lock_guard lock(s.mu_);
    s.RememberSharePreferenceLocked(password);
    s.SaveStateLocked();
  }
  static void RecordHistory(WorkspaceService& s, SessionInfo info) {
    std::lock_guard lock(s.mu_);
    s.RecordHistoryLocked(std::move(info));
  }
  static std::vector<SessionInfo> History(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.history_;
  }
  static std::string ShareID(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.shareID_;
  }
  static const ControlTLSConfig& TLSConfig(WorkspaceService& s) { return s.controlTLSConfig_; }
  static void Notify(WorkspaceService& s, std::string_view name) { s.Notify(name); }
  static bool HoldingMu() { return WorkspaceService::HoldingMu(); }
  static std::mutex& LoginMu(WorkspaceService& s) { return s.loginMu_; }
};

namespace {

namespace fs = std::filesystem;
using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;

using testing::ReadAll;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    cfg_ = root_ / "cfg";
  }
  void TearDown() override { fs::remove_all(root_); }

  Options MakeOptions(const std::string& configured = "") {
    Options o;
    o.executable = "/opt/Movra App/movra";
    o.configured_path = configured.empty() ? (cfg_ / "workspace.yaml").string() : configured;
    o.control_address = "control.test:443";
    o.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    o.secret_scope = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
    o.autostart_dir = (root_ / "autostart").string();
    o.system_roots = [this]() -> core::Result<std::string> { return system_roots_; };
    o.control = [](const core::Context& ctx) {
      ctx.Wait();
      return ControlOutcome{};
    };
    return o;
  }

  core::Result<std::unique_ptr<WorkspaceService>> Build(const std::string& configured = "") {
    return WorkspaceService::New(MakeOptions(configured));
  }

  std::unique_ptr<WorkspaceService> MustBuild(const std::string& configured = "") {
    auto s = Build(configured);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path root_, cfg_;
  std::map<std::string, std::string> env_;
  std::string system_roots_;
};

// MOVRA_CONTROL_TLS, MOVRA_CA_FILE and MOVRA_IDENTITY_PATH as construction reads them.
TEST_F(ServiceTest, EnvironmentTable) {
  auto ca = testca::CA::Create();
  ASSERT_TRUE(ca.has_value());
  const fs::path ca_file = root_ / "ca.pem";
  Write(ca_file, ca->CertPEM());
  const fs::path no_pem = root_ / "no.pem";
  Write(no_pem, "not a certificate\n");
  system_roots_ = "# system roots\n";

  struct Case {
    std::string name;
    std::string address;
    std::map<std::string, std::string> env;
    std::string error;  // empty: success
    bool tls = true;
    bool ca_added = false;
  };
  const Case cases[] = {
      {"unset", "control.test:443", {}, "", true},
      {"blanks count as unset", "control.test:443", {{"MOVRA_CONTROL_TLS", "  \t"}}, "", true},
      {"true", "control.test:443", {{"MOVRA_CONTROL_TLS", " True "}}, "", true},
      {"yes is no boolean",
       "control.test:443",
       {{"MOVRA_CONTROL_TLS", "yes"}},
       std::string(kControlTLSNotBool)},
      {"off is no boolean",
       "127.0.0.1:9000",
       {{"MOVRA_CONTROL_TLS", "off"}},
       std::string(kControlTLSNotBool)},
      {"plain on loopback", "127.0.0.1:9000", {{"MOVRA_CONTROL_TLS", "0"}}, "", false},
      {"plain on 127/8", "127.1.2.3:9000", {{"MOVRA_CONTROL_TLS", "f"}}, "", false},
      {"plain on ::1", "[::1]:9000", {{"MOVRA_CONTROL_TLS", "false"}}, "", false},
      {"plain on localhost", "LocalHost:9000", {{"MOVRA_CONTROL_TLS", "FALSE"}}, "", false},
      // Tokens and passwords never cross a network in the clear.
      {"plain to a remote host",
       "control.test:443",
       {{"MOVRA_CONTROL_TLS", "0"}},
       std::string(kControlTLSNotLoopback)},
      {"plain to a LAN address",
       "192.0.2.10:443",
       {{"MOVRA_CONTROL_TLS", "0"}},
       std::string(kControlTLSNotLoopback)},
      {"plain to a name ending in loopback digits",
       "127.0.0.1.example:443",
       {{"MOVRA_CONTROL_TLS", "0"}},
       std::string(kControlTLSNotLoopback)},
      // With TLS off the CA file is not even read.
      {"plain ignores a missing CA file",
       "127.0.0.1:9000",
       {{"MOVRA_CONTROL_TLS", "0"}, {"MOVRA_CA_FILE", (root_ / "missing.pem").string()}},
       "",
       false},
      {"CA file added to the roots",
       "control.test:443",
       {{"MOVRA_CA_FILE", ca_file.string()}},
       "",
       true,
       true},
      {"CA file missing",
       "control.test:443",
       {{"MOVRA_CA_FILE", (root_ / "missing.pem").string()}},
       std::string(kCAFileUnusable)},
      {"CA file without a certificate",
       "control.test:443",
       {{"MOVRA_CA_FILE", no_pem.string()}},
       std::string(kCAFileUnusable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    Options o = MakeOptions();
    o.control_address = c.address;
    auto s = WorkspaceService::New(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ((*s)->ControlTLS(), c.tls);
    const std::string& pems = Access::TLSConfig(**s).root_pems;
    if (c.ca_added) {
      EXPECT_EQ(pems.rfind(system_roots_, 0), 0u);
      EXPECT_NE(pems.find("BEGIN CERTIFICATE"), std::string::npos);
    } else {
      EXPECT_TRUE(pems.empty());
    }
  }
}

TEST_F(ServiceTest, SystemRootsFailureAndIdentityPath) {
  env_ = {{"MOVRA_CA_FILE", (root_ / "any.pem").string()}};
  Options o = MakeOptions();
  o.system_roots = []() -> core::Result<std::string> { return core::Fail("no system roots"); };
  auto s = WorkspaceService::New(o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "no system roots");

  // The identity beside the configured file, or where MOVRA_IDENTITY_PATH says.
  env_.clear();
  ASSERT_TRUE(MustBuild());
  EXPECT_TRUE(fs::exists(cfg_ / "device-identity.json"));
  env_ = {{"MOVRA_IDENTITY_PATH", (root_ / "elsewhere" / "id.json").string()}};
  ASSERT_TRUE(MustBuild((root_ / "other" / "workspace.yaml").string()));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "id.json"));
  EXPECT_FALSE(fs::exists(root_ / "other" / "device-identity.json"));
}

TEST_F(ServiceTest, DefaultsWithoutAnyFile) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  WorkspaceSettings want;
  want.serverAddress = "control.test:443";
  EXPECT_EQ(s->GetSettings(), want);
  EXPECT_EQ(s->StatePath(), (cfg_ / "workspace.yaml").string());
  // Nothing is written until something changes.
  EXPECT_FALSE(fs::exists(cfg_ / "workspace.yaml"));
}

// A file that cannot be loaded stops the start with an error that names the file.
TEST_F(ServiceTest, BadStateFileNamesTheFile) {
  const fs::path yaml = cfg_ / "workspace.yaml";
  Write(yaml, "settings: [\n");
  auto s = Build();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find(yaml.string()), std::string::npos) << s.error().Text();

  fs::remove(yaml);
  const fs::path json = cfg_ / "workspace.json";
  Write(json, "{\"settings\": 1}");
  s = Build();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find(json.string()), std::string::npos) << s.error().Text();

  fs::remove(json);
  fs::create_directories(yaml);  // unreadable as a file
  s = Build();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find(yaml.string()), std::string::npos) << s.error().Text();
}

// The older JSON file migrates once: the YAML file is written at once, a share ID of another
// control endpoint is dropped, and the JSON file loses the password it held in the clear.
TEST_F(ServiceTest, MigrationFromTheOlderJSONFile) {
  struct Case {
    std::string name, configured, json, yaml, server;
    std::string want_share_id;
  };
  const Case cases[] = {
      {"beside the expected yaml", (cfg_ / "workspace.yaml").string(),
       (cfg_ / "workspace.json").string(), (cfg_ / "workspace.yaml").string(), "control.test:443",
       "123456789"},
      {"configured as json", (cfg_ / "Workspace.JSON").string(), (cfg_ / "Workspace.JSON").string(),
       (cfg_ / "Workspace.yaml").string(), "control.test:443", "123456789"},
      {"another control endpoint", (cfg_ / "workspace.yaml").string(),
       (cfg_ / "workspace.json").string(), (cfg_ / "workspace.yaml").string(), "old.test:443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg_);
    Write(c.json, R"({"settings": {"serverAddress": ")" + c.server +
                      R"(", "theme": "light", "language": "ru"},
      "lastShare": {"networkAdapterId": "g-1", "password": "654321", "maxConnections": 3},
      "shareId": "123456789",
      "history": [{"id": "s-1", "closedAt": "2024-05-01T10:00:00Z"}]})");
    auto s = MustBuild(c.configured);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->StatePath(), c.yaml);
    EXPECT_EQ(s->GetSettings().theme, "light");
    EXPECT_EQ(s->GetSettings().serverAddress, "control.test:443");
    EXPECT_EQ(Access::ShareID(*s), c.want_share_id);
    ASSERT_TRUE(fs::exists(c.yaml));
    const std::string yaml = ReadAll(c.yaml);
    EXPECT_EQ(yaml.find("654321"), std::string::npos);
    EXPECT_EQ(yaml.find("serverAddress"), std::string::npos);
    const std::string json = ReadAll(c.json);
    EXPECT_EQ(json.find("654321"), std::string::npos) << json;
    EXPECT_NE(json.find("g-1"), std::string::npos) << json;
    s.reset();

    // Read again: from the YAML file now, the JSON one is left alone.
    Write(c.json, "not json at all");
    s = MustBuild(c.configured);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetSettings().language, "ru");
    EXPECT_EQ(Access::History(*s).size(), 1u);
  }
}

TEST_F(ServiceTest, SaveSettingsValidatesAndWritesThrough) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  std::vector<WorkspaceSettings> applied;
  s->SetApplySettings([&](const WorkspaceSettings& w) { applied.push_back(w); });
  auto [tray, unsubscribe] = s->SubscribeTrayActivity();

  struct Case {
    std::string name;
    std::function<void(WorkspaceSettings&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"max 0", [](auto& w) { w.maxConnections = 0; }, true},
      {"max 128", [](auto& w) { w.maxConnections = 128; }, true},
      {"max 129", [](auto& w) { w.maxConnections = 129; }, false},
      {"p2p only", [](auto& w) { w.transportPolicy = "p2p_only"; }, true},
      {"policy", [](auto& w) { w.transportPolicy = "direct"; }, false},
      {"theme system", [](auto& w) { w.theme = "system"; }, true},
      {"theme", [](auto& w) { w.theme = "Dark"; }, false},
      {"log level", [](auto& w) { w.logLevel = "trace"; }, false},
      {"log level warn", [](auto& w) { w.logLevel = "warn"; }, true},
      {"any language", [](auto& w) { w.language = "xx-YY"; }, true},
      {"server address ignored", [](auto& w) { w.serverAddress = "evil:1"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkspaceSettings before = s->GetSettings();
    WorkspaceSettings next = before;
    c.change(next);
    auto st = s->SaveSettings(next);
    if (!c.ok) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), "InvalidSettings");
      EXPECT_EQ(s->GetSettings(), before);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    next.serverAddress = "control.test:443";
    EXPECT_EQ(s->GetSettings(), next);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(), next);
  }
  // The language change woke the tray.
  EXPECT_TRUE(tray.TryRecv().has_value());
  unsubscribe();

  // A theme outside the accepted set loads, but saving it back is refused.
  s.reset();
  Write(cfg_ / "workspace.yaml", "settings:\n  theme: neon\n  maxConnections: 300\n");
  s = MustBuild();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetSettings().theme, "neon");
  auto st = s->SaveSettings(s->GetSettings());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "InvalidSettings");
}

// A failing write puts the settings back, and also the autostart entry it had changed.
TEST_F(ServiceTest, SaveSettingsRollsBackOnAFailingWrite) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  const fs::path entry = root_ / "autostart" / "MovraWorkspace.desktop";
  WorkspaceSettings on = s->GetSettings();
  on.autoStart = true;
  ASSERT_TRUE(s->SaveSettings(on).has_value());
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(ReadAll(entry).find("Exec=\"/opt/Movra App/movra\""), std::string::npos);

  // A folder where the state file goes: the rename fails.
  fs::remove(cfg_ / "workspace.yaml");
  fs::create_directories(cfg_ / "workspace.yaml" / "x");
  WorkspaceSettings off = on;
  off.autoStart = false;
  off.theme = "light";
  auto st = s->SaveSettings(off);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("rename"), std::string::npos) << st.error().Text();
  EXPECT_EQ(s->GetSettings(), on);
  EXPECT_TRUE(fs::exists(entry)) << "the autostart entry was not restored";

  // And the other way round: an entry made for the failed save is removed again.
  fs::remove_all(cfg_ / "workspace.yaml");
  ASSERT_TRUE(s->SaveSettings(off).has_value());
  EXPECT_FALSE(fs::exists(entry));
  fs::remove(cfg_ / "workspace.yaml");
  fs::create_directories(cfg_ / "workspace.yaml" / "x");
  ASSERT_FALSE(s->SaveSettings(on).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(s->GetSettings(), off);

  // An autostart failure changes nothing.
  fs::remove_all(cfg_ / "workspace.yaml");
  Options o = MakeOptions();
  o.executable = "movra";
  auto rel = WorkspaceService::New(o);
  ASSERT_TRUE(rel.has_value());
  auto fail = (*rel)->SaveSettings(on);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().Text(), "InvalidExecutablePath");
  EXPECT_FALSE((*rel)->GetSettings().autoStart);
}

// A state folder that is the user's link to a private folder elsewhere takes the identity and
// the settings on the first start; a save whose file was renamed into place stands even when
// the folder's sync then fails.
TEST_F(ServiceTest, StateFolderBehindALinkAndAFailedFolderSync) {
  const fs::path real = root_ / "elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  fs::create_directory_symlink(real, cfg_);
  auto s = MustBuild();
  ASSERT_TRUE(s);
  WorkspaceSettings light = s->GetSettings();
  light.theme = "light";
  ASSERT_TRUE(s->SaveSettings(light).has_value());
  EXPECT_TRUE(fs::is_regular_file(real / "workspace.yaml"));
  s->Shutdown();
  s.reset();

  Options o = MakeOptions();
  o.state_write_hooks.sync_dir = [](const std::string& dir) -> core::Status {
    return core::Fail("fsync " + dir + ": input/output error");
  };
  auto failing = WorkspaceService::New(o);
  ASSERT_TRUE(failing.has_value()) << failing.error().Text();
  EXPECT_EQ((*failing)->GetSettings(), light);
  WorkspaceSettings dark = light;
  dark.theme = "dark";
  ASSERT_TRUE((*failing)->SaveSettings(dark).has_value());
  EXPECT_EQ((*failing)->GetSettings(), dark);
  (*failing)->Shutdown();
  failing->reset();
  auto again = MustBuild();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetSettings(), dark);
}

TEST_F(ServiceTest, RemoteOnlyOnline) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  auto st = s->SetRemoteOnlyOnline("u-1", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "AuthenticationRequired");
  Access::SignIn(*s, "u-1");
  EXPECT_EQ(s->SetRemoteOnlyOnline("u-2", true).error().Text(), "AuthenticationRequired");
  EXPECT_EQ(s->SetRemoteOnlyOnline("", true).error().Text(), "AuthenticationRequired");
  ASSERT_TRUE(s->SetRemoteOnlyOnline("u-1", true).has_value());
  EXPECT_NE(ReadAll(cfg_ / "workspace.yaml").find("u-1: true"), std::string::npos);

  // A failed write keeps the old map.
  fs::remove(cfg_ / "workspace.yaml");
  fs::create_directories(cfg_ / "workspace.yaml" / "x");
  st = s->SetRemoteOnlyOnline("u-1", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "SettingsSaveFailed");
  // Already so: no write needed, so no failure either.
  EXPECT_TRUE(s->SetRemoteOnlyOnline("u-1", true).has_value());
  fs::remove_all(cfg_ / "workspace.yaml");
  ASSERT_TRUE(s->SetRemoteOnlyOnline("u-1", false).has_value());
  EXPECT_EQ(ReadAll(cfg_ / "workspace.yaml").find("remoteOnlyOnline"), std::string::npos);

  // A file that says false for the account: turning it on still writes true.
  s.reset();
  Write(cfg_ / "workspace.yaml", "remoteOnlyOnline:\n  u-1: false\n");
  s = MustBuild();
  ASSERT_TRUE(s);
  Access::SignIn(*s, "u-1");
  ASSERT_TRUE(s->SetRemoteOnlyOnline("u-1", true).has_value());
  EXPECT_NE(ReadAll(cfg_ / "workspace.yaml").find("u-1: true"), std::string::npos);
}

TEST_F(ServiceTest, HistoryKeeps200AndSkipsARepeat) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  for (int i = 0; i < 201; ++i) {
    SessionInfo info;
    info.id = "s-" + std::to_string(i);
    Access::RecordHistory(*s, info);
    if (i == 5) Access::RecordHistory(*s, info);  // the same session again
  }
  auto h = Access::History(*s);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().id, "s-200");
  EXPECT_EQ(h.back().id, "s-1");
  EXPECT_FALSE(h.front().closedAt.IsZero());  // stamped now
  s.reset();
  s = MustBuild();
  ASSERT_TRUE(s);
  EXPECT_EQ(Access::History(*s), h);
}

// The share password is stored only in protected form; one that no longer opens is forgotten
// with a warning, and the page gets an empty password.
TEST_F(ServiceTest, SharePreferenceThroughTheUserSecretLayer) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  Access::RememberSharePassword(*s, "246810");
  EXPECT_EQ(s->GetSharePreference(), (SharePreference{true, "246810"}));
  const std::string yaml = ReadAll(cfg_ / "workspace.yaml");
  EXPECT_EQ(yaml.find("246810"), std::string::npos);
  EXPECT_NE(yaml.find("protectedPassword"), std::string::npos);
  s.reset();

  s = MustBuild();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetSharePreference(), (SharePreference{true, "246810"}));
  // No password this time: the flag goes, the remembered password stays for next time.
  Access::RememberSharePassword(*s, "");
  EXPECT_EQ(s->GetSharePreference(), (SharePreference{false, "246810"}));
  s.reset();

  // A blob that no longer opens (here: damaged).
  {
    std::string text = ReadAll(cfg_ / "workspace.yaml");
    const size_t at = text.find("protectedPassword: ");
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find('\n', at);
    std::vector<uint8_t> junk(35, 0x5a);
    text.replace(at, end - at, "protectedPassword: " + core::Base64Encode(junk));
    std::ofstream(cfg_ / "workspace.yaml") << text;
  }
  std::vector<std::string> lines;
  Options o = MakeOptions();
  o.logger = std::make_shared<core::Logger>(
      core::LoggerOptions{.sink = [&](std::string_view line) { lines.emplace_back(line); }});
  auto again = WorkspaceService::New(o);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->GetSharePreference(), (SharePreference{false, ""}));
  bool warned = false;
  for (const auto& l : lines) warned |= l.find("无法读取上次的共享密码") != std::string::npos;
  EXPECT_TRUE(warned);
  for (const auto& l : lines) EXPECT_EQ(l.find("246810"), std::string::npos) << l;
}

// Events reach the shell's emit with mu released; the tray wakes for the events that change it.
TEST_F(ServiceTest, EventsAfterUnlockAndTrayWakeUps) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  std::vector<std::string> seen;
  bool held = false;
  s->SetEmit([&](std::string_view name, std::string_view payload) {
    held |= Access::HoldingMu();
    seen.emplace_back(name);
  });
  auto [tray, unsubscribe] = s->SubscribeTrayActivity();
  for (const auto& e : kPageEvents) {
    SCOPED_TRACE(std::string(e.name));
    Access::Notify(*s, e.name);
    EXPECT_EQ(tray.TryRecv().has_value(), e.wakes_tray);
  }
  EXPECT_FALSE(held);
  EXPECT_EQ(seen.size(), kPageEvents.size());
  unsubscribe();
  Access::Notify(*s, kEventControlStatus);
  EXPECT_FALSE(tray.TryRecv().has_value());
}

// A shutdown with no run loop ever started returns at once instead of waiting for it.
TEST_F(ServiceTest, ShutdownWithoutRun) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  const auto start = std::chrono::steady_clock::now();
  s->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A run started after the shutdown returns at once too.
  std::thread late([&] { s->Run(); });
  late.join();
}

// A sign-in that holds loginMu for longer than the sign-out budget: shutdown gives up on the
// sign-out when the budget ends and still completes.
TEST_F(ServiceTest, ShutdownWithLoginMuHeldKeepsItsBudget) {
  auto s = MustBuild();
  ASSERT_TRUE(s);
  Access::SignIn(*s, "u-1");
  std::thread runner([&] { s->Run(); });
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  std::thread signin([&] {
    std::lock_guard lock(Access::LoginMu(*s));
    held = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  s->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  signin.join();
  runner.join();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace movra::workspace
