/*
 * Splits URL text into parts, prints the parts back as text and builds paths from segments.
 * ParseURL cuts from the outside in: fragment, query, scheme, then authority, and what remains is
 * the path; CheckHost vets the authority once the user information is off it. The parts are stored
 * raw, and String() passes path, query and fragment through Escape when printing. JoinPath instead
 * escapes each segment before storing it, and relies on String() leaving existing escapes alone.
 */
#include "http/url.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <cstring>

#include "core/quote.h"

namespace movra::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// strchr also matches the terminating NUL of its string, so a NUL byte has to be ruled out first.
bool IsSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

core::Error Invalid(std::string_view text, std::string_view why) {
  return core::Error::New(fmt::format("parse {}: {}", core::Quote(text), why));
}

// The port part after a host: empty, or ":" followed by digits (possibly none).
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// host is the authority without user information; whole serves only the error text. An empty host
// passes, so a caller that needs one must check for it.
core::Status CheckHost(std::string_view whole, std::string_view host) {
  if (host.empty()) return core::Ok();
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return core::Fail(Invalid(whole, "missing ']' in host"));
    std::string_view literal = host.substr(1, close - 1);
    std::string_view zone;
    // inet_pton takes no zone, so it is split off at the first "%": "fe80::1%25eth0" gives the
    // literal "fe80::1" and the zone "25eth0".
    if (size_t pct = literal.find('%'); pct != std::string_view::npos) {
      zone = literal.substr(pct + 1);
      literal = literal.substr(0, pct);
      if (zone.empty()) return core::Fail(Invalid(whole, "invalid IPv6 zone"));
      for (char c : zone)
        if (!IsUnreserved(c) && c != '%') return core::Fail(Invalid(whole, "invalid IPv6 zone"));
    }
    unsigned char buf[16];
    std::string text(literal);
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) {
      return core::Fail(Invalid(whole, "invalid IPv6 address in host"));
    }
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return core::Fail(
          Invalid(whole, fmt::format("invalid port {}", core::Quote(host.substr(close + 1)))));
    }
    return core::Ok();
  }
  std::string_view name = host;
  // Only the last colon can start a port. In "a:b:80" the port passes, but the name left is "a:b",
  // and the loop below refuses its colon.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return core::Fail(
          Invalid(whole, fmt::format("invalid port {}", core::Quote(host.substr(colon)))));
    }
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (IsUnreserved(c) || IsSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    return core::Fail(
        Invalid(whole, fmt::format("invalid character {} in host name", core::Quote({&c, 1}))));
  }
  return core::Ok();
}

// Escapes bytes that may not appear literally; keep_set lists ASCII characters besides the
// unreserved ones that stay as they are. Existing "%XX" escapes stay when keep_escapes is set.
std::string Escape(std::string_view text, std::string_view keep_set, bool keep_escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // A "%" survives only with two hex digits after it and keep_escapes set. Otherwise it is escaped
  // itself: "%2" at the end of the text becomes "%252".
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsUnreserved(c) || (c != '\0' && keep_set.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else if (c == '%' && keep_escapes && i + 2 < text.size() && IsHex(text[i + 1]) &&
               IsHex(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      // char may be signed, and a negative value would index outside kHex. The byte 0xC3 gives 12
      // and 3, hence "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

// "?" and "#" are left out because either one would end the path when the text is parsed again.
constexpr std::string_view kPathKeep = "/!$&'()*+,;=:@";

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  // For a bracketed host the search starts at the "]", so the colons inside the address are not
  // taken for the port's.
  size_t colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || has_user_info) {
    out += "//";
    if (has_user_info) out += user_info + "@";
    out += host;
    if (!path.empty() && path[0] != '/') out += "/";
  }
  // Keeping escapes stops a stored "%2F" from turning into "%252F".
  out += Escape(path, kPathKeep, true);
  // Appended piece by piece: GCC 12 at -O3 takes "?" + string for an overlapping copy.
  if (has_query) {
    out += '?';
    out += Escape(query, "/?!$&'()*+,;=:@", true);
  }
  if (has_fragment) {
    out += '#';
    out += Escape(fragment, "/?!$&'()*+,;=:@", true);
  }
  return out;
}

core::Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return core::Fail(Invalid(text, "invalid control character in URL"));
  }
  URL url;
  std::string_view rest = text;
  // The fragment goes first because a "?" after the "#" belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return core::Fail(Invalid(text, "missing protocol scheme"));
      for (char s : rest.substr(0, i)) url.scheme.push_back(Lower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Query and fragment are already gone, so only a "/" can end the authority; without one it
    // takes all of rest.
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" separates, so "u@v@h" has the user information "u@v". "@h" sets has_user_info
    // with an empty text.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_user_info = true;
      url.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto st = CheckHost(text, authority); !st) return core::Fail(st.error());
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

URL JoinPath(const URL& base, std::initializer_list<std::string_view> segments) {
  URL out = base;
  out.has_query = false;
  out.query.clear();
  out.has_fragment = false;
  out.fragment.clear();
  std::string path = base.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (std::string_view segment : segments) {
    path += '/';
    path += PathEscape(segment);
  }
  // The path is empty here only when no segments were given and the base path was empty or all
  // slashes.
  out.path = path.empty() ? "/" : path;
  return out;
}

// Every "%" is escaped, even in text that looks escaped already: "%41" becomes "%2541" and so
// still reads as "%41" once decoded.
std::string PathEscape(std::string_view segment) { return Escape(segment, "!$&'()*+,;=:@", false); }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() == 9) {
    std::string lower;
    for (char c : host) lower.push_back(Lower(c));
    if (lower == "localhost") return true;
  }
  if (host.empty() || host.size() > 64) return false;
  std::string text(host);
  unsigned char v4[4];
  // An IPv4 literal is decided here by its first byte. inet_pton wants all four decimal parts, so
  // the short form "127.1" is no address and ends up false.
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

}  // namespace movra::http
