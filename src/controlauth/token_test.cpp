/*
 * Exercises the claims JSON, token verification and the challenge layout, mostly through tables of
 * named cases. Tokens come from a test signer, which can also sign arbitrary payload bytes, so a
 * bad payload can carry a good signature and reach the later checks of Verify. The expected error
 * of a failing case therefore also shows how far the token got. The clock is the fixed kNow,
 * passed in as an argument, so results don't depend on the day of the run. The last test exchanges
 * tokens with a separate Python implementation in both directions.
 */
#include "controlauth/token.h"

#include <gtest/gtest.h>

#include "controlauth/ed25519.h"
#include "core/encoding.h"
#include "core/json.h"
#include "tests/support/control/external_tool.h"
#include "tests/support/control/token_signer.h"

namespace movra::controlauth {
namespace {

using testsupport::ControlSigner;

core::SysTime T(std::string_view rfc3339) { return core::ParseRFC3339(rfc3339).value(); }

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// This lies 5 minutes and a quarter second before the expiry in SessionClaims, so those claims are
// valid unless a case changes them or the time.
const core::SysTime kNow = T("2030-01-01T00:00:00Z");

// Every member gets a value other than its default, so a field dropped while encoding or decoding
// shows up when the claims are compared.
Claims SessionClaims() {
  Claims c;
  c.SessionID = "sess-1";
  c.NodeID = "relay-7";
  c.DeviceUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.Role = "b";
  c.Resource = "network";
  c.Purpose = "session";
  c.AttemptID = "att-3";
  c.PublicKey = std::vector<uint8_t>(32, 0xab);
  // This is 2^64 - 1, the largest value the field holds; passing it through a double or a signed
  // integer would change it.
  c.RelayEpoch = 18446744073709551615u;
  c.ConnectionEpoch = 42;
  c.ExpiresAt = T("2030-01-01T00:05:00.25Z");
  return c;
}

TEST(ClaimsTest, JsonForm) {
  EXPECT_EQ(EncodeClaims(SessionClaims()),
            R"({"session_id":"sess-1","node_id":"relay-7",)"
            R"("device_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","role":"b",)"
            R"("resource":"network","purpose":"session","attempt_id":"att-3",)"
            R"("public_key":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=",)"
            R"("relay_epoch":18446744073709551615,"connection_epoch":42,)"
            R"("expires_at":"2030-01-01T00:05:00.25Z"})");
  Claims empty;
  EXPECT_EQ(EncodeClaims(empty),
            R"({"device_uuid":"","purpose":"","expires_at":"1970-01-01T00:00:00Z"})")
      << "device_uuid, purpose and expires_at are always written";
  // Equality covers all members, so the quarter second of the expiry and the full 64-bit epoch
  // must survive the trip.
  auto back = DecodeClaims(EncodeClaims(SessionClaims()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, SessionClaims());
}

TEST(VerifyTest, AcceptsSignedToken) {
  ControlSigner signer;
  auto claims = Verify(signer.PublicKey(), signer.SignToken(SessionClaims()), kNow);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(*claims, SessionClaims());
}

TEST(VerifyTest, Failures) {
  ControlSigner signer;
  ControlSigner other;
  const std::string good = signer.SignToken(SessionClaims());
  const std::string good_payload = good.substr(0, good.find('.'));
  const std::string good_sig = good.substr(good.find('.') + 1);
  // Signs any text as a payload, so such a token passes the signature check and fails only on its
  // content.
  auto signed_json = [&](std::string_view json) { return signer.SignRawToken(Bytes(json)); };
  auto claims_with = [&](auto change) {
    Claims c = SessionClaims();
    change(c);
    return signer.SignToken(c);
  };
  // The signature part with non-zero unused trailing bits: 86 characters carry 516 bits for 512.
  std::string sig_trailing_bits = good;
  sig_trailing_bits.back() = sig_trailing_bits.back() == 'A' ? 'B' : 'A';
  // "{}" is "e30"; "e31" sets one of the last character's two unused bits.
  const std::string payload_trailing_bits = "e31." + good_sig;

  // One byte too few and one too many: the key's length is part of the first check, so both give
  // the plain invalid token error even with a good token.
  std::vector<uint8_t> key31(signer.PublicKey().begin(), signer.PublicKey().end() - 1);
  std::vector<uint8_t> key33(signer.PublicKey().begin(), signer.PublicKey().end());
  key33.push_back(0);
  const std::vector<uint8_t> key(signer.PublicKey().begin(), signer.PublicKey().end());

  struct Case {
    std::string name;
    std::string token;
    std::vector<uint8_t> key;
    core::SysTime now;
    // Binds to the shared object that the Err function returns, so the table holds no copies of
    // errors.
    const core::Error& want;
  };
  // The cases follow the order of the checks in Verify. "+" belongs to the standard Base64
  // alphabet but not to the URL one, so "e3+" fails while decoding the payload. The short
  // signature of 84 characters decodes to 63 bytes (84 * 6 / 8) and is refused for its size. From
  // "empty payload" on the signatures are good, and the claims or the time cause the failure.
  const std::vector<Case> cases = {
      {"no dot", good_payload + good_sig, key, kNow, ErrInvalidToken()},
      {"empty token", "", key, kNow, ErrInvalidToken()},
      {"31-byte key", good, key31, kNow, ErrInvalidToken()},
      {"33-byte key", good, key33, kNow, ErrInvalidToken()},
      {"padded payload", good_payload + "=." + good_sig, key, kNow, ErrInvalidTokenPayload()},
      {"payload outside the alphabet", "e3+." + good_sig, key, kNow, ErrInvalidTokenPayload()},
      {"payload with unused bits set", payload_trailing_bits, key, kNow, ErrInvalidTokenPayload()},
      {"empty signature part", good_payload + ".", key, kNow, ErrInvalidTokenSignature()},
      {"second dot in the signature", good + ".x", key, kNow, ErrInvalidTokenSignature()},
      {"padded signature", good + "==", key, kNow, ErrInvalidTokenSignature()},
      {"signature with unused bits set", sig_trailing_bits, key, kNow, ErrInvalidTokenSignature()},
      {"short signature", good_payload + "." + good_sig.substr(0, 84), key, kNow,
       ErrInvalidTokenSignature()},
      {"another key",
       good,
       {other.PublicKey().begin(), other.PublicKey().end()},
       kNow,
       ErrInvalidTokenSignature()},
      {"signature over another payload",
       core::Base64RawURLEncode(std::string_view("{\"a\":1}")) + "." + good_sig, key, kNow,
       ErrInvalidTokenSignature()},
      {"signature over the payload without the tag",
       good_payload + "." +
           core::Base64RawURLEncode(*Ed25519Sign(
               [&] {
                 // Rebuilds the signer's private key as seed then public key, since Ed25519Sign
                 // refuses halves that disagree. The result is a real signature by the right key
                 // over the bare payload, so only the absent tag can make it fail.
                 std::vector<uint8_t> p(signer.Seed().begin(), signer.Seed().end());
                 p.insert(p.end(), signer.PublicKey().begin(), signer.PublicKey().end());
                 return p;
               }(),
               *core::Base64RawURLDecode(good_payload))),
       key, kNow, ErrInvalidTokenSignature()},
      {"empty payload", signer.SignRawToken({}), key, kNow, ErrInvalidOrExpiredToken()},
      {"payload not JSON", signed_json("not json"), key, kNow, ErrInvalidOrExpiredToken()},
      {"payload a JSON array", signed_json("[]"), key, kNow, ErrInvalidOrExpiredToken()},
      {"empty purpose", claims_with([](Claims& c) { c.Purpose.clear(); }), key, kNow,
       ErrInvalidOrExpiredToken()},
      {"empty device", claims_with([](Claims& c) { c.DeviceUUID.clear(); }), key, kNow,
       ErrInvalidOrExpiredToken()},
      {"expiry equals now", good, key, T("2030-01-01T00:05:00.25Z"), ErrInvalidOrExpiredToken()},
      {"expired", good, key, T("2031-01-01T00:00:00Z"), ErrInvalidOrExpiredToken()},
      {"no expiry", signed_json(R"({"device_uuid":"d","purpose":"session"})"), key, kNow,
       ErrInvalidOrExpiredToken()},
      {"null expiry", signed_json(R"({"device_uuid":"d","purpose":"session","expires_at":null})"),
       key, kNow, ErrInvalidOrExpiredToken()},
      {"expiry the zero time of other systems",
       signed_json(R"({"device_uuid":"d","purpose":"s","expires_at":"0001-01-01T00:00:00Z"})"), key,
       kNow, ErrInvalidOrExpiredToken()},
      {"expiry not RFC 3339",
       signed_json(R"({"device_uuid":"d","purpose":"s","expires_at":"2031-01-01 00:00:00"})"), key,
       kNow, ErrInvalidOrExpiredToken()},
      {"device as a number",
       signed_json(R"({"device_uuid":7,"purpose":"s","expires_at":"2031-01-01T00:00:00Z"})"), key,
       kNow, ErrInvalidOrExpiredToken()},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.key, c.token, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": got " << r.error().Text();
    // The text has to match exactly as well, so no detail about the failing claim may be added to
    // the error.
    EXPECT_EQ(r.error().Text(), c.want.Text()) << c.name;
  }
}

// DecodeClaims names the offending member in its error, but Verify replaces that with the general
// error expected here.
TEST(VerifyTest, RejectsMembersOfTheWrongType) {
  ControlSigner signer;
  struct Case {
    std::string name;
    std::string member;
  };
  // 18446744073709551616 is 2^64, one more than the field can hold. 1e3 is a whole number in value
  // but is still refused because of how it is written. "AAECAw" stands for the bytes 0 to 3 and
  // lacks only its "==" padding.
  const std::vector<Case> cases = {
      {"epoch as text", R"("relay_epoch":"1")"},
      {"negative epoch", R"("connection_epoch":-1)"},
      {"epoch beyond 64 bits", R"("relay_epoch":18446744073709551616)"},
      {"fractional epoch", R"("relay_epoch":1.5)"},
      {"epoch in exponent form", R"("relay_epoch":1e3)"},
      {"public key not Base64", R"("public_key":"!!")"},
      {"public key unpadded", R"("public_key":"AAECAw")"},
      {"role a number", R"("role":1)"},
      {"session an object", R"("session_id":{})"},
  };
  for (const auto& c : cases) {
    // The member is placed among valid ones with an expiry a year after kNow, so it alone can
    // cause the refusal.
    const std::string json = R"({"device_uuid":"d","purpose":"s",)" + c.member +
                             R"(,"expires_at":"2031-01-01T00:00:00Z"})";
    auto r = Verify(signer.PublicKey(), signer.SignRawToken(Bytes(json)), kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidOrExpiredToken())) << c.name << ": " << r.error().Text();
  }
}

TEST(VerifyTest, LenientWhereTheFormatIs) {
  ControlSigner signer;
  struct Case {
    std::string name;
    std::string json;
  };
  // The offset case is 2030-01-01T00:00:00.123456Z in UTC, so it is later than kNow only if the
  // fraction is kept. The last case needs full nanosecond precision: rounded to microseconds, its
  // expiry would equal now and be refused.
  const std::vector<Case> cases = {
      {"unknown keys",
       R"({"device_uuid":"d","purpose":"p","x":[1,{}],"expires_at":"2031-01-01T00:00:00Z"})"},
      {"null members",
       R"({"device_uuid":"d","purpose":"p","role":null,"relay_epoch":null,"expires_at":"2031-01-01T00:00:00Z"})"},
      {"offset and fraction",
       R"({"device_uuid":"d","purpose":"p","expires_at":"2031-01-01T08:00:00.123456+08:00"})"},
      {"one nanosecond after now",
       R"({"device_uuid":"d","purpose":"p","expires_at":"2030-01-01T00:00:00.000000001Z"})"},
  };
  for (const auto& c : cases) {
    auto r = Verify(signer.PublicKey(), signer.SignRawToken(Bytes(c.json)), kNow);
    EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
  }
}

// A signed token made exactly `length` characters long by growing the session ID.
std::string TokenOfLength(const ControlSigner& signer, size_t length) {
  Claims c = SessionClaims();
  for (;;) {
    std::string token = signer.SignToken(c);
    // Some lengths cannot be reached, because one more payload byte can add two characters. An
    // overshoot returns an empty string, which the callers' size assertions catch.
    if (token.size() >= length) return token.size() == length ? token : std::string();
    // Each payload byte adds 4/3 characters; stay just below the target, then step by one.
    const size_t missing = length - token.size();
    // With 100 characters missing this adds 74 bytes, which come to 98 or 99 characters, so the
    // large step stays below the target. From 8 missing characters down it adds one byte at a
    // time. The letter "s" needs no escape in JSON, so each one is exactly one payload byte.
    c.SessionID.append(missing > 8 ? missing * 3 / 4 - 1 : 1, 's');
  }
}

TEST(VerifyTest, LengthLimit) {
  ControlSigner signer;
  // An unpadded base64url text is never 1 modulo 4 long, and the signature takes 87 characters,
  // so a signed token of 4,096 characters cannot exist: one of 4,095 verifies, and 4,096
  // characters get past the length check to the payload decoding.
  std::string longest = TokenOfLength(signer, 4095);
  // Without the dot and the 86 signature characters, 4,008 remain for the payload, which is a
  // multiple of 4 and holds 3,006 bytes.
  ASSERT_EQ(longest.size(), 4095u);
  EXPECT_TRUE(Verify(signer.PublicKey(), longest, kNow));

  std::string at_limit = longest;
  // The extra character makes the payload part 4,009 long, which is 1 modulo 4 and cannot be
  // decoded. Getting the payload error and not the general one shows that 4,096 characters are
  // still within the limit.
  at_limit.insert(0, "A");
  ASSERT_EQ(at_limit.size(), kMaxTokenLength);
  auto r = Verify(signer.PublicKey(), at_limit, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidTokenPayload()));

