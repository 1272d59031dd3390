// Shared by the managed transport's multi-process tests: device keys and the peer helpers.
#pragma once

#include <openssl/rand.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controlauth/ed25519.h"
#include "harness.h"

namespace movra::transporte2e {

using Clock = std::chrono::steady_clock;

struct Keys {
  std::string seed_hex, pub_hex;
  std::vector<uint8_t> pub;
};

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline Keys MakeKeys() {
  std::array<uint8_t, 32> seed{};
  RAND_bytes(seed.data(), 32);
  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  EXPECT_TRUE(pub);
  return {Hex(seed), Hex(*pub), std::vector<uint8_t>(pub->begin(), pub->end())};
}

// A peer helper's lines until one starts with "carried" or "failed" (or its end or deadline).
struct Peer {
  std::unique_ptr<punchnat::Helper> helper;
  std::vector<std::string> lines;

  std::string Outcome(Clock::time_point deadline) {
    for (;;) {
      auto line = helper->ReadLine(deadline);
      if (!line) return "no outcome";
      lines.push_back(*line);
      if (line->starts_with("carried") || line->starts_with("failed")) return *line;
    }
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : lines) all += "  " + l + "\n";
    return all;
  }
};

// Starts one device of the session: role "a" or "b".
inline Peer StartPeer(const std::string& netns, const std::string& role,
                      const std::string& transport, const std::string& address, const Keys& me,
                      const Keys& other, uint64_t epoch) {
  Peer p;
  auto h = punchnat::Helper::Start(
      MOVRA_TRANSPORT_PEER,
      {netns, role, transport, address, me.seed_hex, other.pub_hex, std::to_string(epoch)});
  EXPECT_TRUE(h) << h.error().Text();
  if (h) p.helper = std::move(*h);
  return p;
}

}  // namespace movra::transporte2e
