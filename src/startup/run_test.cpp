// Run end to end in this process: the helper words, the hand-over to a running instance, the
// failed relaunch, the fatal workspace failure, and the wiring handed to the desktop.
#include "startup/run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "gtest/gtest.h"
#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/session_mapping.h"

namespace movra::startup {
namespace {

namespace fs = std::filesystem;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/movra-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_["HOME"] = (root_ / "home").string();
    env_["MOVRA_CONFIG_FILE"] = (root_ / "state" / "workspace.yaml").string();
    env_["LANG"] = "ru_RU.UTF-8";
    env_["XDG_ACTIVATION_TOKEN"] = "token-9";
    // Run must leave the signal mask as it found it; the test's own comes back afterwards anyway.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    logs_ = std::make_shared<std::vector<std::string>>();
    auto logs = logs_;
    auto mu = std::make_shared<std::mutex>();
    core::SetDefaultLogger(std::make_shared<const core::Logger>(
        core::LoggerOptions{.sink = [logs, mu](std::string_view line) {
          std::lock_guard lock(*mu);
          logs->emplace_back(line);
        }}));
  }
  void TearDown() override {
    core::SetDefaultLogger(std::make_shared<const core::Logger>());
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    fs::remove_all(root_);
  }

  RunOptions Options() {
    RunOptions o;
    o.instance.folder = root_ / "run";
    o.elevation.elevated = [] { return core::Result<bool>(true); };
    o.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    o.workspace = [this](workspace::Options& w) {
      w.secret_scope =
          usersecret::Scope{root_ / "keys", ::geteuid(), "0123456789abcdef0123456789abcdef"};
      w.autostart_dir = (root_ / "autostart").string();
      w.system_roots = []() -> core::Result<std::string> { return std::string(); };
      w.control = [](const core::Context& ctx) {
        ctx.Wait();
        return workspace::ControlOutcome{};
      };
    };
    o.desktop = [this](Desktop&) {
      ++desktops_;
      return 0;
    };
    o.apply_registry_profile = [this](const j2534::RegistryProfile* p) -> core::Status {
      applied_.push_back(p != nullptr);
      return core::Ok();
    };
    o.message_box = [this](std::string_view text) {
      shown_.emplace_back(text);
      return true;
    };
    return o;
  }

