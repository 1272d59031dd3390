#pragma once

// Six-byte Ethernet addresses as the sharing side uses them for its members: parsed from the
// relay's text form and kept as 48-bit integer keys for the per-frame look-ups.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/switchboard.h"

namespace movra::endpoint {

// The address at p (six bytes) as a key: the bytes big-endian in the low 48 bits.
inline uint64_t MACKey(const uint8_t* p) noexcept {
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key = (key << 8) | p[i];
  return key;
}

// A member's MAC address: six bytes, not a group address, not all zero; nothing otherwise.
inline std::optional<std::array<uint8_t, 6>> EthernetMAC(std::string_view text) {
  auto mac = relay::internal::ParseMAC(text);
  if (!mac || ((*mac)[0] & 1) != 0 || MACKey(mac->data()) == 0) return std::nullopt;
  return mac;
}

}  // namespace movra::endpoint
