/*
 * Table-driven tests of parsing, printing, joining and loopback detection. The parse table
 * compares the stored fields along with what Hostname() and Port() derive from them, and a second
 * list holds texts that must be refused. The joining cases go through ParseURL, JoinPath and
 * String() together, so a change to the escaping in one of them shows up there.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace movra::http {
namespace {

TEST(URLTest, Parse) {
  struct Case {
    std::string text;
    std::string scheme, host, hostname, port, path;
    // These come last and default to false, so a row names them only as far as the last one it
    // sets.
    bool user_info = false, query = false, fragment = false;
  };
  const Case cases[] = {
      {"https://dir.example/base/", "https", "dir.example", "dir.example", "", "/base/"},
      {"HTTPS://Dir.Example:8443", "https", "Dir.Example:8443", "Dir.Example", "8443", ""},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x"},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%25eth0]", "fe80::1%25eth0", "", "/"},
      {"http://localhost:", "http", "localhost:", "localhost", "", ""},
      {"https://user:pw@host/", "https", "host", "host", "", "/", true},
      {"https://@host/", "https", "host", "host", "", "/", true},
      {"https://host/?", "https", "host", "host", "", "/", false, true},
      {"https://host/p?a=1#", "https", "host", "host", "", "/p", false, true, true},
      {"https:///only/path", "https", "", "", "", "/only/path"},
      {"relative/path", "", "", "", "", "relative/path"},
      {"https://relé.example/", "https", "relé.example", "relé.example", "", "/"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->has_user_info, c.user_info) << c.text;
    EXPECT_EQ(u->has_query, c.query) << c.text;
    EXPECT_EQ(u->has_fragment, c.fragment) << c.text;
  }
}

TEST(URLTest, ParseRefuses) {
  // The text with a NUL byte is built with its length, 14, since a plain literal would be cut off
  // at the NUL.
  for (const std::string& text : std::vector<std::string>{
           "://x", "https://host:80a/", "https://ho st/", "https://host\n/",
           std::string("https://ho\0st/", 14), "https://[::1/", "https://[zz]/", "https://[::1]x/",
           "https://a:b:c/", "https://a{b}/", "https://a%41/"}) {
    EXPECT_FALSE(ParseURL(text).has_value()) << text;
  }
}

TEST(URLTest, StringAndJoinPath) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    std::string want;
  };
  const Case cases[] = {
      {"https://d/api/", {"v1", "sessions"}, "https://d/api/v1/sessions"},
      {"https://d/api", {"v1", "sessions"}, "https://d/api/v1/sessions"},
      {"https://d", {"v1", "sessions"}, "https://d/v1/sessions"},
      {"https://d//", {"v1"}, "https://d/v1"},
      {"https://d:8443/a?q=1#f", {"v1"}, "https://d:8443/a/v1"},
      {"https://d/", {"a/b", "c d", "%41", "é"}, "https://d/a%2Fb/c%20d/%2541/%C3%A9"},
      {"http://[::1]:80/x y/%2F", {"z"}, "http://[::1]:80/x%20y/%2F/z"},
  };
  for (const Case& c : cases) {
    auto base = ParseURL(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    // Appending one segment at a time gives the same as appending them together.
    URL joined = *base;
    for (const auto& segment : c.segments) joined = JoinPath(joined, {segment});
    // An initializer_list cannot be filled from a vector of run-time length, so the single call
    // with all segments is checked just for the rows that have two.
    if (c.segments.size() == 2) {
      EXPECT_EQ(JoinPath(*base, {c.segments[0], c.segments[1]}).String(), c.want) << c.base;
    }
    EXPECT_EQ(joined.String(), c.want) << c.base;
  }
  // The spaces in path and query are escaped, while the user information and both markers come
  // back as written.
  auto u = ParseURL("https://user@d/a b?x y#z");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "https://user@d/a%20b?x%20y#z");
}

TEST(URLTest, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1",
                           "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.", "localhost.example", "128.0.0.1", "10.0.0.1", "::2",
                           "::ffff:10.0.0.1", "::1%lo", "127.1", "example.com", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace movra::http
