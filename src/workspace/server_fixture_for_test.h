// Tests only: a workspace service run against a fresh test control server, in a test folder of
// its own. Access is the test file's WorkspaceServiceTestAccess (DeviceUUID, Connected).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/controlserver/controlserver.h"
#include "workspace/options_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace::testing {

// Polls f every 10 ms until it holds or timeout passed.
template <class F>
bool WaitUntil(F f, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

template <class Access>
class ServiceOnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-service-XXXXXX";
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
    Options o = LocalOptions(root_, server_->Address());
    o.timings.retry_initial = std::chrono::milliseconds(50);
    return o;
  }
  // Every page event the service raises.
  virtual void OnEvent(std::string_view name, std::string_view payload) {}

  // Builds the service without running it.
  void Build(Options o) {
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    service_->SetEmit([this](std::string_view n, std::string_view p) { OnEvent(n, p); });
    uuid_ = Access::DeviceUUID(*service_);
  }
  // Runs the built service.
  void StartRun() {
    runner_ = std::thread([this] { service_->Run(); });
  }
  // Builds and runs the service until its stream is open.
  void Connect(Options o) {
    Build(std::move(o));
    StartRun();
    ASSERT_TRUE(server_->WaitForStream(uuid_, std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }));
  }
  void Connect() { Connect(MakeOptions()); }

  std::filesystem::path root_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
  std::string uuid_;
};

}  // namespace movra::workspace::testing
