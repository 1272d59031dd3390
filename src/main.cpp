// Movra's entry point.
#include <cstdio>
#include <string>
#include <utility>

#include "desktop/app.h"
#include "desktop/message_box.h"
#include "desktop/page_driver.h"
#include "platform/process.h"
#include "resources/version.h"
#include "startup/run.h"
#include "startup/words.h"
#include "updater/updater.h"
#include "workspace/workspace.h"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone must fail with EPIPE instead of ending the
  // program (the host mode's streams to its parent, the pipes to host processes, every link). Set
  // first, before any helper mode runs and before any thread exists.
  movra::platform::IgnoreSigpipe();
  // Both print and end before the hand-over to a running instance and before any display check.
  if (argc == 2 && argv[1] == movra::startup::kHelpWord) {
    std::fputs(movra::startup::Usage().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && argv[1] == movra::startup::kVersionWord) {
    std::printf("Movra %s\n", movra::resources::DesktopVersion().c_str());
    return 0;
  }
  movra::startup::RunOptions options;
  // Start-up and helper failures reach a desktop user in a message box; standard error carries
  // them as well, and alone where no display opens.
  options.message_box = &movra::desktop::ShowMessageBox;
  // The page driver is a test's hand on the window: it comes up only under its flag.
  movra::desktop::Options desktop_options;
  desktop_options.page_driver_file = movra::desktop::PageDriverFile(argc, argv);
  options.desktop = [&desktop_options](movra::startup::Desktop& desktop) {
    // The automatic update: the service finds, downloads and verifies the release; the updater
    // starts it as the install helper, and the desktop then quits so that the helper can swap it.
    movra::workspace::WorkspaceService* service = desktop.service;
    desktop_options.prepare_update = [service](const movra::core::Context& ctx) {
      return service->PrepareAutomaticUpdate(ctx);
    };
    desktop_options.start_install = [](const std::string& path) {
      return movra::updater::StartInstall(path);
    };
    desktop_options.remove_download = [](const std::string& path) {
      movra::updater::RemoveDownload(path);
    };
    // A helper that refused the update says why; a dismissed password dialog needs no box.
    desktop_options.show_install_failure = [](const movra::core::Error& err) {
      return err.Is(movra::updater::ErrHelperGaveUp());
    };
    return movra::desktop::Run(desktop, std::move(desktop_options));
  };
  return movra::startup::Run(argc, argv, std::move(options));
}
