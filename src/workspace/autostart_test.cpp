/*
 * Checks the autostart code against the real file system and the external desktop-file-validate
 * program. Tests of the entry share a fixture that gives each one a fresh temporary directory, so
 * nothing reaches the user's own autostart folder. The Exec= table compares each value with a
 * literal, then writes a whole entry and has the validator read it. The folder lookup needs no
 * directory: it gets a lambda in place of the environment.
 */
#include "workspace/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "workspace/files_for_test.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;

using testing::ReadAll;

// desktop-file-validate's verdict on a file: its exit status and what it printed.
std::pair<int, std::string> Validate(const fs::path& file) {
  // The shell sees the path inside single quotes, so file must not hold a single quote itself.
  // Standard error is folded into the pipe, so complaints end up in the returned text.
  const std::string cmd =
      std::string(MOVRA_DESKTOP_FILE_VALIDATE) + " '" + file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // Output is read to its end before pclose, which waits for the child. A failed popen gives -1,
  // which WIFEXITED does not take for a normal exit, so the caller sees -1 and never a false 0.
  const int status = p != nullptr ? ::pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/workspace-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The Exec= value by the Desktop Entry rules: quoted only when a reserved character needs it,
// ", `, $ and \ escaped inside the quotes, backslashes doubled again for the string value, and %
// doubled. Each entry also passes desktop-file-validate.
TEST_F(AutoStartTest, ExecValueQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string path, want;
  };
  // The escapes stack. $HOME first becomes \$HOME inside the quotes, then the string value doubles
  // the backslash: \\$HOME. One backslash in the path becomes two, then four. Tab and newline get
  // only the second step.
  const Case cases[] = {
      {"/usr/bin/movra", "/usr/bin/movra"},
      {"/opt/Movra App/movra", "\"/opt/Movra App/movra\""},
      {"/opt/a\tb/movra", "\"/opt/a\\tb/movra\""},
      {"/opt/a\nb/movra", "\"/opt/a\\nb/movra\""},
      {"/opt/100%/movra", "/opt/100%%/movra"},
      {"/opt/100% sure/movra", "\"/opt/100%% sure/movra\""},
      {"/opt/say \"hi\"/movra", "\"/opt/say \\\\\"hi\\\\\"/movra\""},
      {"/opt/$HOME/movra", "\"/opt/\\\\$HOME/movra\""},
      {"/opt/a`b`/movra", "\"/opt/a\\\\`b\\\\`/movra\""},
      {"/opt/back\\slash/movra", "\"/opt/back\\\\\\\\slash/movra\""},
      {"/opt/it's/movra", "\"/opt/it's/movra\""},
      {"/opt/a;b|c&d/movra", "\"/opt/a;b|c&d/movra\""},
      {"/opt/~user/movra", "\"/opt/~user/movra\""},
      {"/opt/车间/movra", "/opt/车间/movra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = DesktopExecValue(c.path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    const fs::path file = root_ / "MovraWorkspace.desktop";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // validator opens it. Each case overwrites the last.
    std::ofstream(file) << AutoStartEntry(*got);
    auto [status, out] = Validate(file);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  // The empty path and the relative ones, then two control characters that have no string escape,
  // unlike the tab and newline above.
  for (const char* bad : {"", "movra", "./movra", "bin/movra", "/opt/a\x01", "/opt/a\x7f"}) {
    SCOPED_TRACE(bad);
    auto got = DesktopExecValue(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "InvalidExecutablePath");
  }
}

TEST_F(AutoStartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  // Neither folder exists yet, so enabling has to create both.
  const fs::path dir = root_ / "config" / "autostart";
  const fs::path entry = dir / "MovraWorkspace.desktop";
  ASSERT_TRUE(SetWorkspaceAutoStart(dir, "/opt/Movra App/movra", true).has_value());
  const std::string text = ReadAll(entry);
  // The newlines on both sides pin the whole line: a longer value or a key merely ending in Exec
  // would not match.
  EXPECT_NE(text.find("\nExec=\"/opt/Movra App/movra\"\n"), std::string::npos) << text;
  EXPECT_EQ(Validate(entry).first, 0);
  // Enabling again replaces it.
  ASSERT_TRUE(SetWorkspaceAutoStart(dir, "/usr/bin/movra", true).has_value());
  EXPECT_NE(ReadAll(entry).find("\nExec=/usr/bin/movra\n"), std::string::npos);
  // Disabling twice: the second finds nothing and still succeeds.
  ASSERT_TRUE(SetWorkspaceAutoStart(dir, "/usr/bin/movra", false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(SetWorkspaceAutoStart(dir, "/usr/bin/movra", false).has_value());
  // Disabling accepts an empty path and a folder that was never made; the path is checked only
  // when enabling, as the next call shows.
  EXPECT_TRUE(SetWorkspaceAutoStart(root_ / "never-made", "", false).has_value());
  auto rel = SetWorkspaceAutoStart(dir, "movra", true);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Text(), "InvalidExecutablePath");
}

TEST(AutoStartDir, FromTheEnvironment) {
  struct Case {
    std::string xdg, home, want;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      // A relative XDG_CONFIG_HOME is to be ignored.
      {"cfg", "/home/u", "/home/u/.config/autostart"},
  };
  for (const auto& c : cases) {
    auto got = DefaultAutoStartDir([&](const char* name) {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return c.xdg;
      if (std::string_view(name) == "HOME") return c.home;
      return std::string();
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace movra::workspace
