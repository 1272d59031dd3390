/*
 * Tests asset serving at two levels: ServeContent called directly on bytes in memory, and the
 * handler that TrayIconProvider::IconAssets puts in front of another handler. The ServeContent
 * tests run a request through it and compare status, body and headers. The fixture's inner handler
 * records the path and answers 299, so a test can tell from the status and from passed_ whether a
 * request was answered by the icon middleware or handed on. Served icons are compared with what
 * the same provider renders through PNG.
 */
#include "resources/asset_http.h"

#include <gtest/gtest.h>

#include <string>

#include "resources/test_images.h"
#include "resources/tray_icon.h"

namespace movra::resources {
namespace {

std::string Text(const std::vector<uint8_t>& body) { return std::string(body.begin(), body.end()); }

AssetRequest Request(std::string method, std::string path, HeaderList headers = {}) {
  return {std::move(method), std::move(path), std::move(headers)};
}

TEST(ServeContent, Ranges) {
  const std::string content = "0123456789";
  // A view into content, which therefore has to stay alive and unchanged for the whole loop.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()),
                                       content.size());
  // Ranges are inclusive and get clamped to the 10 bytes: 5-100 becomes 5-9, and a suffix of 30
  // becomes 0-9, still with status 206. A start at or past the end (10-) and an empty suffix (-0)
  // give 416, whose Content-Range carries only the total size.
  struct Case {
    const char* range;  // nullptr: no header
    int status;
    const char* content_range;  // nullptr: none expected
    const char* body;
  } cases[] = {
      {nullptr, 200, nullptr, "0123456789"},
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {" bytes= 2-2 ", 206, "bytes 2-2/10", "2"},
      {"bytes=10-", 416, "bytes */10", "requested range not satisfiable\n"},
      {"bytes=-0", 416, "bytes */10", "requested range not satisfiable\n"},
      // Ignored: several ranges, other units, nonsense, a reversed range.
      {"bytes=0-1,3-4", 200, nullptr, "0123456789"},
      {"items=0-1", 200, nullptr, "0123456789"},
      {"bytes=abc", 200, nullptr, "0123456789"},
      {"bytes=4-2", 200, nullptr, "0123456789"},
      {"bytes=1-2-3", 200, nullptr, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    HeaderList headers;
    // Lower case here and "Range" in the tests below, so header lookup has to ignore case.
    if (c.range) headers.emplace_back("range", c.range);
    auto got = ServeContent(Request("GET", "/x", headers), "text/plain", bytes);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(Text(got.body), c.body);
    // Comparing with nullopt demands that the header is absent, which an empty value would not
    // satisfy.
    EXPECT_EQ(got.Header("Content-Range"),
              c.content_range ? std::optional<std::string_view>(c.content_range) : std::nullopt);
    // A 416 carries an error text instead of the content, so the content's headers are checked
    // only for the other statuses.
    if (c.status != 416) {
      EXPECT_EQ(got.Header("content-type"), "text/plain");
      EXPECT_EQ(got.Header("Accept-Ranges"), "bytes");
      // The length of the part sent, not of the whole: "4" for bytes=0-3.
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
      EXPECT_EQ(got.Header("Last-Modified"), std::nullopt);
    }
  }
}

TEST(ServeContent, HeadSendsHeadersOnly) {
  const std::vector<uint8_t> bytes(100, 7);
  // Content-Length tells what a GET would send, 100 bytes, although the body stays empty.
  auto whole = ServeContent(Request("HEAD", "/x"), "image/png", bytes);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length"), "100");
  EXPECT_TRUE(whole.body.empty());
  // Both ends count: 10-19 is ten bytes.
  auto part = ServeContent(Request("HEAD", "/x", {{"Range", "bytes=10-19"}}), "image/png", bytes);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Length"), "10");
  EXPECT_TRUE(part.body.empty());
  // Out of range: the same status and Content-Range as GET, and still no body.
  auto beyond =
      ServeContent(Request("HEAD", "/x", {{"Range", "bytes=100-"}}), "image/png", bytes);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */100");
  EXPECT_TRUE(beyond.body.empty());
}

class IconAssetsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use provider_ and
  // handler_ without checking them.
  void SetUp() override {
    auto provider = NewTrayIconProvider();
    ASSERT_TRUE(provider.has_value()) << provider.error().Text();
    provider_ = *provider;
    // The handler keeps a pointer to the fixture. It may be called only while the fixture lives,
    // which holds because handler_ is a member of it.
    handler_ = provider_->IconAssets([this](const AssetRequest& request) {
      passed_.push_back(request.path);
      AssetResponse response;
      // A status the icon handler does not produce itself, so seeing it proves that the request
      // was passed on.
      response.status = 299;
      return response;
    });
  }

