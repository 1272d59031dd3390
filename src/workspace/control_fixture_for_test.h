// Tests only: a service run against the test control server in a private temporary folder, with
// the options every such test starts from (plain gRPC on loopback, keys and settings under the
// folder, a silent logger, fast reconnection). The fixture shuts the service down, joins the task
// that ran it and stops the server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/controlserver/controlserver.h"
#include "workspace/workspace.h"

namespace movra::workspace::testing {

// Polls f every 10 ms until it holds (true) or timeout passes (false).
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-control-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto server = controlserver::ControlServer::Start({});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    if (server_) server_->Stop();
    std::filesystem::remove_all(root_);
  }

  Options MakeOptions() {
    Options o;
    o.configured_path = (root_ / "cfg" / "workspace.yaml").string();
    o.control_address = server_->Address();
    o.getenv = [](const char* name) {
      return std::string_view(name) == "MOVRA_CONTROL_TLS" ? std::string("0") : std::string();
    };
    o.secret_scope = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
    o.autostart_dir = (root_ / "autostart").string();
    o.system_roots = []() -> core::Result<std::string> { return std::string(); };
    o.logger = std::make_shared<core::Logger>(core::LoggerOptions{.sink = [](std::string_view) {}});
    o.timings.retry_initial = std::chrono::milliseconds(50);
    return o;
  }

  std::filesystem::path root_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
};

}  // namespace movra::workspace::testing
