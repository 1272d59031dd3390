// Movra's entry point.
#include <cstdio>
#include <cstring>
#include <utility>

#include "desktop/app.h"
#include "desktop/page_driver.h"
#include "platform/process.h"
#include "resources/version.h"
#include "startup/run.h"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone must fail with EPIPE instead of ending the
  // program (the host mode's streams to its parent, the pipes to host processes, every link). Set
  // first, before any helper mode runs and before any thread exists.
  movra::platform::IgnoreSigpipe();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Movra %s\n", movra::resources::DesktopVersion().c_str());
    return 0;
  }
  movra::startup::RunOptions options;
  // The page driver is a test's hand on the window: it comes up only under its flag.
  movra::desktop::Options desktop_options;
  desktop_options.page_driver_file = movra::desktop::PageDriverFile(argc, argv);
  options.desktop = [&desktop_options](movra::startup::Desktop& desktop) {
    return movra::desktop::Run(desktop, std::move(desktop_options));
  };
  return movra::startup::Run(argc, argv, std::move(options));
}
