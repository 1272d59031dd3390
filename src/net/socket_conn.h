// A Conn over a connected stream socket (TCP, or a Unix-domain socket).
//
// The descriptor is made non-blocking; reads and writes wait in poll together with a wake
// eventfd, so deadlines set from another thread and Close reach a call that is already blocked.
// Close shuts the socket down at once; the descriptor is released when in-flight calls leave (and
// once every descriptor lent by Pollable is given back).
// For "tcp" sockets TCP_NODELAY is switched on and keep-alive probes are set to keep_alive.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

// Takes ownership of fd (also on failure). network is the Addr kind to report ("tcp", "unix").
core::Result<ConnPtr> AdoptStreamSocket(int fd, std::string network,
                                        std::chrono::milliseconds keep_alive = {});

}  // namespace movra::net
