// Internal: a bound socket for a listening address, shared by TCP listeners and UDP sockets.
//
// address: "ip:port", "[v6]:port", "host:port" (resolved by the system; the first IPv4 address
// wins, else the first) or ":port" (every address of both families, or of IPv4 where the
// host has no IPv6). Hosts with control bytes are refused first.
#pragma once

#include <string_view>

#include "core/error.h"
#include "net/sockaddr.h"

namespace movra::net::detail {

struct BoundSocket {
  int fd = -1;  // non-blocking, close-on-exec; the caller owns it
  SockAddr local;
};

// type: SOCK_STREAM (gets SO_REUSEADDR) or SOCK_DGRAM. Errors are bare; callers add context.
core::Result<BoundSocket> BindSocket(std::string_view address, int type);

}  // namespace movra::net::detail
