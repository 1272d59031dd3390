/*
 * Checks the base64 and hex functions against fixed texts, by round trips, and with malformed
 * input. A small Codec table lets the round-trip and rejection tests run the same loop over the
 * four base64 variants. Rejection and error text are tested apart for base64: one test only asks
 * that decoding fails, another pins the reported offset.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace movra::core {
namespace {

using Bytes = std::vector<uint8_t>;

// Converts each char to uint8_t, so characters such as \xff compare as 255 whatever the sign of
// char.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One base64 variant as a pair of functions; the name only labels failure messages.
struct Codec {
  const char* name;
  std::function<std::string(std::span<const uint8_t>)> encode;
  std::function<Result<Bytes>(std::string_view)> decode;
};

// The encoders are overloaded, so their bare names cannot initialise a std::function; the lambda
// picks the span overload. Each decoder has one signature and is passed directly.
const Codec kStd{"std", [](auto d) { return Base64Encode(d); }, Base64Decode};
const Codec kRawStd{"rawstd", [](auto d) { return Base64RawStdEncode(d); }, Base64RawStdDecode};
const Codec kURL{"url", [](auto d) { return Base64URLEncode(d); }, Base64URLDecode};
const Codec kRawURL{"rawurl", [](auto d) { return Base64RawURLEncode(d); }, Base64RawURLDecode};

TEST(Base64Test, KnownEncodings) {
  struct Case {
    std::string_view in, std, raw_std, url, raw_url;
  };
  // The prefixes of "foobar" cover tails of zero, one and two bytes. The last two rows reach
  // values 62 and 63, where the alphabets differ: fb ff splits into 62, 63, 60, so "+/8" against
  // "-_8".
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xff\xfe\xfd\xfc", "//79/A==", "//79/A", "__79_A==", "__79_A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64RawStdEncode(c.in), c.raw_std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), B(c.in));
    EXPECT_EQ(Base64RawStdDecode(c.raw_std).value(), B(c.in));
    EXPECT_EQ(Base64URLDecode(c.url).value(), B(c.in));
    EXPECT_EQ(Base64RawURLDecode(c.raw_url).value(), B(c.in));
  }
}

TEST(Base64Test, RoundTripEveryLengthAndByte) {
  Bytes data;
  // 37 is odd, so stepping by it modulo 256 gives 70 different bytes.
  for (int i = 0; i < 70; ++i) data.push_back(static_cast<uint8_t>(i * 37 + 11));
  for (const Codec* codec : {&kStd, &kRawStd, &kURL, &kRawURL}) {
    for (size_t len = 0; len <= data.size(); ++len) {
      Bytes in(data.begin(), data.begin() + len);
      auto out = codec->decode(codec->encode(in));
      // Must stop the test on failure, because *out below is undefined when out holds an error.
      // The message, with its call to error(), is evaluated only in that case.
      ASSERT_TRUE(out.has_value()) << codec->name << " len " << len << ": " << out.error().Text();
      EXPECT_EQ(*out, in) << codec->name << " len " << len;
    }
  }
}

TEST(Base64Test, StrictDecodersReject) {
  struct Case {
    const Codec* codec;
    std::string_view in;
    const char* why;
  };
  // The rows leave Decode at different points: "Zg" fails the length check, "Zg==Zg==" has a good
  // length but a "=" at offset 2, and "Zh==" has only good characters but a set unused bit.
  const Case cases[] = {
      {&kStd, "Zg", "padding missing"},
      {&kStd, "Zg=", "padding short"},
      {&kStd, "Zg===", "padding long"},
      {&kStd, "Z===", "three padding characters"},
      {&kStd, "====", "only padding"},
      {&kStd, "Zg==Zg==", "padding inside"},
      {&kStd, "Zg=a", "data after padding"},
      {&kStd, "Zh==", "non-zero trailing bits (1 byte)"},
      {&kStd, "Zm9=", "non-zero trailing bits (2 bytes)"},
      {&kStd, "-_8=", "url alphabet"},
      {&kStd, "Zm9v\n", "line break"},
      {&kStd, "Zm9v\r\nYmFy", "CRLF inside"},
      {&kStd, " Zm9v", "leading space"},
      {&kStd, "Zm9v YmFy", "inner space"},
      {&kStd, "Zm9v\x80", "high byte"},
      {&kURL, "+/8=", "std alphabet"},
      {&kURL, "-_8", "padding missing"},
      {&kRawStd, "Zg==", "padding present"},
      {&kRawStd, "Z", "lone character"},
      {&kRawURL, "Zg==", "padding present"},
      {&kRawURL, "Zg=", "padding present"},
      {&kRawURL, "+/8", "std alphabet"},
      {&kRawURL, "Z", "lone character"},
      {&kRawURL, "Zm9vY", "lone character in the last quantum"},
      {&kRawURL, "Zh", "non-zero trailing bits"},
      {&kRawURL, "Zm9", "non-zero trailing bits"},
      {&kRawURL, "Zm9v\t", "tab"},
  };
  for (const Case& c : cases) {
    auto out = c.codec->decode(c.in);
    EXPECT_FALSE(out.has_value()) << c.codec->name << " " << c.why << ": " << c.in;
  }
}

// The cases take different paths to an offset: the scan after a bad length, the tail loop, a
// quantum the fast loop gave up on, and the unused-bits check, which names the last data
// character.
TEST(Base64Test, ErrorNamesOffset) {
  EXPECT_EQ(Base64Decode("Zm9v!").error().Text(), "illegal base64 data at input byte 4");
  EXPECT_EQ(Base64Decode("Zm9vY*==").error().Text(), "illegal base64 data at input byte 5");
  EXPECT_EQ(Base64Decode("Zm9vYm*y").error().Text(), "illegal base64 data at input byte 6");
  // The escape ends before "m", which is no hex digit, so the text has 12 characters and passes
  // the length check. The byte 0x80 must index the table as 128, not as a negative number.
  EXPECT_EQ(Base64Decode("Zm9vYmFy\x80m9v").error().Text(), "illegal base64 data at input byte 8");
  EXPECT_EQ(Base64RawURLDecode("Zh").error().Text(), "illegal base64 data at input byte 1");
}

TEST(HexTest, EncodeAndDecode) {
  const Bytes bytes = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fabff");
  EXPECT_EQ(HexEncode(std::string_view("\x01\xfe")), "01fe");
  EXPECT_EQ(HexDecode("000FabFF").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), Bytes{});

  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // A "0x" prefix gets no special treatment: "0x00" fails at the "x". " 00" is also of odd length,
  // but its bad first digit is found earlier.
  const Case rejects[] = {
      {"0", "odd length hex string"},
      {"abc", "odd length hex string"},
      {"0g", "invalid hex byte at input byte 1"},
      {" 00", "invalid hex byte at input byte 0"},
      {"00 ", "invalid hex byte at input byte 2"},
      {"0x00", "invalid hex byte at input byte 1"},
  };
  for (const Case& c : rejects) {
    auto out = HexDecode(c.in);
    ASSERT_FALSE(out.has_value()) << c.in;
    EXPECT_EQ(out.error().Text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace movra::core
