// Tests only: a workspace service against the test control server for the account, remote
// connection and sign-out tests, with the page events and the log it wrote, TLS on or off, and
// sharing peers that publish a share.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/controlserver/controlserver.h"
#include "tests/support/controlserver/flow.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static std::optional<pb::LoginSession> Login(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.login_;
  }
  static std::string LoginError(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.loginError_;
  }
  static void SetAccessExpiry(WorkspaceService& s, int64_t millis) {
    std::lock_guard lock(s.mu_);
    if (s.login_) s.login_->set_access_expires_at(millis);
  }
  static std::vector<std::string> Sessions(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    std::vector<std::string> out;
    for (const auto& [id, session] : s.sessions_) out.push_back(id);
    return out;
  }
  static std::map<std::string, bool> LogoutDisconnects(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.logoutDisconnects_;
  }
  static void QueueClose(WorkspaceService& s, const std::vector<std::string>& ids) {
    std::lock_guard lock(s.mu_);
    for (const auto& id : ids) s.QueueLogoutDisconnectLocked(id);
  }
};

namespace testing {

namespace pb = ::movra::control::v1;
using namespace std::chrono_literals;

// The page events raised and the log lines written, safe to read while the service runs.
class Recorder {
 public:
  void Event(std::string_view name, std::string_view payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::string(payload));
    cv_.notify_all();
  }
  void Log(std::string_view line) {
    std::lock_guard lock(mu_);
    log_.append(line);
  }
  // How often the event was raised (with this payload, when one is given).
  size_t Count(std::string_view name, std::optional<std::string_view> payload = {}) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [e, p] : events_) n += e == name && (!payload || p == *payload);
    return n;
  }
  bool WaitFor(std::string_view name, std::string_view payload, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& [e, p] : events_) {
        if (e == name && p == payload) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::string LogText() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::string log_;
};

class AccountServiceTest : public ServiceOnServerTest<WorkspaceServiceTestAccess> {
 protected:
  using Access = WorkspaceServiceTestAccess;

  void OnEvent(std::string_view name, std::string_view payload) override {
    recorder_.Event(name, payload);
  }
  // Replaces the fixture's server by one with these options.
  void Restart(controlserver::Options so) {
    server_->Stop();
    auto server = controlserver::ControlServer::Start(std::move(so));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }
  // The service's options for the current server (TLS when it has it), with a fast heartbeat
  // and the log kept in the recorder.
  Options Made() {
    Options o = MakeOptions();
    if (server_->TLS()) {
      o.getenv = [ca = server_->CAFile().string()](const char* name) {
        return std::string_view(name) == "MOVRA_CA_FILE" ? ca : std::string();
      };
    }
    o.timings.heartbeat_interval = 100ms;
    o.logger = std::make_shared<core::Logger>(
        core::LoggerOptions{.sink = [this](std::string_view line) { recorder_.Log(line); },
                            .level = std::make_shared<core::LevelVar>(core::Level::kDebug)});
    return o;
  }

  static constexpr const char* kEmail = "alice@example.test";
  static constexpr const char* kPassword = "alice-password-1";

  // Signs in through the page method with an account the server was given.
  void SignIn() {
    ASSERT_TRUE(server_->AddUser("alice", kEmail, kPassword).has_value());
    auto st = service_->Login(core::Context::Background(), {kEmail, kPassword, false, false});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // A device that publishes a share without a password; its share ID.
  std::string Sharer(const std::string& name) {
    auto id = deviceidentity::Load(
        root_ / name / "device-identity.json",
        usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(id.has_value());
    // The device keeps a reference to its identity.
    auto& kept =
        identities_.emplace_back(std::make_unique<deviceidentity::Identity>(std::move(*id)));
    auto& device = sharers_.emplace_back(
        std::make_unique<controlserver::testing::OpenDevice>(*server_, *kept));
    pb::Share share;
    auto st = device->Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->EnableShare(ctx, controlserver::testing::TwoDeviceFlow::EthernetShare(""), &share);
    });
    EXPECT_TRUE(st.ok()) << st.error_message();
    return share.share_id();
  }

  // The recorded calls of one method.
  std::vector<controlserver::RecordedCall> CallsOf(std::string_view method) {
    std::vector<controlserver::RecordedCall> out;
    for (auto& c : server_->Calls()) {
      if (c.method == method) out.push_back(std::move(c));
    }
    return out;
  }

  void TearDown() override {
    ServiceOnServerTest::TearDown();
    sharers_.clear();
  }

  Recorder recorder_;
  std::vector<std::unique_ptr<deviceidentity::Identity>> identities_;
  std::vector<std::unique_ptr<controlserver::testing::OpenDevice>> sharers_;
};

}  // namespace testing
}  // namespace movra::workspace
