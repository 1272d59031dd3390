// Host and port text: splitting, joining and checking "host:port" addresses.
//
// Addresses are "host:port" or "[v6-literal]:port". Host names that reach a resolver, a TLS
// server-name indication or a certificate name check are first passed through ValidateHost,
// which refuses NUL and every other control byte, so an embedded terminator can never make
// OpenSSL or the C library see a different name than the one checked. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace movra::net {

// "invalid host name": a host holding NUL or another control byte.
const core::Error& ErrInvalidHost();

// Splits "host:port" / "[host]:port". The host keeps no brackets; it may be empty (":80").
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The inverse; brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// A decimal port 0..65535.
core::Result<uint16_t> ParsePort(std::string_view port);

// Refuses NUL and other control bytes (0x00-0x1f, 0x7f); the error wraps ErrInvalidHost().
core::Status ValidateHost(std::string_view host);

// True for an IPv4 or IPv6 address literal (an IPv6 zone such as "fe80::1%eth0" included).
bool IsIPLiteral(std::string_view host);

}  // namespace movra::net
