// Signing out against the test control server: every session of this PC ends locally at once and
// is closed at the server, with or without a sign-in or a control connection; the memory of
// confirmed closings is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "workspace/account_fixture_for_test.h"
#include "workspace/page.h"
#include "workspace/rpc_error.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
using controlserver::Fault;
using testing::WaitUntil;

class LogoutTest : public testing::AccountServiceTest {
 protected:
  // A session the server pushes with this PC on the given side.
  void Push(const std::string& id, bool serving, const std::string& login_id = "") {
    pb::Session s;
    s.set_session_id(id);
    s.set_status("Connecting");
    s.set_relay_epoch(1);
    s.set_client_uuid(serving ? "other-device" : uuid_);
    s.set_server_uuid(serving ? uuid_ : "other-device");
    s.set_client_login_session_id(login_id);
    pb::ControlEvent e;
    *e.mutable_session() = s;
    ASSERT_TRUE(server_->Push(uuid_, e).has_value());
  }
  bool Has(const std::string& id) {
    auto all = Access::Sessions(*service_);
    return std::find(all.begin(), all.end(), id) != all.end();
  }
  // The session IDs of the SessionClose calls, in order.
  std::vector<std::string> Closed() {
    std::vector<std::string> out;
    for (const auto& c : CallsOf("SessionClose")) {
      const auto at = c.request.find('"');
      out.push_back(c.request.substr(at + 1, c.request.rfind('"') - at - 1));
    }
    return out;
  }
};

// Two outgoing sessions and one served: all end locally at once with one "session:closed" and one
// "user:status", and each is closed at the server. The page's own cancellation does not cut the
// server's sign-out short, and a late event of the ended sign-in is closed instead of shown.
TEST_F(LogoutTest, EverySessionEndsHereAndAtTheServer) {
  const std::string one = Sharer("one"), two = Sharer("two");
  Connect(Made());
  SignIn();
  const std::string login_id = Access::Login(*service_)->login_session_id();
  const auto bg = core::Context::Background();
  ASSERT_TRUE(service_->Connect(bg, one, ""));
  ASSERT_TRUE(service_->Connect(bg, two, ""));
  Push("served-1", true);
  ASSERT_TRUE(WaitUntil([&] { return Has("served-1"); }));
  const auto open = Access::Sessions(*service_);
  ASSERT_EQ(open.size(), 3u);

  recorder_.Clear();
  server_->SetFault("Logout", {.delay = 300ms, .times = 1});
  auto [page, cancel] = core::WithCancel(bg);
  cancel();
  service_->Logout(page);

  EXPECT_TRUE(Access::Sessions(*service_).empty());
  EXPECT_FALSE(service_->GetUserInfo().has_value());
  EXPECT_EQ(recorder_.Count(kEventSessionClosed, ""), 1u);
  EXPECT_EQ(recorder_.Count(kEventUserStatus), 1u);
  EXPECT_EQ(recorder_.Count(kEventAppError), 0u);
  const auto logout = CallsOf("Logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].code, grpc::StatusCode::OK);
  const auto closed = Closed();
  EXPECT_EQ(std::set<std::string>(closed.begin(), closed.end()),
            std::set<std::string>(open.begin(), open.end()));
  for (const auto& id : open) {
    if (id == "served-1") continue;
    EXPECT_TRUE(server_->WaitForSessionStatus(id, "Closed", 5s).has_value()) << id;
  }

  Push("late-1", false, login_id);
  ASSERT_TRUE(WaitUntil([&] {
    const auto c = Closed();
    return std::find(c.begin(), c.end(), "late-1") != c.end();
  }));
  EXPECT_FALSE(Has("late-1"));
  EXPECT_EQ(recorder_.Count(kEventSessionCreated), 0u);
}

// With nobody signed in there is no sign-out to send and nothing to report, but the sessions of
// this PC end all the same.
TEST_F(LogoutTest, NobodySignedInStillEndsTheSessions) {
  Connect(Made());
  Push("served-2", true);
  ASSERT_TRUE(WaitUntil([&] { return Has("served-2"); }));
  recorder_.Clear();
  service_->Logout(core::Context::Background());
  EXPECT_TRUE(CallsOf("Logout").empty());
  EXPECT_EQ(recorder_.Count(kEventAppError), 0u);
  EXPECT_EQ(recorder_.Count(kEventSessionClosed, ""), 1u);
  EXPECT_EQ(recorder_.Count(kEventUserStatus), 1u);
  EXPECT_EQ(Closed(), std::vector<std::string>{"served-2"});
  // Unknown to the server (NotFound): as closed as it gets.
  EXPECT_EQ(Access::LogoutDisconnects(*service_),
            (std::map<std::string, bool>{{"served-2", true}}));
}

// A closing whose answer is slow is sent once: the heartbeats that tick meanwhile (every 100 ms
// here) leave it to the sign-out's flush.
TEST_F(LogoutTest, AClosingInFlightIsNotSentAgain) {
  Connect(Made());
  Push("served-3", true);
  ASSERT_TRUE(WaitUntil([&] { return Has("served-3"); }));
  server_->SetFault("SessionClose", {.delay = 600ms, .times = 1});
  service_->Logout(core::Context::Background());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Closed(), std::vector<std::string>{"served-3"});
  EXPECT_EQ(Access::LogoutDisconnects(*service_),
            (std::map<std::string, bool>{{"served-3", true}}));
}