  std::shared_ptr<TrayIconProvider> provider_;
  AssetHandler handler_;
  std::vector<std::string> passed_;
};

TEST_F(IconAssetsTest, ServesEveryStateAt64Pixels) {
  for (const auto& asset : kIconAssets) {
    SCOPED_TRACE(asset.name);
    auto got = handler_(Request("GET", std::string(kIconAssetPrefix) + std::string(asset.name)));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("Content-Type"), "image/png");
    // The provider's own render is the reference, so this checks that the right state is picked
    // and its bytes arrive unchanged. The picture itself is checked below by decoding one.
    EXPECT_EQ(got.body, provider_->PNG(asset.state, 64).value());
  }
  auto incoming = handler_(Request("GET", "/movra-icons/incoming.png"));
  const RgbaImage image = testing::MustDecode(incoming.body);
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 64);
  // Ties the name to the state by colour, independently of the lookup in kIconAssets used above.
  EXPECT_EQ(testing::MostCommonOpaque(image), kDiscRemotelyConnected);
  EXPECT_TRUE(passed_.empty());
}

// The name is looked up before the method is checked, so POST to an unknown icon gives 404, not
// 405. Names and methods are both case-sensitive: "Normal.png" is not found and "get" is not
// allowed.
TEST_F(IconAssetsTest, AnswersOtherRequests) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"POST", "/movra-icons/incoming.png", 405, "method not allowed\n", "GET, HEAD"},
      {"DELETE", "/movra-icons/normal.png", 405, "method not allowed\n", "GET, HEAD"},
      {"get", "/movra-icons/normal.png", 405, "method not allowed\n", "GET, HEAD"},
      {"GET", "/movra-icons/other.png", 404, "404 page not found\n", nullptr},
      {"GET", "/movra-icons/Normal.png", 404, "404 page not found\n", nullptr},
      {"GET", "/movra-icons/", 404, "404 page not found\n", nullptr},
      {"GET", "/movra-icons/normal.png/", 404, "404 page not found\n", nullptr},
      {"POST", "/movra-icons/other.png", 404, "404 page not found\n", nullptr},
      {"HEAD", "/movra-icons/sharing.png", 200, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto got = handler_(Request(c.method, c.path));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(Text(got.body), c.body);
    EXPECT_EQ(got.Header("Allow"),
              c.allow ? std::optional<std::string_view>(c.allow) : std::nullopt);
  }
  // Even the 404 answers come from the middleware: a path under the prefix is not offered to the
  // next handler.
  EXPECT_TRUE(passed_.empty());
}

TEST_F(IconAssetsTest, PassesOtherPathsOn) {
  // "/movra-icons" lacks the prefix's final slash, and the path below "/assets" has the prefix in
  // the wrong place, so neither counts as an icon path.
  for (const char* path : {"/index.html", "/movra-icons", "/assets/movra-icons/normal.png", "/"}) {
    EXPECT_EQ(handler_(Request("GET", path)).status, 299) << path;
  }
  // The method check applies to icon paths only.
  EXPECT_EQ(handler_(Request("POST", "/index.html")).status, 299);
  // Four GET requests from the loop and the POST.
  EXPECT_EQ(passed_.size(), 5u);
  EXPECT_EQ(passed_[0], "/index.html");
}

TEST_F(IconAssetsTest, HonoursRanges) {
  // Index 1 has to be the entry for sharing.png, the path requested next.
  const auto whole = provider_->PNG(kIconAssets[1].state, 64).value();
  auto got = handler_(Request("GET", "/movra-icons/sharing.png", {{"Range", "bytes=0-7"}}));
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, std::vector<uint8_t>(whole.begin(), whole.begin() + 8));
}

}  // namespace
}  // namespace movra::resources
