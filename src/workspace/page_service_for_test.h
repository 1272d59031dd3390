// Tests only: a service of the page tests under a private folder, and a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "workspace/options_for_test.h"
#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace::testing {

// Options of a service that keeps everything under root and logs nothing: no control TLS (so the
// control address must be a loopback one; the unit tests name one where nothing listens), no
// system roots, the user secrets under root/keys.
inline Options PageServiceOptions(const std::filesystem::path& root, std::string control_address) {
  return LocalOptions(root, std::move(control_address));
}

// A control connection for services without a control server: it only waits for the end of the
// service.
inline ControlOutcome IdleControl(const core::Context& ctx) {
  ctx.Wait();
  return {};
}

// Counts the device:changed events of the service it is installed in.
class DeviceChanges {
 public:
  void Install(WorkspaceService& service) {
    service.SetEmit([this](std::string_view name, std::string_view) {
      if (name == kEventDeviceChanged) count_.fetch_add(1);
    });
  }
  int Count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// Polls f every 5 ms until it holds or the timeout passes; the last answer of f.
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return f();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace movra::workspace::testing
