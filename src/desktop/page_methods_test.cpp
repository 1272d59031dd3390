// The settings record between the page's JSON and the service's value.
#include "desktop/page_methods.h"

#include <gtest/gtest.h>

namespace movra::desktop {
namespace {

TEST(PageMethodsTest, SettingsOverlayTheCurrentOnes) {
  workspace::WorkspaceSettings base;
  base.serverAddress = "control.example:443";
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
    auto s = SettingsFromJson(*json, base);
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
    EXPECT_EQ(s->serverAddress, base.serverAddress);
  }
}

TEST(PageMethodsTest, SettingsGoToThePageWithTheirKeys) {
  workspace::WorkspaceSettings s;
  s.theme = "light";
  auto json = SettingsJson(s);
  EXPECT_EQ(core::DumpJson(json),
            R"({"serverAddress":"","transportPolicy":"auto","theme":"light","language":"auto",)"
            R"("manualAccept":false,"maxConnections":8,"autoStart":false,"logLevel":"info"})");
  // And back unchanged.
  auto back = SettingsFromJson(json, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace movra::desktop
