// The run loop and shutdown over real gRPC: back-off against a closed port, a connection to the
// test control server (plain and TLS) that is lost and made again, and the sign-out at shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/controlserver/controlserver.h"
#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static std::string ControlError(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.controlError_;
  }
  static std::string ShareID(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.shareID_;
  }
  static void SignIn(WorkspaceService& s, const std::string& token) {
    std::lock_guard lock(s.mu_);
    pb::LoginSession login;
    login.mutable_user()->set_id("u-1");
    login.set_access_token(token);
    s.login_ = login;
  }
};

namespace {

namespace fs = std::filesystem;
using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The control:status events the service raised, with their times.
class StatusEvents {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    fs::remove_all(root_);
  }

  Options MakeOptions(const std::string& address) {
    Options o;
    o.configured_path = (root_ / "cfg" / "workspace.yaml").string();
    o.control_address = address;
    o.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    o.secret_scope = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
    o.autostart_dir = (root_ / "autostart").string();
    o.system_roots = []() -> core::Result<std::string> { return std::string(); };
    o.logger =
        std::make_shared<core::Logger>(core::LoggerOptions{.sink = [this](std::string_view l) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(l);
        }});
    return o;
  }

  void Start(Options o) {
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    service_->SetEmit([this](std::string_view name, std::string_view) {
      if (name == kEventControlStatus) events_.Add();
    });
    runner_ = std::thread([this] { service_->Run(); });
  }

  // Checks each wait between attempts against the expected delays; an attempt itself takes a
  // little time on top.
  static void ExpectGaps(const std::vector<Clock::time_point>& t,
                         const std::vector<std::chrono::milliseconds>& want) {
    ASSERT_GE(t.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t[i + 1] - t[i]);
      EXPECT_GE(gap, want[i] - 5ms) << "gap " << i;
      EXPECT_LT(gap, want[i] + 300ms) << "gap " << i;
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  StatusEvents events_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
};

// Nothing listens: every attempt fails at once, with "ControlDisconnected", and the waits double
// from the first up to the cap.
TEST_F(RunTest, BackOffAgainstAClosedPort) {
  env_ = {{"MOVRA_CONTROL_TLS", "0"}};
  Options o = MakeOptions("127.0.0.1:" + std::to_string(ClosedPort()));
  o.timings.retry_initial = 50ms;
  o.timings.retry_max = 400ms;
  Start(o);
  ASSERT_TRUE(events_.WaitFor(8, 10s));
  ExpectGaps(events_.Times(), {50ms, 100ms, 200ms, 400ms, 400ms, 400ms, 400ms});
  EXPECT_EQ(Access::ControlError(*service_), "ControlDisconnected");
  EXPECT_FALSE(Access::Connected(*service_));
  const auto start = Clock::now();
  service_->Shutdown();
  EXPECT_LT(Clock::now() - start, 1s);
}

// The product's own timings: 0.5 s, then 1 s.
TEST_F(RunTest, BackOffWithTheDefaultTimings) {
  env_ = {{"MOVRA_CONTROL_TLS", "0"}};
  Start(MakeOptions("127.0.0.1:" + std::to_string(ClosedPort())));
  ASSERT_TRUE(events_.WaitFor(3, 10s));
  ExpectGaps(events_.Times(), {500ms, 1000ms});
}

// A connection whose stream opened starts the sequence again: 0.5 s after it, then 1 s.
TEST_F(RunTest, BackOffStartsAgainAfterAnOpenedStream) {
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  Options o = MakeOptions("127.0.0.1:1");
  o.timings.retry_initial = 50ms;
  o.timings.retry_max = 400ms;
  o.control = [&](const core::Context&) {
    std::lock_guard lock(mu);
    starts.push_back(Clock::now());
    // The third attempt opens its stream, which then breaks.
    return ControlOutcome{starts.size() == 3, core::Error::New("ControlProtocol")};
  };
  Start(o);
  ASSERT_TRUE(events_.WaitFor(6, 10s));
  service_->Shutdown();
  std::lock_guard lock(mu);
  ExpectGaps(starts, {50ms, 100ms, 50ms, 100ms, 200ms});
}

class RunServerTest : public RunTest, public ::testing::WithParamInterface<bool> {};

