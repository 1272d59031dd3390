// The account calls against the test control server: their code words with TLS on and off, the
// page language as call metadata, what never reaches the log or the disk, and the renewal of the
// access token by the heartbeat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "workspace/account.h"
#include "workspace/account_fixture_for_test.h"
#include "workspace/login_history.h"
#include "workspace/page.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
using controlserver::Fault;
using testing::WaitUntil;

class AccountTest : public testing::AccountServiceTest {};

class AccountCodeWordsTest : public AccountTest, public ::testing::WithParamInterface<bool> {};

std::string Word(const core::Status& st) { return st ? std::string() : st.error().Text(); }

// Every file under root, joined.
std::string FilesUnder(const std::filesystem::path& root) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

// One account flow, in order; each step's answer with TLS off and on. Password reset and
// replacing a sign-in are refused without TLS before any call; registration works either way.
TEST_P(AccountCodeWordsTest, EachCallAnswersItsCodeWord) {
  const bool tls = GetParam();
  Restart({.tls = tls});
  Connect(Made());
  const auto bg = core::Context::Background();
  const std::string email = "bob@example.test";
  std::string password = "bob-password-1";
  const std::string renewed = "bob-password-2";
  ASSERT_TRUE(service_->SendRegistrationCode(bg, email, "en-US"));
  const auto code = server_->MailedCode(email);
  ASSERT_TRUE(code.has_value());
  std::string reset_code;

  const std::string no_tls(kPasswordResetRequiresTLS);
  struct Step {
    const char* name;
    std::function<core::Status()> call;
    std::string plain, secure;
  } steps[] = {
      {"register with a wrong code",
       [&] {
         return service_->RegisterUser(bg, {"bob", email, password, *code + "9"});
       },
       "InvalidVerificationCode", "InvalidVerificationCode"},
      {"register",
       [&] {
         return service_->RegisterUser(bg, {"bob", email, password, *code});
       },
       "", ""},
      {"registering did not sign in",
       [&] { return service_->GetUserInfo() ? core::Fail("signed in") : core::Ok(); }, "", ""},
      {"reset code", [&] { return service_->SendPasswordResetCode(bg, email, "zh-CN"); }, no_tls,
       ""},
      {"reset with a wrong code",
       [&] {
         reset_code = server_->MailedCode(email).value_or("");
         return service_->ResetPassword(bg, {email, reset_code + "9", renewed});
       },
       no_tls, "InvalidVerificationCode"},
      {"reset",
       [&] {
         auto st = service_->ResetPassword(bg, {email, reset_code, renewed});
         if (st) password = renewed;
         return st;
       },
       no_tls, ""},
      {"reset mail unavailable",
       [&] {
         server_->SetFault("SendPasswordResetCode",
                           {.fail = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), .times = 1});
         auto st = service_->SendPasswordResetCode(bg, email, "en-US");
         server_->ClearFaults();
         return st;
       },
       no_tls, std::string(kPasswordResetMailUnavailable)},
      {"reset unavailable",
       [&] {
         server_->SetFault(
             "ResetPassword",
             {.fail = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Unknown"), .times = 1});
         auto st = service_->ResetPassword(bg, {email, "123456", "x-password-3"});
         server_->ClearFaults();
         return st;
       },
       no_tls, std::string(kPasswordResetMailUnavailable)},
      {"sign in with a wrong password",
       [&] {
         return service_->Login(bg, {email, password + "x", false, false});
       },
       "InvalidCredentials", "InvalidCredentials"},
      {"replace a sign-in",
       [&] {
         return service_->Login(bg, {email, password, true, true});
       },
       std::string(kLoginReplacementRequiresTLS), ""},
      {"sign in by user name",
       [&] {
         return service_->Login(bg, {"bob", password, true, false});
       },
       "", std::string(kAlreadyLoggedIn)},
      {"sign in again",
       [&] {
         return service_->Login(bg, {email, password, false, false});
       },
       std::string(kAlreadyLoggedIn), std::string(kAlreadyLoggedIn)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(Word(step.call()), tls ? step.secure : step.plain);
  }
  if (!tls) {
    EXPECT_TRUE(CallsOf("SendPasswordResetCode").empty());
    EXPECT_TRUE(CallsOf("ResetPassword").empty());
  }
  auto user = service_->GetUserInfo();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->email, email);
  EXPECT_EQ(user->username, "bob");

  // Nothing secret is logged or written down: the sign-in lives in memory only.
  auto login = Access::Login(*service_);
  ASSERT_TRUE(login.has_value());
  const std::string log = recorder_.LogText();
  const std::string files = FilesUnder(root_);
  for (const std::string& secret : {std::string("bob-password-1"), renewed, *code,
                                    login->access_token(), login->refresh_token()}) {
    if (secret.empty()) continue;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(files.find(secret), std::string::npos) << secret;
  }
  if (tls) {
    EXPECT_EQ(log.find(reset_code), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(TLS, AccountCodeWordsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// The mail calls tell the server the page's language only for the three exact tags; no account
// call carries a bearer token.
TEST_F(AccountTest, ThePageLanguageIsSentOnlyForItsThreeTags) {
  Restart({.tls = true});
  Connect(Made());
  ASSERT_TRUE(server_->AddUser("carol", "carol@example.test", "carol-password").has_value());
  const struct {
    std::string language;
    bool sent;
  } cases[] = {{"en-US", true},  {"ru-RU", true}, {"zh-CN", true}, {"de-DE", false},
               {"en-us", false}, {"ru", false},   {"", false},     {"zh-CN ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    for (const char* method : {"SendRegistrationCode", "SendPasswordResetCode"}) {
      SCOPED_TRACE(method);
      const size_t before = CallsOf(method).size();
      // A registration code for a new address; a reset code for the known one.
      const auto st = std::string_view(method) == "SendRegistrationCode"
                          ? service_->SendRegistrationCode(core::Context::Background(),
                                                           "new@example.test", c.language)
                          : service_->SendPasswordResetCode(core::Context::Background(),
                                                            "carol@example.test", c.language);
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      const auto calls = CallsOf(method);
      ASSERT_EQ(calls.size(), before + 1);
      const auto& md = calls.back().metadata;
      auto lang = md.find("accept-language");
      EXPECT_EQ(lang != md.end(), c.sent);
      if (lang != md.end()) {
        EXPECT_EQ(lang->second, c.language);
      }
      EXPECT_TRUE(md.contains("device-token"));
      EXPECT_FALSE(md.contains("authorization"));
    }
  }
}

// What the heartbeat's renewal does with each answer: renewed in place (no event) when less
// than 60 s are left, left alone otherwise; signed out when the account was taken over or the
// refresh token is refused by a server that answers; kept through any other failure.
TEST_F(AccountTest, TheRenewalFollowsTheServersAnswer) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    std::function<void()> arrange;  // after the sign-in
    bool renewed;                   // a new access token is in place
    bool signed_in;
    std::string login_error;
    size_t min_calls;  // RefreshToken calls within the window
  };
  const auto fail = [this](const char* method, grpc::StatusCode code, const char* word) {
    server_->SetFault(method, {.fail = grpc::Status(code, word)});
  };
  const Case cases[] = {
      {"59 s left", 59s, nullptr, true, true, "", 1},
      {"61 s left", 61s, nullptr, false, true, "", 0},
      {"expiry 0, the server unavailable", 900s,
       [&] {
         fail("RefreshToken", grpc::StatusCode::UNAVAILABLE, "");
         Access::SetAccessExpiry(*service_, 0);
       },
       false, true, "", 2},
      {"taken over on another device", 30s,
       [&] {
         (void)Sharer("peer");
         pb::LoginRequest req;
         req.set_username(kEmail);
         req.set_password(kPassword);
         req.set_replace_existing(true);
         pb::LoginSession ls;
         auto st = sharers_.back()->Call(
             "", [&](grpc::ClientContext* ctx, auto* m) { return m->Login(ctx, req, &ls); });
         ASSERT_TRUE(st.ok()) << st.error_message();
       },
       false, false, std::string(kAccountAlreadyLoggedIn), 1},
      {"another word of the same code", 30s,
       [&] { fail("RefreshToken", grpc::StatusCode::ALREADY_EXISTS, "SessionAlreadyExists"); },
       false, true, "", 2},
      {"refused, the share state answered", 30s,
       [&] { fail("RefreshToken", grpc::StatusCode::UNAUTHENTICATED, "InvalidRefreshToken"); },
       false, false, "", 1},
      {"refused, the share state failing", 30s,
       [&] {
         fail("RefreshToken", grpc::StatusCode::PERMISSION_DENIED, "InvalidRefreshToken");
         fail("GetShareState", grpc::StatusCode::UNAVAILABLE, "");
       },
       false, true, "", 2},
      {"a reply without a refresh token", 30s,
       [&] {
         // The server has moved on to the refresh token it left out; later renewals find it
         // unavailable, so that the sign-in kept is the one the test looks at.
         server_->SetFault(
             "RefreshToken",
             {.times = 1,
              .hold = [&] { fail("RefreshToken", grpc::StatusCode::UNAVAILABLE, ""); },
              .edit_session = [](pb::LoginSession& s) { s.clear_refresh_token(); }});
       },
       false, true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (service_) {
      service_->Shutdown();
      runner_.join();
      service_.reset();
    }
    sharers_.clear();
    Restart({.access_token_lifetime = c.lifetime});
    Connect(Made());
    SignIn();
    recorder_.Clear();
    // Counted from before the arrangement: a slow build may reach the first renewal while it
    // runs (taking over on another device makes a whole second device).
    const size_t calls_before = CallsOf("RefreshToken").size();
    if (c.arrange) c.arrange();
    // A case that ends the sign-in may already have reached its end here.
    const auto before = Access::Login(*service_);
    ASSERT_TRUE(before.has_value() || !c.signed_in);
    const auto calls = [&] { return CallsOf("RefreshToken").size() - calls_before; };
    if (c.min_calls == 0) {
      // Well inside the second that the 61 s case has before it is due.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(calls(), 0u);
    } else {
      // The renewals come with the heartbeat's ticks; a slow (sanitizer) build takes longer to
      // reach them and to act on their answers.
      EXPECT_TRUE(WaitUntil([&] {
        if (calls() < c.min_calls) return false;
        const auto now = Access::Login(*service_);
        if (now.has_value() != c.signed_in) return false;
        if (!c.signed_in && recorder_.Count(kEventUserStatus) == 0) return false;
        return !c.renewed || now->access_token() != before->access_token();
      }, 15s)) << calls() << " renewals";
    }
    auto after = Access::Login(*service_);
    ASSERT_EQ(after.has_value(), c.signed_in);
    EXPECT_EQ(Access::LoginError(*service_), c.login_error);
    EXPECT_EQ(recorder_.Count(kEventUserStatus), c.signed_in ? 0u : 1u);
    if (after) {
      EXPECT_EQ(after->access_token() != before->access_token(), c.renewed);
      EXPECT_EQ(after->refresh_token() != before->refresh_token(), c.renewed);
    }
    server_->ClearFaults();
  }
}

// A password sign-in is listed under the returned account's e-mail in its normal form, whatever
// was typed; the password is remembered only when asked, and a password reset forgets it.
TEST_F(AccountTest, SignInsAreListedUnderTheAccountsNormalEmail) {
  Restart({.tls = true});
  Connect(Made());
  ASSERT_TRUE(server_->AddUser("dave", "Dave@Example.TEST", "dave-password").has_value());
  const auto bg = core::Context::Background();
  ASSERT_TRUE(service_->Login(bg, {"dave", "dave-password", true, false}));
  EXPECT_EQ(service_->GetLoginHistory(),
            (std::vector<LoginHistoryEntry>{{"dave@example.test", true}}));
  auto remembered = service_->GetRememberedPassword("dave@example.test");
  ASSERT_TRUE(remembered) << remembered.error().Text();
  EXPECT_EQ(*remembered, "dave-password");

  service_->Logout(bg);
  ASSERT_TRUE(service_->SendPasswordResetCode(bg, "Dave@Example.TEST", "en-US"));
  auto code = server_->MailedCode("Dave@Example.TEST");
  ASSERT_TRUE(code.has_value());
  ASSERT_TRUE(service_->ResetPassword(bg, {"Dave@Example.TEST", *code, "dave-password-2"}));
  EXPECT_EQ(service_->GetLoginHistory(),
            (std::vector<LoginHistoryEntry>{{"dave@example.test", false}}));
}

}  // namespace
}  // namespace movra::workspace
