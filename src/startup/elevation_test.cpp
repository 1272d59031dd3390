// Elevation through a fake pkexec: the dismissed dialog, a failed authorisation, and a relaunch
// that drops back to the invoking user with the two capabilities and the allowed environment.
#include "startup/elevation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "startup/words.h"

namespace movra::startup {
namespace {

namespace fs = std::filesystem;

class ElevationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/movra-elevation-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The relaunched program runs as another user and writes its report here.
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake pkexec: a shell script with this body, recording its arguments in "args".
  fs::path Pkexec(const std::string& body) {
    fs::path path = dir_ / "pkexec";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir_ / "args").string() << "\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return path;
  }
  std::vector<std::string> RecordedArgs() {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(ElevationTest, LauncherOutcomes) {
  struct Case {
    const char* name;
    std::string body;  // empty: no pkexec at all
    bool elevated;
    bool relaunched;
    Continuation want;
    bool ran;
  } cases[] = {
      {"elevated", "exit 0", true, false, {true, 0}, false},
      {"dismissed", "exit 126", false, false, {false, 0}, true},
      {"authorisation failed", "exit 127", false, false, {false, 1}, true},
      {"the elevated program's status", "exit 3", false, false, {false, 3}, true},
      {"the elevated program ran", "exit 0", false, false, {false, 0}, true},
      {"no pkexec", "", false, false, {false, 1}, false},
      {"relaunched and still without the capabilities", "exit 0", false, true, {false, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "args");
    ElevationEnv env;
    env.elevated = [&] { return core::Result<bool>(c.elevated); };
    env.pkexec = c.body.empty() ? dir_ / "missing" : Pkexec(c.body);
    env.executable = "/opt/movra/movra";
    env.environ = {"DISPLAY=:1"};
    env.relaunched = c.relaunched;
    std::vector<std::string> args = {"a b", "--relaunch-from=9"};
    auto got = EnsureDesktopAdministrator(args, env);
    EXPECT_EQ(got.proceed, c.want.proceed);
    EXPECT_EQ(got.exit_code, c.want.exit_code);
    auto recorded = RecordedArgs();
    if (!c.ran) {
      EXPECT_TRUE(recorded.empty());
      continue;
    }
    // pkexec gets the program, the relaunch word, the environment and the arguments unchanged.
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded[0], "/opt/movra/movra");
    EXPECT_EQ(recorded[1], kElevatedRelaunchWord);
    EXPECT_EQ(recorded[3], "a b");
    EXPECT_EQ(recorded[4], "--relaunch-from=9");
  }
}

TEST(AllowedEnvironment, KeepsOnlyTheSessionAndTheProgramsSettings) {
  std::vector<std::string> env = {"DISPLAY=:0",
                                  "WAYLAND_DISPLAY=wayland-0",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/b",
                                  "XDG_RUNTIME_DIR=/r",
                                  "XDG_CONFIG_HOME=/home/u/c",
                                  "XDG_DATA_HOME=/home/u/d",
                                  "XDG_DATA_DIRS=/x",
                                  "HOME=/home/u",
                                  "LANG=zh_CN.UTF-8",
                                  "LANGUAGE=zh_CN",
                                  "MOVRA_CONFIG_FILE=/w.yaml",
                                  "LD_PRELOAD=/x.so",
                                  "LD_LIBRARY_PATH=/x",
                                  "GTK_MODULES=m",
                                  "GTK_PATH=/g",
                                  "GIO_MODULE_DIR=/m",
                                  "GIO_EXTRA_MODULES=/m",
                                  "PATH=/evil",
                                  "MOVRA_PARENT_PIDFD=3",
                                  "DISPLAYX=1",
                                  "no-equals"};
  EXPECT_EQ(
      AllowedEnvironment(env),
      (std::vector<std::string>{
          "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "DBUS_SESSION_BUS_ADDRESS=unix:path=/b",
          "XDG_RUNTIME_DIR=/r", "XDG_CONFIG_HOME=/home/u/c", "XDG_DATA_HOME=/home/u/d",
          "HOME=/home/u", "LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN", "MOVRA_CONFIG_FILE=/w.yaml"}));
}

// Root only: the fake pkexec runs the root side as root, which then switches to user 65534.
TEST_F(ElevationTest, RelaunchDropsToTheUserKeepingTheTwoCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root side of the relaunch needs root";
  const fs::path report = dir_ / "report";
  struct Case {
    const char* name;
    std::string pkexec;  // pkexec empties the environment and names the invoking user
    std::string want;
  } cases[] = {
      {"success", "exec env -i PKEXEC_UID=65534 \"$@\"", "proceed=0 code=0\n"},
      // Without PKEXEC_UID the root side refuses; its status is the relaunch's.
      {"no invoking user", "exec env -i \"$@\"", "proceed=0 code=1\n"},
  };
  // The relaunched side runs the helper as user 65534, which a build tree in a private home
  // (root's, or a user's 0700 one) does not let in: it runs a copy in the open folder.
  const fs::path helper = dir_ / "helper";
  fs::copy_file(MOVRA_ELEVATION_HELPER, helper);
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report);
    platform::SpawnOptions o{.executable = helper.string(),
                             .args = {"launch", Pkexec(c.pkexec).string(), report.string()}};
    o.inherit_env = false;
    o.env = {"DISPLAY=:7",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
             "XDG_RUNTIME_DIR=/run/user/65534",
             "HOME=/home/tester",
             "LANG=zh_CN.UTF-8",
             "MOVRA_CONFIG_FILE=/tmp/w.yaml",
             "LD_LIBRARY_PATH=/nonexistent",
             "GTK_MODULES=evil",
             "GIO_EXTRA_MODULES=/evil",
             "PATH=/evil"};
    o.stdin_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kInherit;
    auto p = platform::Process::Spawn(o);
    ASSERT_TRUE(p) << p.error().Text();
    auto out = (*p)->TakeStdout();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out.Get(), buf, sizeof(buf))) > 0;) text.append(buf, n);
    (*p)->Close();
    EXPECT_EQ(text, c.want);
    if (std::string_view(c.name) != "success") {
      EXPECT_FALSE(fs::exists(report));
      continue;
    }
    std::set<std::string> lines;
    std::istringstream in(Read(report));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_TRUE(lines.contains("uid=65534 65534"));
    EXPECT_TRUE(lines.contains("gid=65534 65534"));
    // CAP_NET_ADMIN (12) and CAP_NET_RAW (13), and nothing else, also as ambient ones.
    EXPECT_TRUE(lines.contains("CapEff:\t0000000000003000"));
    EXPECT_TRUE(lines.contains("CapPrm:\t0000000000003000"));
    EXPECT_TRUE(lines.contains("CapAmb:\t0000000000003000"));
    for (const char* want :
         {"env DISPLAY=:7", "env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
          "env XDG_RUNTIME_DIR=/run/user/65534", "env HOME=/home/tester", "env LANG=zh_CN.UTF-8",
          "env MOVRA_CONFIG_FILE=/tmp/w.yaml", "env USER=nobody",
          "env PATH=/usr/local/bin:/usr/bin:/bin", "env MOVRA_ELEVATED_RELAUNCH=1"})
      EXPECT_TRUE(lines.contains(want)) << want;
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("env LD_")) << line;
      EXPECT_FALSE(line.starts_with("env GTK_")) << line;
      EXPECT_FALSE(line.starts_with("env GIO_")) << line;
      EXPECT_FALSE(line.starts_with("env PKEXEC_")) << line;
    }
  }
}

}  // namespace
}  // namespace movra::startup
