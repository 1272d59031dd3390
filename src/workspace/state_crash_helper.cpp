// A writer of the workspace state file that stops between writing the temporary file and the
// rename: it prints the temporary file's path and waits there until it is killed.
//   workspace_state_crash_helper <state path> <text>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "workspace/state_file.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  movra::workspace::StateWriteHooks hooks;
  hooks.before_rename = [](const std::string& temp) {
    std::printf("%s\n", temp.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  };
  auto st = movra::workspace::WriteStateFile(argv[1], argv[2], hooks);
  return st ? 0 : 1;
}
