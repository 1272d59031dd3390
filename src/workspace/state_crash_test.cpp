// A writer killed after writing the new state file but before renaming it leaves the old file
// whole; the program still starts from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "workspace/files_for_test.h"
#include "workspace/state_file.h"

extern char** environ;

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;

using testing::ReadAll;

TEST(StateFileCrash, KilledBeforeTheRenameLeavesTheOldFile) {
  char tmpl[] = "/tmp/workspace-crash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "workspace.yaml").string();

  SavedWorkspace old_state;
  old_state.settings.theme = "light";
  old_state.shareId = "123456789";
  const std::string old_text = EncodeStateYAML(old_state);
  ASSERT_TRUE(WriteStateFile(path, old_text).has_value());

  SavedWorkspace new_state = old_state;
  new_state.settings.theme = "system";
  new_state.history.resize(50);
  const std::string new_text = EncodeStateYAML(new_state);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string helper = MOVRA_CRASH_HELPER;
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()),
                  const_cast<char*>(new_text.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The helper names its temporary file once it is complete, then waits before the rename.
  std::string temp;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') temp.push_back(c);
  ::close(out[0]);
  ASSERT_FALSE(temp.empty()) << "the helper ended before the rename";
  EXPECT_EQ(ReadAll(temp), new_text);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  // The state file is the old one, whole, and reads back.
  EXPECT_EQ(ReadAll(path), old_text);
  auto back = DecodeStateYAML(ReadAll(path), SavedWorkspace{});
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, old_state);
  // The next write succeeds beside the leftover temporary file.
  ASSERT_TRUE(WriteStateFile(path, new_text).has_value());
  EXPECT_EQ(ReadAll(path), new_text);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace movra::workspace
