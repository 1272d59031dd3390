/*
 * Checks the JSON helpers from the outside: which texts parse, which bytes come out, which values
 * the strict readers take and which members the omit-empty writers leave out. Tests parse a text
 * or build a Json directly, then compare the result or the error. Several error texts are compared
 * in full, so rewording one means changing the expectation here too.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace movra::core {
namespace {

TEST(JsonTest, ParseKeepsKeyOrderAndRejectsGarbage) {
  // b stands before a, so a container that sorts its keys would fail the comparison with the same
  // text below.
  auto v = ParseJson(R"({"b":1,"a":[true,null],"c":"中"})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(DumpJson(*v), R"({"b":1,"a":[true,null],"c":"中"})");
  EXPECT_TRUE(ParseJson(" {} \n").has_value()) << "white space around the value is fine";

  struct Case {
    std::string_view in;
    std::string_view why;
  };
  const Case rejects[] = {
      {"", "empty input"},           {"{", "unterminated object"},     {"{} x", "trailing garbage"},
      {"1 2", "second value"},       {"{\"a\":1,}", "trailing comma"}, {"'a'", "single quotes"},
      {"\"\xff\"", "invalid UTF-8"}, {"NaN", "not a JSON literal"},    {"/* c */ 1", "comment"},
  };
  for (const Case& c : rejects) {
    auto r = ParseJson(c.in);
    EXPECT_FALSE(r.has_value()) << c.why;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
    }
  }

  ParseJsonOptions lenient;
  lenient.allow_trailing = true;
  auto first = ParseJson(R"({"a":1} {"b":2})", lenient);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(DumpJson(*first), R"({"a":1})");
}

TEST(JsonTest, ParseErrorsDoNotEchoInput) {
  // The text ends inside the string, so the parser has already read the password when it fails.
  // The library's own messages quote the last token read and contain json.exception, so they must
  // not be passed on.
  auto r = ParseJson(R"({"password":"hunter2)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("json.exception"), std::string::npos) << r.error().Text();
}

TEST(JsonTest, NestingLimit) {
  ParseJsonOptions opts;
  // A scalar adds no level: [[[1]]] has depth 3 and passes, a fourth bracket fails. Objects and
  // arrays count alike, so object, object, array is 3 as well.
  opts.max_depth = 3;
  EXPECT_TRUE(ParseJson("[[[1]]]", opts).has_value());
  EXPECT_TRUE(ParseJson(R"({"a":{"b":[]}})", opts).has_value());
  auto deep = ParseJson("[[[[1]]]]", opts);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "json: nesting deeper than 3 levels");
  // The default limit stops input built to exhaust the stack.
  std::string bomb(200000, '[');
  EXPECT_FALSE(ParseJson(bomb).has_value());
}

TEST(JsonTest, StrictIntegerReaders) {
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view text;
    std::optional<uint64_t> as_uint;  // JsonUint with the full range
    std::optional<int64_t> as_int;    // JsonInt with the full range
  };
  // The rows sit on both sides of the limits: 9223372036854775808 is one more than int64_t holds,
  // so only the unsigned reader takes it. 1.0 and 1e3 are refused although their values are whole.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"-1", std::nullopt, -1},
      {"-0", 0, 0},
      {"9223372036854775807", uint64_t{kI64Max}, kI64Max},
      {"9223372036854775808", uint64_t{kI64Max} + 1, std::nullopt},
      {"18446744073709551615", kU64Max, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // parsed as a float
      {"-9223372036854775808", std::nullopt, kI64Min},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    auto u = JsonUint(*v);
    auto i = JsonInt(*v);
    EXPECT_EQ(u.has_value(), c.as_uint.has_value());
    // The EXPECT above does not stop the test, so both sides are checked before they are
    // dereferenced.
    if (u && c.as_uint) {
      EXPECT_EQ(*u, *c.as_uint);
    }
    EXPECT_EQ(i.has_value(), c.as_int.has_value());
    if (i && c.as_int) {
      EXPECT_EQ(*i, *c.as_int);
    }
  }
}

