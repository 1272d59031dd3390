// Relay addresses and the two ways of reaching a relay.
//
// A relay is named by an address string in one of two forms:
//   TLS form    "host:port"          TLS over TCP (the only form a managed session may use)
//   plain form  "tcp://host:port"    plain TCP, for unmanaged use such as tests without
//   certificates
// The host and port split by the usual host-and-port rules ("[v6]:port" for IPv6 literals, no
// colon in an unbracketed host). The host is not empty and holds none of space, "/", "\", tab,
// carriage return, line feed, "@", "?", "#"; nothing else about it is checked here (no lookup, no
// length limit). The port is decimal digits with a value from 1 to 65535. The plain prefix is
// exactly the six lower-case characters "tcp://" and only one is removed.
//
// Dialling never validates the address (callers run ValidAddress first), but a host holding NUL
// or another control byte is refused by the dial itself before any lookup or socket. Connection,
// resolution and handshake errors and the end of the context come back unchanged.
//
// All functions are stateless and may be called from any thread at the same time.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/tls_config.h"

namespace movra::relaytransport {

inline constexpr std::string_view kPlainPrefix = "tcp://";

// "managed relay requires TLS": Dial with a plain-form address while the managed flag is set.
inline constexpr std::string_view kErrManagedRequiresTLS = "managed relay requires TLS";
const core::Error& ErrManagedRequiresTLS();

// True for the TLS form or the plain form.
bool ValidAddress(std::string_view address);
// True for the TLS form only; a plain-form address is invalid here.
bool ValidTLSAddress(std::string_view address);

// Dials a relay. A plain-form address gets a plain TCP connection, unless managed is set: then it
// fails with ErrManagedRequiresTLS() before any network activity. Any other address is dialled
// with DialTLS; when managed is set and config skips certificate verification, a copy with
// verification switched on is used instead (config itself is never changed). config may be null.
// managed is true when the caller works under a session directory.
core::Result<net::ConnPtr> Dial(const core::Context& ctx, std::string_view address,
                                const net::TLSConfig* config, bool managed,
                                const net::Dialer& dialer = {});

// TCP to a TLS-form address, then the TLS client handshake, both bound to ctx. config is used as
// given (its minimum version included); when null, a default configuration is used: TLS 1.2 at
// least, the system's roots, and the server name taken from the address's host. The returned
// connection has completed its handshake; the caller owns it and closes it with Close.
core::Result<std::shared_ptr<net::TLSConn>> DialTLS(const core::Context& ctx,
                                                    std::string_view address,
                                                    const net::TLSConfig* config,
                                                    const net::Dialer& dialer = {});

// Closes a connection that Dial or DialTLS returned. A TLS connection is closed by closing the TCP
// connection beneath it, so no close_notify alert is written; any other connection is closed
// itself. Returns the close error.
core::Status Close(const net::ConnPtr& conn);

}  // namespace movra::relaytransport