// Without a control connection the sign-out happens here, the page is told "ControlDisconnected",
// and the closings wait for the first heartbeat after the connection is back.
TEST_F(LogoutTest, ClosingsWaitForTheConnection) {
  Connect(Made());
  SignIn();
  Push("out-3", false);
  ASSERT_TRUE(WaitUntil([&] { return Has("out-3"); }));
  server_->SetFault("Control", {.fail = grpc::Status(grpc::StatusCode::UNAVAILABLE, "Busy")});
  ASSERT_TRUE(server_->Drop(uuid_).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !Access::Connected(*service_); }));
  recorder_.Clear();

  service_->Logout(core::Context::Background());
  EXPECT_FALSE(service_->GetUserInfo().has_value());
  EXPECT_EQ(recorder_.Count(kEventAppError, kControlDisconnected), 1u);
  EXPECT_NE(recorder_.LogText().find("无法通知控制服务器注销账号"), std::string::npos);
  EXPECT_EQ(Access::LogoutDisconnects(*service_), (std::map<std::string, bool>{{"out-3", false}}));
  EXPECT_TRUE(Closed().empty());

  server_->ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return !Closed().empty(); }));
  EXPECT_EQ(Closed(), std::vector<std::string>{"out-3"});
  EXPECT_TRUE(WaitUntil([&] {
    return Access::LogoutDisconnects(*service_) == std::map<std::string, bool>{{"out-3", true}};
  }));
}

// 513 confirmed closings: the first one confirmed is forgotten, the 512 after it are remembered.
TEST_F(LogoutTest, TheOldestOf513ClosingsIsForgotten) {
  Connect(Made());
  std::vector<std::string> ids;
  for (int i = 0; i < 513; ++i) ids.push_back("close-" + std::to_string(1000 + i));
  Access::QueueClose(*service_, ids);
  ASSERT_TRUE(WaitUntil([&] { return Closed().size() >= ids.size(); }, 30s));
  const auto closed = Closed();
  ASSERT_EQ(closed.size(), ids.size());
  // The server records a call before its answer is back: wait for the last confirmation.
  ASSERT_TRUE(WaitUntil([&] {
    const auto now = Access::LogoutDisconnects(*service_);
    const auto last = now.find(closed.back());
    return last != now.end() && last->second;
  }));
  const auto remembered = Access::LogoutDisconnects(*service_);
  EXPECT_EQ(remembered.size(), 512u);
  EXPECT_FALSE(remembered.contains(closed.front()));
  for (size_t i = 1; i < closed.size(); ++i) {
    auto it = remembered.find(closed[i]);
    ASSERT_NE(it, remembered.end()) << closed[i];
    EXPECT_TRUE(it->second) << closed[i];
  }
}

}  // namespace
}  // namespace movra::workspace
