// Movra's entry point.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "j2534/hostruntime/hostruntime.h"
#include "platform/process.h"
#include "resources/version.h"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone must fail with EPIPE instead of ending the
  // program (the host mode's streams to its parent, the pipes to host processes, every link). Set
  // first, before any helper mode runs and before any thread exists.
  movra::platform::IgnoreSigpipe();
  // Helper modes come first: nothing else of start-up runs for them.
  if (argc >= 2 && std::strcmp(argv[1], "--j2534-host") == 0) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (auto st = movra::hostruntime::Run(args); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  const std::string& version = movra::resources::DesktopVersion();
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Movra %s\n", version.c_str());
    return 0;
  }
  std::printf("Movra %s\n", version.c_str());
  return 0;
}
