/*
 * Checks key derivation, signing and verification against published vectors, then feeds each
 * function inputs of the wrong length or with one bit changed. The second test starts from a valid
 * key and signature, so each refusal comes from the one thing altered.
 */
#include "controlauth/ed25519.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace movra::controlauth {
namespace {

std::vector<uint8_t> H(std::string_view hex) { return core::HexDecode(hex).value(); }

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519Test, RfcVectors) {
  struct Vector {
    std::string seed, pub, msg, sig;
  };
  const std::vector<Vector> vectors = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    auto seed = H(v.seed);
    auto pub = Ed25519PublicKeyFromSeed(seed);
    ASSERT_TRUE(pub) << v.seed;
    EXPECT_EQ(core::HexEncode(*pub), v.pub);
    // The 64-byte private key is put together here in the layout Ed25519Sign expects, the seed and
    // then the public key.
    std::vector<uint8_t> priv = seed;
    priv.insert(priv.end(), pub->begin(), pub->end());
    auto sig = Ed25519Sign(priv, H(v.msg));
    ASSERT_TRUE(sig);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    EXPECT_EQ(core::HexEncode(*sig), v.sig);
    EXPECT_TRUE(Ed25519Verify(*pub, H(v.msg), *sig));
    auto other = H(v.msg);
    // One added zero byte must break the signature, even for the first vector, where the message
    // grows from empty to one byte.
    other.push_back(0);
    EXPECT_FALSE(Ed25519Verify(*pub, other, *sig));
  }
}

TEST(Ed25519Test, RejectsBadShapes) {
  auto seed = H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = *Ed25519PublicKeyFromSeed(seed);
  std::vector<uint8_t> priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  auto sig = *Ed25519Sign(priv, {});

  EXPECT_FALSE(Ed25519PublicKeyFromSeed(std::span(seed).first(31)));
  EXPECT_FALSE(Ed25519Sign(std::span(priv).first(32), {})) << "a bare seed is not a private key";
  auto mismatched = priv;
  // Byte 40 is byte 8 of the public half (32 to 63), so the seed still loads and only the
  // comparison of the halves can fail.
  mismatched[40] ^= 1;
  EXPECT_FALSE(Ed25519Sign(mismatched, {})) << "halves that disagree";

  EXPECT_FALSE(Ed25519Verify(std::span(pub).first(31), {}, sig));
  EXPECT_FALSE(Ed25519Verify(pub, {}, std::span(sig).first(63)));
  auto flipped = sig;
  // The length stays 64, so the refusal comes from the signature check and not from the size test.
  flipped[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, {}, flipped));
}

}  // namespace
}  // namespace movra::controlauth
