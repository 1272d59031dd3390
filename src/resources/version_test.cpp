/*
 * Checks the embedded version record and the reader's handling of good, incomplete and malformed
 * records. The embedded tests pin the exact version strings, so they have to change together with
 * the record. The table separates absent members, which give an empty version, from wrongly typed
 * ones, which give an error.
 */
#include "resources/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "resources/embedded.h"

namespace movra::resources {
namespace {

// The span does not own its bytes, so the string must outlive every use of it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DesktopVersion, ComesFromTheEmbeddedRecord) { EXPECT_EQ(DesktopVersion(), "2.0.0"); }

TEST(DesktopVersion, RecordHasEveryField) {
  auto span = embedded::VersionJson();
  const auto doc = nlohmann::json::parse(span.begin(), span.end());
  EXPECT_EQ(doc["fixed"]["file_version"], "2.0.0.0");
  EXPECT_EQ(doc["fixed"]["product_version"], "2.0.0.0");
  for (const char* language : {"0409", "0804"}) {
    SCOPED_TRACE(language);
    const auto& info = doc["info"][language];
    for (const char* key : {"InternalName", "FileDescription", "ProductName", "OriginalFilename"}) {
      EXPECT_TRUE(info[key].is_string() && !info[key].get<std::string>().empty()) << key;
    }
    EXPECT_EQ(info["FileVersion"], "2.0.0");
    EXPECT_EQ(info["ProductVersion"], "2.0.0");
  }
}

TEST(ReadDesktopVersion, Records) {
  struct Case {
    const char* record;
    const char* want;  // nullptr: an error
  } cases[] = {
      {R"({"info":{"0409":{"ProductVersion":"3.1.4"},"0804":{"ProductVersion":"9"}}})", "3.1.4"},
      {R"({"info":{"0804":{"ProductVersion":"9"}}})", ""},
      {R"({"info":{"0409":{"FileVersion":"1.0.0"}}})", ""},
      {R"({"fixed":{}})", ""},
      {R"({"info":null})", ""},
      {R"({})", ""},
      {R"({"info":{"0409":{"ProductVersion":2}}})", nullptr},
      {R"({"info":[]})", nullptr},
      {R"({"info":{"0409":"2.0.0"}})", nullptr},
      {R"([1,2])", nullptr},
      {R"({"info":)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // c.record becomes a temporary string that lives until the end of this statement, long enough
    // for the call.
    auto got = ReadDesktopVersion(Bytes(c.record));
    if (c.want == nullptr) {
      // The streamed value is evaluated only when the expectation fails, which is when got holds
      // one.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // ASSERT leaves the test on an error, so got is not dereferenced below without a value.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace movra::resources
