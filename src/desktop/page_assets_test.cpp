// The movra:// documents and the navigation lock, without a window.
#include <gtest/gtest.h>

#include <string>

#include "desktop/navigation.h"
#include "desktop/page_assets.h"
#include "frontend/page_files.h"

namespace movra::desktop {
namespace {

// The body as text, for the message of a failed expectation.
std::string Body(const resources::AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

// Fills the request's fields by position: method, path, headers.
resources::AssetRequest Request(std::string method, std::string path,
                                resources::HeaderList headers = {}) {
  return {std::move(method), std::move(path), std::move(headers)};
}

// Runs the whole handler chain, icons in front of files, over one table of requests. Paths with
// ".." or a doubled slash must be 404 because names are matched as written.
TEST(PageAssetsTest, ServesThePageTheIconsAndNothingElse) {
  auto icons = resources::NewTrayIconProvider();
  ASSERT_TRUE(icons) << icons.error().Text();
  auto serve = PageAssets(*icons);
  // The embedded file itself is the reference that the served root is measured against below.
  const auto* index = frontend::Find("index.html");
  ASSERT_NE(index, nullptr);
  // The empty path is a row of its own: it lacks the leading slash and is 404, while "/" is the
  // index.
  struct Case {
    std::string method, path;
    int status;
    std::string type;  // "" not checked
    bool csp;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", true},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", true},
      {"GET", "/assets/index.js", 200, "text/javascript; charset=utf-8", false},
      {"GET", "/movra-icons/incoming.png", 200, "image/png", false},
      {"GET", "/movra-icons/../index.html", 404, "", false},
      {"GET", "/assets/../index.html", 404, "", false},
      {"GET", "/missing.js", 404, "", false},
      {"GET", "//index.html", 404, "", false},
      {"GET", "", 404, "", false},
      {"POST", "/index.html", 405, "", false},
      {"POST", "/movra-icons/normal.png", 405, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = serve(Request(c.method, c.path));
    EXPECT_EQ(r.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type);
    }
    // Checked on every row, so the policy must also be absent from scripts, icons and error
    // answers.
    EXPECT_EQ(r.Header("Content-Security-Policy").has_value(), c.csp);
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow").value_or(""), "GET, HEAD");
    }
  }
  // The table checks only that the policy is present; here its exact text and the full body length
  // are compared.
  auto root = serve(Request("GET", "/"));
  EXPECT_EQ(root.body.size(), index->data.size());
  EXPECT_EQ(*root.Header("Content-Security-Policy"), kPageContentSecurityPolicy);
}

// Covers success, partial content, an unsatisfiable range and a missing file, because error
// answers have text bodies of their own that must go too. The icon row checks that the stripping
// also covers answers that do not come from the page's file server.
TEST(PageAssetsTest, HeadAnswersCarryNoBody) {
  auto icons = resources::NewTrayIconProvider();
  ASSERT_TRUE(icons);
  auto serve = PageAssets(*icons);
  struct Case {
    std::string path;
    std::string range;
    int status;
  } cases[] = {
      {"/", "", 200},
      {"/assets/index.js", "bytes=0-9", 206},
      {"/assets/index.js", "bytes=99999999-", 416},
      {"/movra-icons/normal.png", "bytes=99999999-", 416},
      {"/missing", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    resources::HeaderList h;
    // An empty range means no Range header at all, not a header with an empty value.
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto r = serve(Request("HEAD", c.path, h));
    // The status must stay what a GET would give: "bytes=0-9" is still 206 although the ten bytes
    // are not sent.
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty()) << Body(r);
  }
}

// Building and recognising addresses are tested together, since the window opens what the first
// returns and the navigation lock judges it with the second.
TEST(PageAssetsTest, PageAddresses) {
  EXPECT_EQ(PageURL("/"), "movra://app/");
  EXPECT_EQ(PageURL("/?systemLanguage=zh-CN"), "movra://app/?systemLanguage=zh-CN");
  struct Case {
    std::string uri;
    bool ours;
  } cases[] = {
      {"movra://app", true},
      {"movra://app/", true},
      {"movra://app/?systemLanguage=ru", true},
      {"movra://app#x", true},
      {"movra://app.evil/", false},
      {"movra://app@evil/", false},
      {"movra://app:8080/", false},
      {"movra://other/", false},
      {"MOVRA://app/", false},
      {"https://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPageURI(c.uri), c.ours) << c.uri;
}

// Each row changes the address or a flag, to show that a web link leaves only when the user
// followed it in the main frame or towards a new window.
TEST(NavigationTest, OnlyOurDocumentsStayInTheView) {
  using V = NavigationVerdict;
  // The three flags in a row are main_frame, new_window and user_initiated, in that order. The
  // file, script, data, ftp and mail rows are user clicks in the main frame, so the scheme alone
  // refuses them.
  struct Case {
    NavigationRequest request;
    V want;
  } cases[] = {
      {{"movra://app/", true, false, false}, V::kAllow},
      {{"movra://app/?systemLanguage=en", true, false, true}, V::kAllow},
      {{"movra://app/", true, true, true}, V::kRefuse},  // never a second window
      {{"https://movra.example/", true, false, true}, V::kOpenExternally},
      {{"HTTP://movra.example/", true, true, true}, V::kOpenExternally},
      {{"https://movra.example/", true, false, false}, V::kRefuse},  // script or redirect
      {{"https://movra.example/", false, false, true}, V::kRefuse},  // a frame
      {{"file:///etc/passwd", true, false, true}, V::kRefuse},
      {{"javascript:alert(1)", true, false, true}, V::kRefuse},
      {{"data:text/html,x", true, false, true}, V::kRefuse},
      {{"ftp://host/", true, false, true}, V::kRefuse},
      {{"mailto:a@b", true, false, true}, V::kRefuse},
      {{"movra://other/", true, false, true}, V::kRefuse},
      {{"about:blank", true, false, false}, V::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.request), c.want) << c.request.uri;
  }
}

// Tests the address check by itself, without the flags.
TEST(NavigationTest, ExternalAddresses) {
  struct Case {
    std::string uri;
    bool ok;
  } cases[] = {
      {"https://movra.example/", true},
      {"http://movra.example", true},
      {"https://movra.example/a?b#c", true},
      {"https://", false},
      {"https:///path", false},
      {"https://@host/", false},
      {"https://host/ a", false},
      {"https://host/\n", false},
      {"httpx://host/", false},
      {"//host/", false},
      {"file:///x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExternalWebURI(c.uri), c.ok) << c.uri;
}

}  // namespace
}  // namespace movra::desktop
