/*
 * Turns address text into parts and back, and checks those parts, without any lookup.
 * SplitHostPort finds only the boundaries: it accepts any port text and an empty host, so callers
 * follow it with ParsePort and ValidateHost. Failures come back as error results that quote the
 * input.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <charconv>

#include "core/quote.h"

namespace movra::net {

const core::Error& ErrInvalidHost() {
  static const core::Error& e = core::Lasting(core::Error::New("invalid host name"));
  return e;
}

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return core::Fail(fmt::format("address {}: {}", hostport, why));
  };
  // The last colon is the candidate separator. "::1:80" splits into "::1" and "80", then fails
  // because an unbracketed host may hold no colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t open = 0, close = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // For "[::1]:80", end is 4 and colon is 5, so the host is the three characters between the
    // brackets.
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    open = 1;
    close = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Both searches start past the brackets already matched; without brackets they start at 0, so
  // any bracket is refused.
  if (hostport.find('[', open) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', close) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

core::Result<uint16_t> ParsePort(std::string_view port) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "80x". "70000" fits in 32
  // bits and needs the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return core::Fail(fmt::format("invalid port {}", core::Quote(port)));
  }
  return static_cast<uint16_t>(value);
}

core::Status ValidateHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f) {
      return core::Fail(core::Error::WithCause(
          fmt::format("invalid host name {}", core::Quote(host)), ErrInvalidHost()));
    }
  }
  return core::Ok();
}

bool IsIPLiteral(std::string_view host) {
  // ValidateHost must run before inet_pton, which reads a C string and would stop at an embedded
  // NUL.
  if (host.empty() || host.size() > 64 || !ValidateHost(host)) return false;
  std::string text(host);
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    if (pct + 1 == text.size()) return false;
    text.resize(pct);
    unsigned char v6[16];
    return inet_pton(AF_INET6, text.c_str(), v6) == 1;
  }
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace movra::net