  // Here the payload part has 4,010 characters, a possible length for 3,007 bytes, so the token is
  // well formed and only its size is wrong.
  std::string too_long = TokenOfLength(signer, 4097);
  ASSERT_EQ(too_long.size(), 4097u);
  r = Verify(signer.PublicKey(), too_long, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidToken())) << "a valid but long token: " << r.error().Text();
}

TEST(ChallengeMessageTest, Layout) {
  const std::vector<uint8_t> nonce = {0xff, 0x00};
  auto msg = ChallengeMessage("u", "in", "", nonce);
  std::vector<uint8_t> want(kDeviceChallengeTag.begin(), kDeviceChallengeTag.end());
  // The empty challenge ID still contributes its four zero bytes, and the nonce's own zero byte is
  // kept as data. The letters are written as int so that the list has a single element type.
  for (int b :
       {0, 0, 0, 1, int{'u'}, 0, 0, 0, 2, int{'i'}, int{'n'}, 0, 0, 0, 0, 0, 0, 0, 2, 0xff, 0})
    want.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(msg, want);

  const std::string uuid(36, 'u');
  const std::string instance(36, 'i');
  // A length of 300 no longer fits in one byte of the prefix, yet the prefix stays 4 bytes wide.
  // The total is 146 bytes for an empty challenge ID and 446 for one of 300.
  for (size_t n : {0u, 1u, 300u}) {
    EXPECT_EQ(
        ChallengeMessage(uuid, instance, std::string(n, 'c'), std::vector<uint8_t>(32)).size(),
        26u + 4 + 36 + 4 + 36 + 4 + n + 4 + 32);
  }
}

