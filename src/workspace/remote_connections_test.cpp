// Connections to other PCs' shares and the saved connections against the test control server:
// the share ID as typed, the refusals made before any call, the sign-out that overtakes a
// connection request, and the saved list with its names.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "workspace/account.h"
#include "workspace/account_fixture_for_test.h"
#include "workspace/page.h"
#include "workspace/rpc_error.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
using controlserver::Fault;
using testing::WaitUntil;

class RemoteConnectionsTest : public testing::AccountServiceTest {
 protected:
  // The share ID of the last ConnectRequest the server received ("" before any).
  std::string LastRequestedShare() {
    auto calls = CallsOf("ConnectRequest");
    if (calls.empty()) return "";
    const std::string& text = calls.back().request;
    const auto at = text.find("share_id: \"");
    if (at == std::string::npos) return "";
    const auto from = at + 11;
    return text.substr(from, text.find('"', from) - from);
  }
  // Closes the service's session at the server and waits until it is gone locally.
  void CloseAll() {
    for (const auto& id : Access::Sessions(*service_)) {
      ASSERT_TRUE(service_->Disconnect(core::Context::Background(), id));
    }
    ASSERT_TRUE(WaitUntil([&] { return Access::Sessions(*service_).empty(); }));
  }
};

std::string Spaced(const std::string& id, const std::string& gap) {
  return gap + id.substr(0, 3) + gap + id.substr(3, 3) + gap + id.substr(6) + gap;
}

// White space of any kind is removed wherever it stands; other characters, and bytes that are
// not well-formed UTF-8, leave the ID invalid and nothing is asked of the server.
TEST_F(RemoteConnectionsTest, TheShareIDIsCleanedOfWhiteSpaceOnly) {
  const std::string share = Sharer("sharer");
  Connect(Made());
  SignIn();
  const struct {
    const char* name;
    std::string typed;
    bool valid;
  } cases[] = {
      {"spaces between groups", Spaced(share, " "), true},
      {"tab, line feed, carriage return", Spaced(share, "\t\n\r"), true},
      {"no-break space", Spaced(share, "\u00A0"), true},
      {"ideographic space", Spaced(share, "\u3000"), true},
      {"line separator, next line, thin space", Spaced(share, "\u2028\u0085\u2009"), true},
      {"narrow no-break space and medium space", Spaced(share, "\u202F\u205F"), true},
      {"eight digits and a letter", share.substr(0, 8) + "x", false},
      {"ten digits", share + "1", false},
      {"zero-width space (not white space)", Spaced(share, "\u200B"), false},
      {"byte-order mark (not white space)", Spaced(share, "\uFEFF"), false},
      {"an overlong no-break space", Spaced(share, "\xC0\xA0"), false},
      {"a truncated ideographic space", Spaced(share, "\xE3\x80"), false},
      {"a lone continuation byte", Spaced(share, "\xA0"), false},
      {"an encoded surrogate", Spaced(share, "\xED\xA0\x80"), false},
      {"full-width digits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = CallsOf("ConnectRequest").size();
    auto st = service_->Connect(core::Context::Background(), c.typed, "");
    if (!c.valid) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), kInvalidShareID);
      EXPECT_EQ(CallsOf("ConnectRequest").size(), before);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(LastRequestedShare(), share);
    CloseAll();
  }
}