// The loop connects to the control server, holds the stream, and makes a new connection after
// the server dropped it; shutdown ends it all promptly.
TEST_P(RunServerTest, ConnectsHoldsAndReconnects) {
  controlserver::Options so;
  so.tls = GetParam();
  auto server = controlserver::ControlServer::Start(so);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  if (GetParam()) {
    env_ = {{"MOVRA_CA_FILE", (*server)->CAFile().string()}};
  } else {
    env_ = {{"MOVRA_CONTROL_TLS", "0"}};
  }
  Options o = MakeOptions((*server)->Address());
  o.timings.retry_initial = 50ms;
  Start(o);
  const std::string uuid = Access::DeviceUUID(*service_);

  auto epoch = (*server)->WaitForStream(uuid, 10s);
  ASSERT_TRUE(epoch.has_value()) << epoch.error().Text();
  ASSERT_TRUE(events_.WaitFor(1, 5s));
  EXPECT_TRUE(Access::Connected(*service_));
  EXPECT_EQ(Access::ControlError(*service_), "");
  EXPECT_EQ(Access::ShareID(*service_).size(), 9u);
  EXPECT_TRUE((*server)->DeviceRegistered(uuid));

  // Dropped by the server (the device sees Cancelled): lost, reported, and made again.
  ASSERT_TRUE((*server)->Drop(uuid).has_value());
  uint64_t next = *epoch;
  const auto until = Clock::now() + 10s;
  while (next == *epoch && Clock::now() < until) {
    auto e = (*server)->WaitForStream(uuid, 1s);
    if (e) next = *e;
    if (next == *epoch) std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(next, *epoch);
  // opened, lost, the failure reported by the loop, opened again.
  ASSERT_TRUE(events_.WaitFor(4, 5s));
  const auto deadline = Clock::now() + 5s;
  while (!Access::Connected(*service_) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Access::Connected(*service_));

  // gRPC's own "Cancelled" is no code word of the server: the page sees the code's word.
  bool reported = false;
  for (const auto& line : Log()) {
    EXPECT_EQ(line.find("Cancelled"), std::string::npos) << line;
    reported |= line.find("\"code\":\"ControlDisconnected\"") != std::string::npos;
  }
  EXPECT_TRUE(reported);

  const auto start = Clock::now();
  service_->Shutdown();
  runner_.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(Access::Connected(*service_));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, RunServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// A server too slow for our deadlines: the identity calls' shared deadline reads
// "ConnectionTimeout"; a stream whose first event does not come in time is cancelled by us, and
// that cancellation (gRPC's one-word "Cancelled") reads "ControlDisconnected", never "Cancelled".
// The next attempt, with the fault spent, connects.
TEST_F(RunTest, OurDeadlinesMapByCode) {
  struct Case {
    std::string method;
    std::string want;
  };
  const Case cases[] = {{"AuthChallenge", "ConnectionTimeout"},
                        {"AuthenticateDevice", "ConnectionTimeout"},
                        {"Control", "ControlDisconnected"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto server = controlserver::ControlServer::Start({});
    ASSERT_TRUE(server.has_value());
    controlserver::Fault slow;
    slow.delay = 600ms;
    slow.times = 1;
    (*server)->SetFault(c.method, slow);
    env_ = {{"MOVRA_CONTROL_TLS", "0"}};
    fs::remove_all(root_ / "cfg");
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    Options o = MakeOptions((*server)->Address());
    o.timings.retry_initial = 50ms;
    o.timings.auth_timeout = 300ms;
    o.timings.open_timeout = 300ms;
    Start(o);
    ASSERT_TRUE((*server)->WaitForStream(Access::DeviceUUID(*service_), 10s).has_value());
    const auto deadline = Clock::now() + 5s;
    while (!Access::Connected(*service_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Access::Connected(*service_));
    std::vector<std::string> codes;
    for (const auto& line : Log()) {
      const size_t at = line.find("\"code\":\"");
      if (at != std::string::npos)
        codes.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
    }
    EXPECT_EQ(codes, std::vector<std::string>{c.want});
    service_->Shutdown();
    runner_.join();
    service_.reset();
  }
}

// A server whose stream answers the open with an error code word: the attempt ends with it.
TEST_F(RunTest, DisabledDeviceReportsTheServersWord) {
  auto server = controlserver::ControlServer::Start({});
  ASSERT_TRUE(server.has_value());
  env_ = {{"MOVRA_CONTROL_TLS", "0"}};
  Options o = MakeOptions((*server)->Address());
  o.timings.retry_initial = 50ms;
  // Learn the device first, then disable it.
  Start(o);
  const std::string uuid = Access::DeviceUUID(*service_);
  ASSERT_TRUE((*server)->WaitForStream(uuid, 10s).has_value());
  (*server)->SetDeviceDisabled(uuid, true);
  ASSERT_TRUE((*server)->Drop(uuid).has_value());
  const auto until = Clock::now() + 10s;
  while (Access::ControlError(*service_) != "DeviceDisabled" && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Access::ControlError(*service_), "DeviceDisabled");
}

// The sign-out at shutdown: sent with both credentials when someone is signed in, not at all
// otherwise.
TEST_F(RunTest, ShutdownSignsOutAtTheServer) {
  for (bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in);
    auto server = controlserver::ControlServer::Start({});
    ASSERT_TRUE(server.has_value());
    env_ = {{"MOVRA_CONTROL_TLS", "0"}};
    fs::remove_all(root_ / "cfg");
    Start(MakeOptions((*server)->Address()));
    ASSERT_TRUE((*server)->WaitForStream(Access::DeviceUUID(*service_), 10s).has_value());
    const auto deadline = Clock::now() + 5s;
    while (!Access::Connected(*service_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (signed_in) Access::SignIn(*service_, "token-1");
    service_->Shutdown();
    runner_.join();
    service_.reset();

    int logouts = 0;
    for (const auto& call : (*server)->Calls()) {
      if (call.method != "Logout") continue;
      ++logouts;
      auto auth = call.metadata.find("authorization");
      ASSERT_NE(auth, call.metadata.end());
      EXPECT_EQ(auth->second, "Bearer token-1");
      EXPECT_NE(call.metadata.find("device-token"), call.metadata.end());
    }
    EXPECT_EQ(logouts, signed_in ? 1 : 0);
  }
}

}  // namespace
}  // namespace movra::workspace
