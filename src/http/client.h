// HTTP client: one request, one response, for the program's JSON services (session directory,
// rendezvous).
//
// Client is the seam: code that speaks HTTP takes a std::shared_ptr<Client>, and tests hand in a
// fake. NewClient gives the real one, on libcurl, which promises:
//  - redirects are never followed: a 3xx answer is the response;
//  - the proxy comes from the environment (http_proxy, https_proxy, all_proxy, no_proxy), except
//    that loopback hosts are always reached directly;
//  - HTTP/2 over TLS when the server offers it in ALPN, HTTP/1.1 otherwise;
//  - at most request.max_body_bytes of the response body are read; a longer body is cut there,
//    marked body_truncated, and the rest is never read;
//  - the whole exchange is bounded by options.timeout (when set) and by the context: its end
//    interrupts a request at once, and the error matches the context's error;
//  - TLS follows options.tls: roots (system and PEM texts), verification on or off, minimum and
//    maximum versions, a client certificate. Settings that libcurl cannot honour (verification
//    callbacks; a server name other than the URL's host) are refused, never silently dropped.
//
// Errors: "<METHOD> \"<url>\": <reason>" (user information in the URL is left out). A time-out
// of options.timeout matches core::ErrTimeout(); the end of the context matches its Err(); a
// failed certificate check matches net::ErrCertificateVerification(); header names or values
// holding CR, LF or NUL, and URLs other than absolute http or https ones, are refused before
// anything is sent. Header values (bearer tokens) never appear in an error.
//
// Each Do uses its own connection, closed when it returns: no connection outlives a request.
//
// Thread safety: a Client may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/tls_config.h"

namespace movra::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of the header called name (ASCII letter case ignored), or nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// Equal but for ASCII letter case, the way header names (and our JSON keys) compare.
bool EqualFold(std::string_view a, std::string_view b);

inline constexpr size_t kDefaultMaxBodyBytes = size_t{1} << 20;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  // Sent as the request body (with its length). None: no body.
  std::optional<std::string> body;
  // The most of the response body that is read.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, the body goes to this function piece by piece instead of into Response::body
  // (still at most max_body_bytes; body_truncated as above), with the response's status and
  // headers as far as received. An error it returns ends the transfer, and Do returns that very
  // error, unwrapped.
  std::function<core::Status(const Response& head, std::string_view piece)> body_writer;
};

struct Response {
  int status = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2", ...
  Headers headers;       // of the final response, in the order received
  std::string body;      // at most the request's max_body_bytes
  bool body_truncated = false;
};

// The libcurl result code of a failed transfer (Error::As<CurlError>()).
struct CurlError {
  int code = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends request and returns the response, whatever its status.
  virtual core::Result<Response> Do(const core::Context& ctx, const Request& request) = 0;
};

struct ClientOptions {
  // Bounds each request as a whole: connecting, sending, the response and its body. Zero: only
  // the context bounds it.
  std::chrono::milliseconds timeout{0};
  // TLS settings for https URLs; null: the defaults of net::TLSConfig.
  std::shared_ptr<const net::TLSConfig> tls;
};

// The libcurl client. Fails when options.tls cannot be honoured (see above).
core::Result<std::shared_ptr<Client>> NewClient(ClientOptions options = {});

}  // namespace movra::http
