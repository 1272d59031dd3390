// The datagram codec, tokens and the rendezvous bodies.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "core/encoding.h"
#include "punch/probe.h"
#include "punch/wire.h"

namespace movra::punch {
namespace {

// Bytes 00 to 1f: a fixed key, so that the tag can be compared with a constant.
ProbeKey CountingKey() {
  ProbeKey key;
  std::iota(key.begin(), key.end(), uint8_t{0});
  return key;
}

// Bytes a0 to af, which share no value with the key, so a mix-up of the two would show in the
// output.
ProbeNonce TestNonce() {
  ProbeNonce nonce;
  std::iota(nonce.begin(), nonce.end(), uint8_t{0xa0});
  return nonce;
}

TEST(ProbeTest, LayoutAndTagMatchAnIndependentHMAC) {
  // HMAC-SHA256 computed outside this code base for key 00..1f over 02 61 a0..af.
  const std::string kExpectedTag =
      "2e8d4c321ce70d7fd7d9566ea3aeecb8cc15c7881ae855b478e4216f67b3ea61";
  // Checks the layout piece by piece against literal numbers instead of the header's constants, so
  // a changed constant fails here too.
  ProbeDatagram d = SignedProbe(kTypeProbe, kRoleA, TestNonce(), CountingKey());
  ASSERT_EQ(d.size(), 50u);
  EXPECT_EQ(d[0], 0x02);
  EXPECT_EQ(d[1], 0x61);
  EXPECT_EQ(core::HexEncode(std::span<const uint8_t>(d.data() + 2, 16)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(core::HexEncode(std::span<const uint8_t>(d.data() + 18, 32)), kExpectedTag);

  // Only the first two bytes are compared for the echo; the tag calculation is the one already
  // checked above.
  ProbeDatagram echo = SignedProbe(kTypeEcho, kRoleB, TestNonce(), CountingKey());
  EXPECT_EQ(echo[0], 0x03);
  EXPECT_EQ(echo[1], 0x62);
}

TEST(ProbeTest, OpenAcceptsOnlyWellFormedPeerDatagrams) {
  const ProbeKey key = CountingKey();
  const ProbeDatagram good = SignedProbe(kTypeEcho, kRoleB, TestNonce(), key);
  // Opened as role a, since the datagram was signed as role b and a receiver accepts only the
  // other side's role.
  auto opened = OpenProbe(good, key, kRoleA);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->type, kTypeEcho);
  EXPECT_EQ(opened->role, kRoleB);
  EXPECT_EQ(opened->nonce, TestNonce());

  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  EXPECT_FALSE(OpenProbe(longer, key, kRoleA)) << "51 bytes";
  EXPECT_FALSE(OpenProbe(shorter, key, kRoleA)) << "49 bytes";
  // Refused by size, before the role byte would be read.
  EXPECT_FALSE(OpenProbe({}, key, kRoleA));
  EXPECT_FALSE(OpenProbe(good, key, kRoleB)) << "own role";

  // A role other than a or b, even correctly signed.
  ProbeDatagram other = SignedProbe(kTypeProbe, 'c', TestNonce(), key);
  EXPECT_FALSE(OpenProbe(other, key, kRoleA));

  // Any single changed byte, in the signed part or in the tag.
  for (size_t i = 0; i < good.size(); ++i) {
    // A fresh copy each round, so exactly one byte differs. Byte 0 turns from 3 into 2, still a
    // known type, and only the tag catches it; byte 1 turns from 'b' into 'c' and already fails
    // the role check.
    ProbeDatagram bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(OpenProbe(bad, key, kRoleA)) << "byte " << i;
  }
  ProbeKey other_key = key;
  // Changes one bit in the key's last byte, which shows that the key counts to its full length.
  other_key[31] ^= 0x80;
  EXPECT_FALSE(OpenProbe(good, other_key, kRoleA)) << "another key";

  // Unknown types pass the check; the probe task drops them.
  ProbeDatagram odd = SignedProbe(0x07, kRoleB, TestNonce(), key);
  // Asserted before the next line dereferences the result.
  ASSERT_TRUE(OpenProbe(odd, key, kRoleA));
  EXPECT_EQ(OpenProbe(odd, key, kRoleA)->type, 0x07);
}

TEST(ProbeTest, RegistrationDatagram) {
  Token nonce;
  // Counts from 1 to 32, so no nonce byte is zero and a shifted or unfilled position would show.
  std::iota(nonce.begin(), nonce.end(), uint8_t{1});
  RegistrationDatagram d = MakeRegistration(nonce);
  ASSERT_EQ(d.size(), 33u);
  EXPECT_EQ(d[0], 0x01);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), d.begin() + 1));
}

