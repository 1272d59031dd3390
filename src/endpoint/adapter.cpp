/*
 * Parses IPv4 prefixes strictly and prints them in the same form, compares GUIDs, and formats
 * hardware addresses and interface rows. Parsing splits the text at the slash and the dots and
 * gives each number to one decimal helper, so the length and the octets obey the same rules. The
 * functions share no state and can be called in any order.
 */
#include "endpoint/adapter.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace movra::endpoint {

namespace {

// A decimal number without sign or leading zeros, at most max.
bool ParseDecimal(std::string_view text, int max, int& out) {
  // Three digits keep the value at 999 or less, so the int below cannot overflow. "0" passes,
  // while "08" and "010" are refused.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  // from_chars takes a minus sign; a "-20" octet would wrap to 236.
  if (text[0] < '0' || text[0] > '9') return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "1.2" yields 1 with end short of the text and is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

}  // namespace

std::string IPv4Prefix::String() const {
  return fmt::format("{}.{}.{}.{}/{}", Addr[0], Addr[1], Addr[2], Addr[3], Bits);
}

core::Result<IPv4Prefix> ParseIPv4Prefix(std::string_view text) {
  auto invalid = [&] { return core::Fail(fmt::format("invalid IPv4 prefix \"{}\"", text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  IPv4Prefix prefix;
  if (!ParseDecimal(text.substr(slash + 1), 32, prefix.Bits)) return invalid();
  std::string_view rest = text.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    // The first three octets need a dot and the fourth takes all that is left: "10.0.0" fails at
    // the third, and "10.0.0.1.2" leaves "1.2" for the fourth.
    size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return invalid();
    int octet = 0;
    if (!ParseDecimal(rest.substr(0, dot), 255, octet)) return invalid();
    prefix.Addr[i] = static_cast<uint8_t>(octet);
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  return prefix;
}

core::Json InterfaceToJson(const Interface& value) {
  core::Json ipv4 = core::Json::array();
  for (const auto& address : value.IPv4) ipv4.push_back(address);
  return core::Json{{"guid", value.GUID},      {"name", value.Name},
                    {"mac", value.MAC},        {"connected", value.Connected},
                    {"ipv4", std::move(ipv4)}, {"canBridge", value.CanBridge},
                    {"kind", value.Kind},      {"status", value.Status}};
}

}  // namespace movra::endpoint

namespace movra::endpoint {

bool SameGUID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string FormatMAC(const std::array<uint8_t, 6>& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

}  // namespace movra::endpoint
