// URLs: parsing, printing and joining path segments, for the HTTP clients of the program.
//
// ParseURL reads "scheme://userinfo@host:port/path?query#fragment" (every part optional but the
// text as a whole). The scheme is lower-cased; the host is kept as written (brackets of an IPv6
// literal included) and may carry a port of decimal digits. A URL with a query or fragment marker
// has that part even when it is empty ("https://x/?" carries a query). Refused: control bytes
// anywhere, a host with characters outside letters, digits and "-._~!$&'()*+,;=" (bytes above
// 0x7f are allowed: internationalised names), a malformed bracketed host, and a port that is not
// decimal digits. The path is kept raw (escapes as written); String() percent-escapes whatever a
// URL may not carry literally (a space, bytes above 0x7f), so the text it gives is always one an
// HTTP library accepts.
//
// Pure functions and plain values; thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::http {

struct URL {
  std::string scheme;  // lower case, without "://"; empty for a relative reference
  bool has_user_info = false;
  std::string user_info;  // as written, before the "@"
  std::string host;       // "name", "name:port", "[v6]" or "[v6]:port"; empty without authority
  std::string path;       // raw, "/" separated, may be empty
  bool has_query = false;
  std::string query;  // after "?", raw
  bool has_fragment = false;
  std::string fragment;  // after "#", raw

  // The host without port and brackets ("::1" for "[::1]:80").
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The URL as text; see above for the escaping of the path.
  std::string String() const;
};

core::Result<URL> ParseURL(std::string_view text);

// base with each segment appended to its path as one escaped path segment, joined by single
// slashes ("https://d/api/" + {"v1", "sessions"} gives "https://d/api/v1/sessions"). Query and
// fragment are dropped.
URL JoinPath(const URL& base, std::initializer_list<std::string_view> segments);

// Escapes a text so that it reads as one path segment ("/" and "%" included).
std::string PathEscape(std::string_view segment);

// True for the name "localhost" in any letter case and for IP literals of the loopback networks
// (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6). host is a Hostname() (no brackets).
bool IsLoopbackHost(std::string_view host);

}  // namespace movra::http