// The refusals: this PC's own share (also with the control connection down, before any call),
// nobody signed in; a leading zero is the server's to judge for Connect but refused locally by
// rename and remove. Disconnect needs no sign-in.
TEST_F(RemoteConnectionsTest, RefusalsComeBeforeTheCall) {
  Connect(Made());
  const auto bg = core::Context::Background();
  const std::string own = service_->GetAppState().shareId;
  ASSERT_EQ(own.size(), 9u);

  auto self = service_->Connect(bg, Spaced(own, " "), "");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Text(), kSelfConnection);
  auto anonymous = service_->Connect(bg, "123456789", "");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().Text(), kAuthenticationRequired);
  EXPECT_TRUE(CallsOf("ConnectRequest").empty());
  auto list = service_->GetSavedRemoteConnectionRecords(bg);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), kAuthenticationRequired);
  // The server does not know the session; what matters is that it was asked.
  auto closed = service_->Disconnect(bg, "no-such-session");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "SessionNotFound");
  ASSERT_EQ(CallsOf("SessionClose").size(), 1u);
  EXPECT_FALSE(CallsOf("SessionClose")[0].metadata.contains("authorization"));

  SignIn();
  auto zero = service_->Connect(bg, "012345678", "");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text(), "ShareNotFound");
  EXPECT_EQ(LastRequestedShare(), "012345678");
  // Only the two methods count: the sign-in wakes the relay prober, whose calls may come in
  // between.
  const auto saved_calls = [&] {
    return CallsOf("RenameRemoteConnection").size() + CallsOf("RemoveRemoteConnection").size();
  };
  const size_t calls = saved_calls();
  const struct {
    const char* name;
    std::function<core::Status()> call;
  } local[] = {
      {"rename with a leading zero",
       [&] { return service_->RenameSavedRemoteConnection(bg, "012345678", "x"); }},
      {"remove with a leading zero",
       [&] { return service_->RemoveSavedRemoteConnection(bg, "012345678"); }},
      {"rename with a blank",
       [&] { return service_->RenameSavedRemoteConnection(bg, "12345678 9", "x"); }},
      {"remove with eight digits",
       [&] { return service_->RemoveSavedRemoteConnection(bg, "12345678"); }},
  };
  for (const auto& c : local) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), kInvalidShareID);
  }
  EXPECT_EQ(saved_calls(), calls);

  // Without a control connection the own ID is still refused as such.
  server_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Access::Connected(*service_); }));
  auto offline = service_->Connect(bg, own, "");
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().Text(), kSelfConnection);
  auto other = service_->Connect(bg, "123456789", "");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), kControlDisconnected);
}

// A connection made is saved for the account; names are given and removed again; the session the
// reply names is recorded once, also when the control stream reported it first.
TEST_F(RemoteConnectionsTest, SavedConnectionsAreListedRenamedAndRemoved) {
  const std::string share = Sharer("sharer");
  Connect(Made());
  SignIn();
  const auto bg = core::Context::Background();
  auto empty = service_->GetSavedRemoteConnectionRecords(bg);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(core::DumpJson(ToJson(*empty)), "[]");

  ASSERT_TRUE(service_->Connect(bg, share, ""));
  const auto sessions = Access::Sessions(*service_);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(recorder_.Count(kEventSessionCreated, sessions[0]), 1u);
  CloseAll();

  auto saved = service_->GetSavedRemoteConnectionRecords(bg);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(*saved, (std::vector<SavedRemoteConnection>{{share, ""}}));
  auto ids = service_->GetSavedRemoteConnections(bg);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{share});

  ASSERT_TRUE(service_->RenameSavedRemoteConnection(bg, share, "Workshop bench"));
  saved = service_->GetSavedRemoteConnectionRecords(bg);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (std::vector<SavedRemoteConnection>{{share, "Workshop bench"}}));
  EXPECT_EQ(core::DumpJson(ToJson(*saved)),
            R"([{"shareId":")" + share + R"(","name":"Workshop bench"}])");

  server_->SetFault("RenameRemoteConnection",
                    {.fail = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), .times = 1});
  auto unavailable = service_->RenameSavedRemoteConnection(bg, share, "");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Text(), kRemoteConnectionRenameUnavailable);

  ASSERT_TRUE(service_->RemoveSavedRemoteConnection(bg, share));
  saved = service_->GetSavedRemoteConnectionRecords(bg);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->empty());
}

// A sign-out completes while the connection request is under way (the server holds its answer):
// the session it opened is closed at the server, Connect reports "AuthenticationRequired", and
// the page never hears of the session.
TEST_F(RemoteConnectionsTest, ASignOutDuringTheRequestClosesItsSession) {
  const std::string share = Sharer("sharer");
  Connect(Made());
  SignIn();
  std::latch arrived(1), release(1);
  server_->SetFault("ConnectRequest", {.times = 1, .hold = [&] {
                                         arrived.count_down();
                                         release.wait();
                                       }});
  core::Status connected = core::Ok();
  std::thread caller(
      [&] { connected = service_->Connect(core::Context::Background(), share, ""); });
  arrived.wait();
  service_->Logout(core::Context::Background());
  release.count_down();
  caller.join();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().Text(), kAuthenticationRequired);

  // The server made exactly one session; it ends closed, with a SessionClose of this device.
  std::string id;
  for (const auto& c : server_->Calls()) {
    if (c.method == "SessionClose" && c.code == grpc::StatusCode::OK) {
      const auto at = c.request.find('"');
      id = c.request.substr(at + 1, c.request.rfind('"') - at - 1);
    }
  }
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(server_->WaitForSessionStatus(id, "Closed", 5s).has_value());
  EXPECT_EQ(recorder_.Count(kEventSessionCreated), 0u);
  EXPECT_TRUE(Access::Sessions(*service_).empty());
}

}  // namespace
}  // namespace movra::workspace