TEST(TokenTest, OnlyUnpaddedBase64URLOf32Bytes) {
  Token bytes;
  // Bytes e0 to ff. The last two, fe and ff, encode as "_v8", so the text contains a letter that
  // differs between the two base64 alphabets.
  std::iota(bytes.begin(), bytes.end(), uint8_t{0xe0});
  const std::string text = core::Base64RawURLEncode(bytes);
  ASSERT_EQ(text.size(), 43u);
  ASSERT_TRUE(DecodeToken(text));
  EXPECT_EQ(*DecodeToken(text), bytes);

  const std::string padded = core::Base64URLEncode(bytes);
  ASSERT_EQ(padded.size(), 44u);
  std::string standard = core::Base64RawStdEncode(bytes);
  ASSERT_NE(standard, text) << "the test bytes must need the URL-safe letters";
  std::string bad_tail = text;
  // The last character holds four data bits and two spare ones. 'B' stands for 000001, so a spare
  // bit is set, and a lenient decoder would accept a second spelling of a token.
  bad_tail.back() = 'B';  // unused trailing bits set
  // The empty, padded, 42- and 44-character entries fail on length alone. The other three are 43
  // characters long and reach the decoder, which has to refuse them itself.
  const struct {
    const char* what;
    std::string text;
  } kNotTokens[] = {
      {"empty", ""},
      {"padded", padded},
      {"42 characters", text.substr(0, 42)},
      {"44 characters", text + "A"},
      {"standard alphabet", standard},
      {"trailing bits", bad_tail},
      {"white space", text.substr(0, 42) + " "},
  };
  for (const auto& c : kNotTokens) EXPECT_FALSE(DecodeToken(c.text)) << c.what;
}

TEST(WireTest, RequestsKeepKeyOrderAndLeaveOutEmptyFields) {
  // The byte fields come out as padded standard base64, unlike tokens: 1, 2, 3 gives "AQID" and
  // the single byte ff gives "/w==".
  RegisterRequest full{.SessionID = "s",
                       .SessionType = "ethernet",
                       .Key = "k",
                       .Role = "a",
                       .AttemptID = "t",
                       .Certificate = {1, 2, 3},
                       .Proof = {0xff}};
  EXPECT_EQ(core::DumpJson(RegisterRequestToJson(full)),
            R"({"session_id":"s","session_type":"ethernet","key":"k","role":"a",)"
            R"("attempt_id":"t","certificate":"AQID","proof":"/w=="})");
  // Attempt, certificate and proof stay unset here, and their keys must vanish rather than appear
  // as empty strings.
  RegisterRequest bare{.SessionID = "s", .SessionType = "j2534", .Key = "k", .Role = "b"};
  EXPECT_EQ(core::DumpJson(RegisterRequestToJson(bare)),
            R"({"session_id":"s","session_type":"j2534","key":"k","role":"b"})");
  // A false flag counts as empty and is left out as well.
  EXPECT_EQ(core::DumpJson(StatusRequestToJson({.Token = "x"})), R"({"token":"x"})");
  EXPECT_EQ(core::DumpJson(StatusRequestToJson({.Token = "x", .Verified = true})),
            R"({"token":"x","verified":true})");
}

TEST(WireTest, AnswersAreReadLeniently) {
  // One body covers several allowances: keys in another letter case, an unknown key, and text
  // after the end of the object.
  auto s = ParseStatusResponse(
      R"({"PEER":"1.2.3.4:5","key":"k","certificate":"AQID","Ready":true,"extra":[1]} trailing)");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Peer, "1.2.3.4:5");
  EXPECT_EQ(s->Key, "k");
  EXPECT_EQ(s->Certificate, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(s->Ready);

  // A null field leaves the default value in place, and a body that is just null parses as well.
  auto empty = ParseStatusResponse(R"({"peer":null,"ready":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Peer, "");
  EXPECT_FALSE(empty->Ready);
  EXPECT_TRUE(ParseStatusResponse("null"));

  auto r = ParseRegisterResponse(R"({"nonce":"n","status":"t","status":"u"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Nonce, "n");
  EXPECT_EQ(r->Status, "u") << "a later duplicate wins";

  // Covers an empty body, a value that is not an object, fields of the wrong type, invalid base64
  // and a string that is cut off. Leniency about keys does not extend to types: "yes" is not taken
  // for true.
  const char* kBad[] = {
      "",
      "[]",
      R"({"ready":"yes"})",
      R"({"peer":5})",
      R"({"certificate":"not base64!"})",
      R"({"certificate":"AQID)",
  };
  for (const char* body : kBad) EXPECT_FALSE(ParseStatusResponse(body)) << body;
  // The register answer is just as strict about types: a number is not converted to text.
  EXPECT_FALSE(ParseRegisterResponse(R"({"nonce":1})"));
}

}  // namespace
}  // namespace movra::punch
