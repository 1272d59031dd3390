// The movra program itself: one desktop instance, a second start that activates it and ends, the
// helper words, and an orderly end on SIGTERM.
//
// The desktops run in a network namespace of their own with no links, so the workspace's control
// connection fails at once and never leaves the machine.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "gtest/gtest.h"
#include "platform/process.h"

namespace movra {
namespace {

namespace fs = std::filesystem;

struct Output {
  int code = -1;
  std::string out, err;
};

// Reads both pipes of a process until `until` says enough (or 20 s pass).
class Program {
 public:
  Program(std::vector<std::string> args, std::vector<std::string> env, bool in_namespace) {
    platform::SpawnOptions o;
    if (in_namespace) {
      o.executable = "/usr/bin/unshare";
      o.args = {"--net", "--", MOVRA_PROGRAM};
    } else {
      o.executable = MOVRA_PROGRAM;
    }
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.inherit_env = false;
    o.env = std::move(env);
    o.stdin_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kPipe;
    auto p = platform::Process::Spawn(o);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    process_ = std::move(*p);
    out_ = process_->TakeStdout();
    err_ = process_->TakeStderr();
  }
  // Collects output until `until` holds for standard error, both pipes end, or 20 s pass.
  bool ReadUntil(const std::function<bool(const std::string&)>& until) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!until(result_.err)) {
      if (!open_[0] && !open_[1]) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // A negative descriptor is skipped by poll: an ended pipe is no longer watched.
      pollfd fds[2] = {{open_[0] ? out_.Get() : -1, POLLIN, 0},
                       {open_[1] ? err_.Get() : -1, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          open_[i] = false;
        } else {
          (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    return true;
  }
  Output Finish() {
    (void)ReadUntil([](const std::string&) { return false; });
    auto st = process_->Wait(core::Context::Background());
    result_.code = st ? (st->signal ? 128 + st->signal : st->code) : -1;
    process_->Close();
    return result_;
  }
  // SIGTERM to the program alone, as `kill` or a session's stop sends it first. A signal to the
  // whole group would also end the web view's sandbox launcher, and when that happens in the middle
  // of starting one of the web view's processes, the engine ends the program with an error of its
  // own (a short read of the launcher's pid) before the program can quit: an engine fault, not the
  // program's quitting, which is what this checks.
  void Terminate() { ASSERT_TRUE(process_->SignalChild(SIGTERM)); }
  const std::string& Err() const { return result_.err; }

 private:
  std::unique_ptr<platform::Process> process_;
  platform::UniqueFd out_, err_;
  Output result_;
  bool open_[2] = {true, true};
};

class DesktopStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/movra-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::vector<std::string> Env(const std::string& token = "", bool display = true) {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "MOVRA_CONFIG_FILE=" + (root_ / "state" / "workspace.yaml").string(),
        "LANG=C.UTF-8",
    };
    if (!token.empty()) env.push_back("XDG_ACTIVATION_TOKEN=" + token);
    // The X server the test runs under (xvfb-run), for the desktop's window. Without it a
    // helper's failure goes to standard error alone (with it, also to a message box).
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      const char* v = display ? std::getenv(name) : nullptr;
      if (v != nullptr) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }
  fs::path root_;
};

// The top-level windows of the X server the test runs under, one a line with name and class.
std::string XWindows() {
  std::string out;
  if (FILE* f = ::popen("xwininfo -root -children 2>&1", "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(DesktopStartTest, HelperWordsAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // "" any
    std::string out;  // "" any
  } cases[] = {
      {{"--version"}, 0, "", ""},
      {{"--help"}, 0, "", ""},
      {{"--j2534-sync-registry"}, 1, "无效的 J2534 注册信息\n", ""},
      {{"--j2534-sync-registry", "a", "b"}, 1, "无效的 J2534 注册信息\n", ""},
      {{"--j2534-sync-registry", std::string(16385, 'A')}, 1, "无效的 J2534 注册信息\n", ""},
      {{"--j2534-sync-registry", "bnVsbA=="}, 1, "无效的 J2534 注册信息\n", ""},
      // The host mode's own help.
      {{"--j2534-host", "-h"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : ""));
    Program p(c.args, Env("", /*display=*/false), false);
    Output o = p.Finish();
    EXPECT_EQ(o.code, c.code) << o.err;
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
  }
  Program version({"--version"}, Env(), false);
  EXPECT_TRUE(version.Finish().out.starts_with("Movra "));
  // No helper took the instance or wrote the workspace's files.
  EXPECT_FALSE(fs::exists(root_ / "run" / "movra" / "desktop.sock"));
  EXPECT_FALSE(fs::exists(root_ / "state"));
}

TEST_F(DesktopStartTest, SecondStartActivatesTheFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "the desktops need a network namespace of their own";
  Program first({}, Env(), true);
  const fs::path socket = root_ / "run" / "movra" / "desktop.sock";
  // The instance exists once its socket does; the desktop is running once the service is built
  // (its state folder exists).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(socket)) << first.Finish().err;
  // The program's window is on the X server, with its class.
  bool window = false;
  while (!window && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(20)) {
    window = XWindows().find(R"(("movra" "Movra.Desktop.Window"))") != std::string::npos;
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(window) << XWindows();

  // --help with the instance running, and without a display: the usage, not a hand-over.
  std::vector<std::string> no_display;
  for (const auto& e : Env("token-help"))
    if (!e.starts_with("DISPLAY=") && !e.starts_with("XAUTHORITY=")) no_display.push_back(e);
  for (const auto& env : {Env("token-help"), no_display}) {
    Program help({"--help"}, env, true);
    Output h = help.Finish();
    EXPECT_EQ(h.code, 0) << h.err;
    EXPECT_TRUE(h.out.starts_with("usage: movra")) << h.out;
    EXPECT_NE(h.out.find("\n  --version "), std::string::npos) << h.out;
    EXPECT_EQ(h.err, "");
  }

  Program second({}, Env("token-2"), true);
  Output o = second.Finish();
  EXPECT_EQ(o.code, 0) << o.err;

  EXPECT_TRUE(first.ReadUntil([](const std::string& err) {
    return err.find("\"msg\":\"Movra 窗口唤回请求\",\"token\":\"token-2\"") != std::string::npos;
  })) << first.Err();
  EXPECT_EQ(first.Err().find("token-help"), std::string::npos) << "--help was handed over";

  first.Terminate();
  Output end = first.Finish();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(root_ / "state" / "device-identity.json")) << end.err;
}

}  // namespace
}  // namespace movra
