// The settings record between the page's JSON and the service's value; the sign-in, account,
// remote-connection and sign-out calls as the page reaches them through the bridge.
#include "desktop/page_methods.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "desktop/bridge.h"
#include "workspace/options_for_test.h"
#include "workspace/page_service_for_test.h"

namespace movra::desktop {
namespace {

TEST(PageMethodsTest, SettingsOverlayTheCurrentOnes) {
  // Apart from the address the base keeps its defaults, which is why the cases expect "dark",
  // "auto", "info" and 8 wherever their JSON is silent.
  workspace::WorkspaceSettings base;
  base.serverAddress = "control.example:443";
  // A refused case gives only the text and `false`; its other members are zero or empty and are
  // never compared, because the loop moves on after checking the error.
  struct Case {
    std::string json;
    bool ok;
    std::string theme, language, logLevel;
    uint32_t maxConnections;
    bool autoStart;
  } cases[] = {
      {R"({})", true, "dark", "auto", "info", 8, false},
      {R"({"theme":"light","language":"zh-CN","maxConnections":3,"autoStart":true})", true, "light",
       "zh-CN", "info", 3, true},
      {R"({"theme":null,"logLevel":"debug","unknown":[1]})", true, "dark", "auto", "debug", 8,
       false},
      {R"({"theme":1})", false},
      {R"({"autoStart":"yes"})", false},
      {R"({"maxConnections":-1})", false},
      {R"({"maxConnections":1.5})", false},
      {R"({"maxConnections":4294967296})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto json = core::ParseJson(c.json);
    ASSERT_TRUE(json);
    // `base` is passed by value, so each case starts from the same settings and none sees what an
    // earlier one changed.
    auto s = SettingsFromJson(*json, base);
    // An assertion that ends the test, since the lines below take either the error or the value
    // and may do so only when the outcome is the expected one.
    ASSERT_EQ(static_cast<bool>(s), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().Text(), workspace::kInvalidSettings);
      continue;
    }
    EXPECT_EQ(s->theme, c.theme);
    EXPECT_EQ(s->language, c.language);
    EXPECT_EQ(s->logLevel, c.logLevel);
    EXPECT_EQ(s->maxConnections, c.maxConnections);
    EXPECT_EQ(s->autoStart, c.autoStart);
    // No case names serverAddress, so it has to come through each overlay untouched.
    EXPECT_EQ(s->serverAddress, base.serverAddress);
  }
}

TEST(PageMethodsTest, SettingsGoToThePageWithTheirKeys) {
  workspace::WorkspaceSettings s;
  s.theme = "light";
  auto json = SettingsJson(s);
  // The text is compared as a whole, so it fixes the keys, their order and the defaults at once. A
  // new setting or a changed default has to be entered here too.
  EXPECT_EQ(core::DumpJson(json),
            R"({"serverAddress":"","transportPolicy":"auto","theme":"light","language":"auto",)"
            R"("manualAccept":false,"maxConnections":8,"autoStart":false,"logLevel":"info"})");
  // And back unchanged.
  auto back = SettingsFromJson(json, {});
  ASSERT_TRUE(back);
  // The overlay starts from default settings, so the "light" theme can only have come from the
  // JSON.
  EXPECT_EQ(*back, s);
}

// The Google sign-in and login-history calls reach their own methods: each answers what only
// that method answers on a service without TLS and without a history.
TEST(PageMethodsTest, SignInCallsReachTheirMethods) {
  char tmpl[] = "/tmp/page-methods-signin-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  {
    // The service lives in an inner block so that it is gone before the folder holding its files
    // is removed at the end.
    auto service = workspace::WorkspaceService::New(
        workspace::testing::PageServiceOptions(root, "127.0.0.1:1"));
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    // Declared after the service and therefore destroyed before it, which keeps the rule that the
    // service outlives the bridge's calls.
    Bridge bridge;
    ASSERT_TRUE(BindService(bridge, **service));
    // Sends one message in the page's format and waits for its answer. The method name gets the
    // service prefix, as the bridge expects the full name.
    const auto call = [&](std::string_view method, core::Json args) {
      std::promise<core::Result<core::Json>> answer;
      core::Json m = {{"type", "call"},
                      {"id", 1},
                      {"method", std::string(kServicePrefix) + "." + std::string(method)},
                      {"args", std::move(args)}};
      // The callback refers to the local promise. That holds because the next line blocks until
      // the answer is there, so this frame cannot end first; a call that is never answered would
      // hang the test.
      bridge.Handle(core::DumpJson(m),
                    [&](core::Result<core::Json> a) { answer.set_value(std::move(a)); });
      auto got = answer.get_future().get();
      // The prefix keeps a refusal apart from a successful answer that happens to have the same
      // text.
      return got ? core::DumpJson(*got) : "error: " + got.error().Text();
    };
    // Each TLS refusal is tied to its call: the replacement has an error of its own, so binding it
    // to the plain login would show. The address that is not one shows that the argument reaches
    // the service's check.
    const struct {
      std::string_view method;
      core::Json args;
      std::string want;
    } cases[] = {
        {"LoginWithGoogle", core::Json::array(), "error: GoogleAuthRequiresTLS"},
        {"ReplaceGoogleLogin", core::Json::array(), "error: LoginReplacementRequiresTLS"},
        {"LinkGoogleAccount", core::Json::array(), "error: GoogleAuthRequiresTLS"},
        {"GetLoginHistory", core::Json::array(), "[]"},
        {"GetRememberedPassword", core::Json::array({"a@example.com"}), "\"\""},
        {"RemoveLoginHistoryEmail", core::Json::array({"a@example.com"}), "[]"},
        {"RemoveLoginHistoryEmail", core::Json::array({"not an address"}),
         "error: InvalidLoginHistoryEmail"},
        {"ClearLoginHistory", core::Json::array(), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.args), c.want) << c.method;
    // Closed while the service still exists, so no call can reach it during the teardown.
    bridge.Close();
  }
  std::filesystem::remove_all(root);
}

// The page's records and answers of the account, remote-connection and sign-out calls, through
// the bridge to a service that has no control connection: a record of the wrong shape is refused
// before the service sees it, the service's own refusals come back as they are, the sign-out
// answers null.
TEST(PageMethodsTest, AccountAndConnectionCallsReachTheService) {
  char tmpl[] = "/tmp/desktop-page-methods-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  {
    // Nothing listens at this loopback port's address; the service never runs.
    auto service =
        workspace::WorkspaceService::New(workspace::testing::LocalOptions(root, "127.0.0.1:9"));
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    Bridge bridge;
    ASSERT_TRUE(BindService(bridge, **service));
    // The arguments come as raw JSON text and are pasted into the message, so a case can hold any
    // shape, including a wrong one. Errors return without a prefix here, so a case's expected text
    // alone says whether it should fail.
    const auto call = [&](const std::string& method, const std::string& args) {
      std::promise<core::Result<core::Json>> answered;
      // The future is taken before Handle, so it is ready whether the answer comes within the call
      // or later from another thread.
      auto got = answered.get_future();
      bridge.Handle(
          R"({"type":"call","id":1,"method":")" + std::string(kServicePrefix) + "." + method +
              R"(","args":)" + args + "}",
          [&](core::Result<core::Json> answer) { answered.set_value(std::move(answer)); });
      auto answer = got.get();
      return answer ? core::DumpJson(*answer) : answer.error().Text();
    };
    // The answer shows how far a call got. ControlDisconnected means the arguments passed and only
    // the connection was lacking; kInvalidRequest means the record was refused while being read.
    // For share ids "123 456 789" passes with its spaces, while "123 456 78x", "012345678" and the
    // eight digits of "12345678" are refused.
    const struct {
      const char* method;
      const char* args;
      std::string answer;
    } cases[] = {
        {"Login", R"([{"username":"a@example.test","password":"p","rememberPassword":true}])",
         "ControlDisconnected"},
        {"Login", R"([{"username":"a@example.test","replaceExisting":true}])",
         std::string(workspace::kLoginReplacementRequiresTLS)},
        {"Login", R"([{"username":1}])", std::string(workspace::kInvalidRequest)},
        {"Login", R"([{"password":"p","replaceExisting":"yes"}])",
         std::string(workspace::kInvalidRequest)},
        {"RegisterUser", R"([{"email":"a@example.test","verificationCode":"1"}])",
         "ControlDisconnected"},
        {"RegisterUser", R"([{"verificationCode":123456}])",
         std::string(workspace::kInvalidRequest)},
        {"SendRegistrationCode", R"(["a@example.test","en-US"])", "ControlDisconnected"},
        {"SendPasswordResetCode", R"(["a@example.test","en-US"])",
         std::string(workspace::kPasswordResetRequiresTLS)},
        {"ResetPassword", R"([{"email":"a@example.test","newPassword":"n"}])",
         std::string(workspace::kPasswordResetRequiresTLS)},
        {"ResetPassword", R"([{"newPassword":false}])", std::string(workspace::kInvalidRequest)},
        {"Connect", R"(["123 456 78x",""])", std::string(workspace::kInvalidShareID)},
        {"Connect", R"(["123 456 789",""])", "ControlDisconnected"},
        {"Disconnect", R"(["session-1"])", "ControlDisconnected"},
        {"GetSavedRemoteConnectionRecords", "[]", "ControlDisconnected"},
        {"GetSavedRemoteConnections", "[]", "ControlDisconnected"},
        {"RenameSavedRemoteConnection", R"(["012345678","bench"])",
         std::string(workspace::kInvalidShareID)},
        {"RemoveSavedRemoteConnection", R"(["12345678"])", std::string(workspace::kInvalidShareID)},
        {"Logout", "[]", "null"},
    };
    for (const auto& c : cases) {
      // Several methods appear more than once, so the trace names the arguments as well as the
      // method.
      SCOPED_TRACE(std::string(c.method) + " " + c.args);
      EXPECT_EQ(call(c.method, c.args), c.answer);
    }
    // The bridge is closed first, so that no page call can arrive at a service that is shutting
    // down.
    bridge.Close();
    (*service)->Shutdown();
  }
  std::filesystem::remove_all(root);
}

TEST(PageMethodsTest, SavedConnectionsGoToThePageWithTheirKeys) {
  // A list without entries must reach the page as an array, so that it can be walked without a
  // check for null.
  EXPECT_EQ(core::DumpJson(workspace::ToJson(std::vector<workspace::SavedRemoteConnection>{})),
            "[]");
  // The first record has an empty name and its key is left out altogether. In the second, the byte
  // 0xff is not valid UTF-8 and comes out as the replacement character U+FFFD, so one bad name
  // does not make the whole list fail.
  EXPECT_EQ(core::DumpJson(workspace::ToJson(std::vector<workspace::SavedRemoteConnection>{
                {"123456789", ""}, {"987654321", "Bench \xff"}})),
            "[{\"shareId\":\"123456789\"},{\"shareId\":\"987654321\",\"name\":\"Bench \uFFFD\"}]");
}

}  // namespace
}  // namespace movra::desktop
