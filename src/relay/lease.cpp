// The address pool of Ethernet sessions: 169.254.100.100 to 169.254.120.100, leased with prefix
// length 16.

#include <charconv>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "core/random.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {

std::optional<uint32_t> IPNumber(std::string_view address) {
  uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (address.empty() || address.front() != '.') return std::nullopt;
      address.remove_prefix(1);
    }
    const size_t digits = address.find_first_not_of("0123456789");
    const std::string_view text = address.substr(0, digits);
    // Dotted decimal only: 1 to 3 digits, no leading zero, at most 255.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 255) return std::nullopt;
    ip = (ip << 8) | value;
    address.remove_prefix(text.size());
  }
  if (!address.empty()) return std::nullopt;
  return ip;
}

std::string IPAddress(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

void Switchboard::ReserveHostIP(std::set<uint32_t>& used, std::string_view address) {
  const auto ip = IPNumber(address);
  if (ip && *ip >= kPoolStart && *ip <= kPoolEnd) used.insert(*ip);
}

std::optional<uint32_t> Switchboard::RandomFreeIP(const std::set<uint32_t>& used) {
  // Only the used addresses inside the pool count: an in-process member's address may lie
  // outside it, and counting it would report the pool used up while it still has room.
  const auto first = used.lower_bound(kPoolStart);
  const auto last = used.upper_bound(kPoolEnd);
  const uint64_t taken = static_cast<uint64_t>(std::distance(first, last));
  const uint64_t size = uint64_t{kPoolEnd} - kPoolStart + 1;
  if (taken >= size) return std::nullopt;
  uint64_t n = core::RandomIntN(size - taken);
  for (uint32_t ip = kPoolStart; ip <= kPoolEnd; ++ip) {
    if (used.contains(ip)) continue;
    if (n-- == 0) return ip;
  }
  return std::nullopt;
}

}  // namespace movra::relay::internal
