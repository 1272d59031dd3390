// Where a rendezvous lives: its HTTPS base URL and its UDP address, from a punch address.
//
// The punch address is an https URL ("https://" is assumed when it has no "://") with a host,
// an optional port, no user information, a path that is empty or "/", no query and no fragment.
// The UDP port is the same number as the HTTPS port: the URL's port (1 to 65535) or 443. The
// host is resolved under the context (an IP literal is taken as it is); IPv4-mapped addresses
// count as IPv4, unspecified and multicast addresses are skipped, the first IPv4 address wins,
// else the first IPv6 one.
//
// Thread safety: ResolveRendezvous may be called from any thread (the resolver must allow it).
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/url.h"
#include "net/resolver.h"
#include "net/sockaddr.h"

namespace movra::punch {

struct Rendezvous {
  http::URL base;     // scheme, host and port only; request paths are appended as text
  net::SockAddr udp;  // the chosen address with the UDP port
};

// Errors: ErrInvalidRendezvousAddress(), ErrInvalidRendezvousPort(), "resolve UDP rendezvous: %w",
// ErrNoUsableRendezvousAddress().
core::Result<Rendezvous> ResolveRendezvous(const core::Context& ctx, net::Resolver& resolver,
                                           std::string_view punch_address);

// True for the unspecified and the multicast addresses of either family.
bool IsUnspecifiedOrMulticast(const net::SockAddr& addr);

}  // namespace movra::punch