  int RunArgs(std::vector<std::string> args, RunOptions options) {
    args.insert(args.begin(), "movra");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return startup::Run(static_cast<int>(argv.size()), argv.data(), std::move(options));
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  sigset_t mask_;
  std::shared_ptr<std::vector<std::string>> logs_;
  int desktops_ = 0;
  std::vector<bool> applied_;
  std::vector<std::string> shown_;  // the message boxes' texts
};

TEST_F(RunTest, HelperWordsRunBeforeAnythingOfTheDesktop) {
  const std::string null_profile = core::Base64RawURLEncode(std::string_view("null"));
  EXPECT_EQ(RunArgs({"--j2534-sync-registry", null_profile}, Options()), 0);
  EXPECT_EQ(applied_, std::vector<bool>{false});
  EXPECT_EQ(RunArgs({"--j2534-sync-registry"}, Options()), 1);
  EXPECT_EQ(RunArgs({"--j2534-sync-registry", null_profile, null_profile}, Options()), 1);
  EXPECT_EQ(RunArgs({"--j2534-sync-registry", std::string(16385, 'A')}, Options()), 1);
  EXPECT_EQ(applied_.size(), 1u);
  // The update helper started by hand (not from a staging file) fails instead of starting a
  // desktop.
  EXPECT_EQ(RunArgs({"--movra-install-update-v1", "3"}, Options()), 1);
  // Outside the root side of a relaunch under pkexec, its word only fails.
  ASSERT_EQ(std::getenv("PKEXEC_UID"), nullptr);
  EXPECT_EQ(RunArgs({"--movra-elevated-desktop", "e30"}, Options()), 1);
  EXPECT_EQ(desktops_, 0);
  // Each failure but the relaunch's root side (its desktop shows it) came in a message box.
  ASSERT_EQ(shown_.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(shown_[i], "无效的 J2534 注册信息");
  // No helper touched the instance or the workspace files.
  EXPECT_TRUE(fs::is_empty(root_ / "run"));
  EXPECT_FALSE(fs::exists(root_ / "state"));
}

// The blocked signals of this thread, as /proc shows them (16 hex digits).
std::string BlockedSignals(const std::string& status_file) {
  std::ifstream in(status_file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

// The quit signals are noted and wake the wait's descriptor, with no signal blocked in the program
// or in what it starts (a mask would be inherited, and a child would ignore them).
TEST_F(RunTest, QuitSignalsAreTakenWithoutBlockingAny) {
  TakeQuitSignals();
  EXPECT_EQ(BlockedSignals("/proc/thread-self/status"), "0000000000000000");
  ASSERT_GE(QuitSignalFd(), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(QuitSignalReceived(), SIGHUP);  // the first one stays
  pollfd p{QuitSignalFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);

  const fs::path out = root_ / "child-status";
  const std::string command = "grep SigBlk /proc/self/status > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(BlockedSignals(out.string()), "0000000000000000");
}

TEST_F(RunTest, SecondStartHandsOverWithoutElevating) {
  auto owner = DesktopInstance::Acquire({.folder = root_ / "run"}, "");
  ASSERT_TRUE(owner && *owner);
  std::vector<std::string> tokens;
  std::mutex mu;
  ASSERT_TRUE((*owner)->Listen([&](const std::string& t) {
    std::lock_guard lock(mu);
    tokens.push_back(t);
  }));
  RunOptions o = Options();
  bool asked = false;
  o.elevation.elevated = [&] {
    asked = true;
    return core::Result<bool>(false);
  };
  EXPECT_EQ(RunArgs({}, o), 0);
  EXPECT_FALSE(asked);
  EXPECT_EQ(desktops_, 0);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (!tokens.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(tokens, std::vector<std::string>{"token-9"});
}

TEST_F(RunTest, FailedRelaunchEndsWithStatusOne) {
  RunOptions o = Options();
  o.elevation.elevated = [] { return core::Result<bool>(false); };
  o.elevation.relaunched = false;
  o.elevation.pkexec = root_ / "no-pkexec";
  o.elevation.executable = "/bin/true";
  EXPECT_EQ(RunArgs({}, o), 1);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].starts_with("无法以管理员身份启动 Movra（")) << shown_[0];

  // Dismissing the dialog is no failure.
  fs::path dismissing = root_ / "pkexec";
  std::ofstream(dismissing) << "#!/bin/sh\nexit 126\n";
  fs::permissions(dismissing, fs::perms::owner_all);
  o.elevation.pkexec = dismissing;
  EXPECT_EQ(RunArgs({}, o), 0);
  EXPECT_EQ(shown_.size(), 1u) << "a dismissed dialog showed a message";
  EXPECT_EQ(desktops_, 0);
  EXPECT_TRUE(fs::is_empty(root_ / "run"));  // the instance was never taken
}

TEST_F(RunTest, WorkspaceFailureIsFatal) {
  // The state file's folder is a file: the state cannot be read.
  fs::create_directories(root_ / "state");
  std::ofstream(root_ / "state" / "workspace.yaml") << "{: not yaml";
  EXPECT_EQ(RunArgs({}, Options()), 1);
  EXPECT_EQ(desktops_, 0);
  bool logged = false;
  for (const auto& line : *logs_)
    logged = logged || line.find("无法初始化 Movra 设备身份或设置：") != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(shown_[0].starts_with("无法初始化 Movra 设备身份或设置：")) << shown_[0];
  // The instance was released on the way out.
  EXPECT_FALSE(fs::exists(root_ / "run" / "desktop.sock"));
}

TEST_F(RunTest, DesktopGetsTheWiredService) {
  fs::create_directories(root_ / "state");
  std::ofstream(root_ / "state" / "workspace.yaml") << "settings:\n  logLevel: DEBUG\n";
  // A session directory over plain HTTP to another host is unusable, and the start goes on.
  env_["MOVRA_SESSION_URL"] = "http://sessions.example.test";
  RunOptions o = Options();
  std::string start_url, state_path;
  core::Level level = core::Level::kInfo;
  std::vector<std::string> tokens;
  o.desktop = [&](Desktop& d) {
    ++desktops_;
    start_url = d.start_url;
    state_path = d.service->StatePath();
    level = d.log_level->Get();
    EXPECT_TRUE(d.adapter != nullptr);
    EXPECT_FALSE(d.executable.empty());
    EXPECT_TRUE(d.sync_client_registry != nullptr);
    EXPECT_TRUE(d.facade != nullptr);
    if (d.facade != nullptr) {
      EXPECT_TRUE(d.facade->SessionDirectoryEnabled());
      EXPECT_EQ(d.facade->Directory(), nullptr);
      EXPECT_FALSE(d.facade->DirectoryError());
      EXPECT_FALSE(d.facade->ClientJ2534().Active());
    }
    // A second start while the desktop runs finds it; the record waits for the listener.
    auto found = SignalDesktopInstance({.folder = root_ / "run"}, "second");
    EXPECT_TRUE(found && *found);
    std::mutex mu;
    std::condition_variable cv;
    EXPECT_TRUE(d.instance->Listen([&](const std::string& t) {
      std::lock_guard lock(mu);
      tokens.push_back(t);
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !tokens.empty(); });
    lock.unlock();
    d.instance->Close();
    return 7;
  };
  EXPECT_EQ(RunArgs({}, o), 7);
  EXPECT_EQ(desktops_, 1);
  EXPECT_EQ(start_url, "/?systemLanguage=ru-RU");
  EXPECT_EQ(state_path, (root_ / "state" / "workspace.yaml").string());
  EXPECT_EQ(level, core::Level::kDebug);
  EXPECT_EQ(tokens, std::vector<std::string>{"second"});
  EXPECT_FALSE(fs::exists(root_ / "run" / "desktop.sock"));
}

// The facade the desktop gets installs and stages what the program carries, not files of a build.
TEST_F(RunTest, DesktopFacadeWritesTheProgramsOwnImages) {
  winbackend::fixture::TempMachine machine;
  RunOptions o = Options();
  o.facade = [&](sessionfacade::Options& f) { f.install = machine.env(); };
  auto same = [](const fs::path& path, std::span<const uint8_t> image) {
    auto bytes = core::ReadFileLimited(path, 64 << 20);
    return bytes && !image.empty() && bytes->size() == image.size() &&
           std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(bytes->data()));
  };
  o.desktop = [&](Desktop& d) {
    ++desktops_;
    EXPECT_TRUE(d.facade != nullptr);
    if (d.facade == nullptr) return 1;
    auto installed = d.facade->InstallJ2534();
    EXPECT_TRUE(installed && installed->size() == 1 && installed->front().Installed);
    EXPECT_TRUE(same(machine.library(), sessionfacade::PassThruLibraryImage()));
    auto staged = d.facade->PrepareJ2534HostX86();
    if (sessionfacade::X86HostImage().empty()) {
      EXPECT_FALSE(staged);
    } else {
      EXPECT_TRUE(staged && same(*staged, sessionfacade::X86HostImage()));
    }
    return 0;
  };
  EXPECT_EQ(RunArgs({}, o), 0);
  EXPECT_EQ(desktops_, 1);
}

// The first J2534 client mapping of the workspace prepares the installation through the facade,
// which installs the program's own PassThru library on a machine that has none.
TEST_F(RunTest, ClientMappingPreparesTheInstallationFromTheProgramsImage) {
  winbackend::fixture::TempMachine machine;
  RunOptions o = Options();
  o.facade = [&](sessionfacade::Options& f) { f.install = machine.env(); };
  std::function<core::Status()> prepare;
  auto wire = o.workspace;
  o.workspace = [&, wire](workspace::Options& w) {
    wire(w);
    prepare = w.j2534_client.prepare_installation;
  };
  o.desktop = [&](Desktop&) {
    ++desktops_;
    EXPECT_FALSE(fs::exists(machine.library()));
    EXPECT_TRUE(prepare != nullptr);
    if (!prepare) return 1;
    auto prepared = prepare();
    EXPECT_TRUE(prepared) << prepared.error().Text();
    auto bytes = core::ReadFileLimited(machine.library(), 64 << 20);
    const auto image = sessionfacade::PassThruLibraryImage();
    EXPECT_TRUE(
        bytes && bytes->size() == image.size() &&
        std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(bytes->data())));
    return 0;
  };
  EXPECT_EQ(RunArgs({}, o), 0);
  EXPECT_EQ(desktops_, 1);
}

// Further shares' mappings and the generic entry's return are wired to the machine's own
// operations (with their elevated steps); identifiers that are not the program's reach nothing.
TEST_F(RunTest, ClientMappingsAreWiredToTheMachine) {
  RunOptions o = Options();
  workspace::J2534ClientOptions client;
  auto wire = o.workspace;
  o.workspace = [&, wire](workspace::Options& w) {
    wire(w);
    client = w.j2534_client;
  };
  o.desktop = [&](Desktop&) {
    ++desktops_;
    EXPECT_TRUE(client.restore_registration != nullptr);
    EXPECT_TRUE(client.register_mapping != nullptr);
    if (!client.register_mapping) return 1;
    const std::vector<uint8_t> library = {1};
    auto mapped = client.register_mapping("../x", "123456789", library, nullptr);
    EXPECT_FALSE(mapped);
    if (!mapped) {
      EXPECT_EQ(mapped.error().Text(), winbackend::kErrInvalidMappingIdentifiers);
    }
    return 0;
  };
  EXPECT_EQ(RunArgs({}, o), 0);
  EXPECT_EQ(desktops_, 1);
}

}  // namespace
}  // namespace movra::startup