TEST(JsonTest, IntegerRangesAndErrorTexts) {
  // Bounds are inclusive. Json(255) comes from an int and is stored as signed, so the unsigned
  // reader has to take non-negative signed numbers too.
  EXPECT_EQ(JsonUint(Json(255), 255).value(), 255u);
  EXPECT_EQ(JsonUint(Json(256), 255).error().Text(), "json: integer 256 out of range [0, 255]");
  EXPECT_EQ(JsonUint(Json(-1)).error().Text(),
            "json: integer -1 out of range [0, 18446744073709551615]");
  EXPECT_EQ(JsonInt(Json(-5), -4, 4).error().Text(), "json: integer -5 out of range [-4, 4]");
  EXPECT_EQ(JsonInt(Json(uint64_t{5}), -4, 4).error().Text(),
            "json: integer 5 out of range [-4, 4]");
  EXPECT_EQ(JsonInt(Json(uint64_t{3}), -4, 4).value(), 3);
  // Compared as unsigned, the upper bound -1 would turn into 18446744073709551615 and let 3
  // through, so a negative maximum needs its own case.
  EXPECT_EQ(JsonInt(Json(uint64_t{3}), -10, -1).error().Text(),
            "json: integer 3 out of range [-10, -1]");
  EXPECT_EQ(JsonUint(Json(1.5)).error().Text(), "json: expected an unsigned integer, got 1.5");
  // A string value's contents are not repeated: it could be a secret.
  EXPECT_EQ(JsonInt(Json("12")).error().Text(), "json: expected an integer, got string");
}

TEST(JsonTest, StringBoolAndFind) {
  auto v = ParseJson(R"({"s":"x","b":false,"n":1})").value();
  EXPECT_EQ(JsonString(*JsonFind(v, "s")).value(), "x");
  EXPECT_EQ(JsonBool(*JsonFind(v, "b")).value(), false);
  EXPECT_FALSE(JsonString(*JsonFind(v, "n")).has_value());
  EXPECT_FALSE(JsonBool(*JsonFind(v, "s")).has_value());
  EXPECT_EQ(JsonBool(Json(1)).error().Text(), "json: expected a boolean, got number");
  EXPECT_EQ(JsonFind(v, "missing"), nullptr);
  EXPECT_EQ(JsonFind(Json::array({1}), "s"), nullptr);
}

TEST(JsonTest, PutIfNotEmptyOmitsEmptyValues) {
  Json obj;  // stays null until something is put
  PutIfNotEmpty(obj, "empty_string", "");
  PutIfNotEmpty(obj, "empty_std_string", std::string());
  // The literal 0 could also convert to a null pointer, but the integral template matches int
  // exactly and wins over the const char* overload.
  PutIfNotEmpty(obj, "zero", 0);
  PutIfNotEmpty(obj, "zero_u", uint64_t{0});
  PutIfNotEmpty(obj, "false", false);
  PutIfNotEmpty(obj, "null", Json());
  PutIfNotEmpty(obj, "empty_array", Json::array());
  PutIfNotEmpty(obj, "empty_object", Json::object());
  PutIfNotEmpty(obj, "null_ptr", static_cast<const char*>(nullptr));
  EXPECT_TRUE(obj.is_null());

  PutIfNotEmpty(obj, "code", "a_offline");
  PutIfNotEmpty(obj, "name", std::string("x"));
  PutIfNotEmpty(obj, "count", -3);
  // 2^63 is above the int64_t maximum, so the expected text fails if the value passes through a
  // signed type.
  PutIfNotEmpty(obj, "big", uint64_t{1} << 63);
  PutIfNotEmpty(obj, "ok", true);
  PutIfNotEmpty(obj, "list", Json::array({1}));
  EXPECT_EQ(
      DumpJson(obj),
      R"({"code":"a_offline","name":"x","count":-3,"big":9223372036854775808,"ok":true,"list":[1]})");
}

TEST(JsonTest, DumpReplacesInvalidUTF8) {
  // The literal is split because a hex escape takes every hex digit that follows, so \xffb would
  // be read as one escape. The expected bytes ef bf bd are U+FFFD in UTF-8.
  EXPECT_EQ(DumpJson(Json("a\xff"
                          "b")),
            "\"a\xef\xbf\xbd"
            "b\"");
}

}  // namespace
}  // namespace movra::core