// Python's cryptography package mints and checks tokens on its own: base64url, the tag and the
// signature come from there, not from our code.
constexpr const char* kPythonTokenTool = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
req = json.load(sys.stdin)
tag = req["tag"].encode()
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
if req["op"] == "mint":
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(req["seed"]))
    payload = json.dumps(req["claims"], separators=(",", ":")).encode()
    print(b64(payload) + "." + b64(key.sign(tag + payload)))
else:
    pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex(req["public_key"]))
    payload, sig = req["token"].split(".")
    pub.verify(unb64(sig), tag + unb64(payload))
    print(json.dumps(json.loads(unb64(payload)), sort_keys=True))
)PY";

TEST(VerifyTest, InteroperatesWithPython) {
  // Without the Python package the test is skipped and does not fail.
  if (auto why = testsupport::PythonCryptographyMissing()) GTEST_SKIP() << *why;
  ControlSigner signer;
  // The claims differ in form from what EncodeClaims writes: there is an unknown member, and the
  // expiry uses "+00:00" where ours ends in "Z".
  const core::Json claims = {
      {"session_id", "s9"},
      {"device_uuid", "dev"},
      {"role", "a"},
      {"purpose", "session"},
      {"relay_epoch", 7},
      {"connection_epoch", 9},
      {"extra", "ignored"},
      {"public_key", "AAECAw=="},
      {"expires_at", "2030-01-01T00:00:30.5+00:00"},
  };
  core::Json mint = {{"op", "mint"},
                     {"tag", kControlTokenTag},
                     {"seed", core::HexEncode(signer.Seed())},
                     {"claims", claims}};
  auto minted =
      testsupport::RunTool({testsupport::kPython, "-c", kPythonTokenTool}, core::DumpJson(mint));
  ASSERT_TRUE(minted);
  ASSERT_EQ(minted->exit_code, 0) << minted->output;
  // Python's print ends the token with a newline, which is outside the base64url alphabet and
  // would spoil the signature part.
  std::string token = minted->output.substr(0, minted->output.find('\n'));
  auto got = Verify(signer.PublicKey(), token, kNow);
  ASSERT_TRUE(got) << got.error().Text() << " for " << token;
  EXPECT_EQ(got->SessionID, "s9");
  EXPECT_EQ(got->Role, "a");
  EXPECT_EQ(got->RelayEpoch, 7u);
  EXPECT_EQ(got->ConnectionEpoch, 9u);
  EXPECT_EQ(got->PublicKey, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(got->ExpiresAt, T("2030-01-01T00:00:30.5Z"));

  // Now the other direction: the script checks a token made on our side and prints its claims as
  // JSON.
  core::Json check = {{"op", "verify"},
                      {"tag", kControlTokenTag},
                      {"public_key", core::HexEncode(signer.PublicKey())},
                      {"token", signer.SignToken(SessionClaims())}};
  auto verified =
      testsupport::RunTool({testsupport::kPython, "-c", kPythonTokenTool}, core::DumpJson(check));
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->exit_code, 0) << verified->output;
  auto parsed = core::ParseJson(verified->output);
  ASSERT_TRUE(parsed) << verified->output;
  EXPECT_EQ((*parsed)["public_key"], "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=");
  // Python reads JSON integers at any size without rounding, so the largest epoch must come back
  // exactly.
  EXPECT_EQ((*parsed)["relay_epoch"], 18446744073709551615u);
  EXPECT_EQ((*parsed)["expires_at"], "2030-01-01T00:05:00.25Z");

  // A token signed without the tag is refused there as well: the check is not vacuous.
  check["tag"] = "";
  auto refused =
      testsupport::RunTool({testsupport::kPython, "-c", kPythonTokenTool}, core::DumpJson(check));
  ASSERT_TRUE(refused);
  // With an empty tag the script checks the signature against the bare payload, so verify raises
  // and Python exits with a non-zero status.
  EXPECT_NE(refused->exit_code, 0);
}

}  // namespace
}  // namespace movra::controlauth
