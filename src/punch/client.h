// The client side of UDP hole punching through a rendezvous beside a relay.
//
// Dial registers with the rendezvous over HTTPS (POST <base>/v1/punch/register), then, from a
// fresh UDP socket, sends the registration datagram to the rendezvous's UDP port (the same
// number as its HTTPS port) and asks for the pair's status (POST <base>/v1/punch/status) once
// per poll interval. Once the rendezvous names the peer, that peer is the candidate for the rest
// of the attempt and a ProbeTask exchanges signed probes with it; registration datagrams stop.
// When the peer has echoed this side's nonce, status requests carry "verified" (the first one at
// once). The punch succeeds when a status answer, after verification, says "ready" and names the
// candidate.
//
// Nothing is retried: any failure ends the attempt (the socket is closed), and the caller
// decides whether to start another. On success the socket is handed over in the Link with no
// task reading it and no read deadline left on it.
//
// Errors (sentinels and contexts in punch/errors.h):
//   role not "a"/"b", or no session ID, session type or punch key   "invalid UDP rendezvous access"
//   punch address not an https URL of the allowed form             "invalid HTTPS rendezvous
//   address" bad port in the punch address                                  "invalid UDP rendezvous
//   port" name resolution failed                                         "resolve UDP rendezvous:
//   %w" no usable rendezvous address                                   "UDP rendezvous has no
//   usable address" registration request failed (non-200: "HTTP %d")               "register UDP
//   rendezvous: %w" nonce or status not a token                                    "invalid UDP
//   rendezvous registration" the registration datagram could not be sent "register UDP socket: %w"
//   status request failed (non-200: "HTTP %d")                     "check UDP rendezvous: %w"
//   bad candidate (key, port, address, family)                     "invalid UDP peer candidate"
//   socket, probe send or read failure; the end of ctx             that error, unchanged
//
// Thread safety: Dial may run on any number of threads at once; each call owns its socket and
// its probe task (one thread) until it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/client.h"
#include "net/resolver.h"
#include "net/sockaddr.h"
#include "net/udp.h"
#include "punch/errors.h"
#include "punch/timings.h"
#include "sessiondir/client.h"

namespace movra::punch {

// The most of an answer's body that is read.
inline constexpr size_t kMaxAnswerBytes = 8192;

inline constexpr std::string_view kRegisterPath = "/v1/punch/register";
inline constexpr std::string_view kStatusPath = "/v1/punch/status";

// A punched path: the socket that registered and probed, and the peer it reaches.
struct Link {
  std::shared_ptr<net::UDPConn> Conn;
  // The peer's public address as the rendezvous reported it.
  net::SockAddr Peer;
  // The peer's certificate (DER) from the rendezvous's last status answer.
  std::vector<uint8_t> certificate;

  // Closes the socket.
  core::Status Close() const;
};

struct DialOptions {
  // Name resolution of the rendezvous host; null: the system's resolver.
  std::shared_ptr<net::Resolver> resolver;
  Timings timings;
  // Tests only: sees the punch socket as soon as it is opened (to install an impairment).
  std::function<void(const std::shared_ptr<net::UDPConn>&)> on_socket;
};

// ctx bounds the whole punch. https: the client for the rendezvous requests (it never follows
// redirects). Of access only SessionID, SessionType, PunchKey and Relay.PunchAddress are used.
// certificate and proof travel in the registration request when not empty.
core::Result<Link> Dial(const core::Context& ctx, const std::shared_ptr<http::Client>& https,
                        std::string_view role, std::string_view attempt_id,
                        const sessiondir::Access& access, std::span<const uint8_t> certificate,
                        std::span<const uint8_t> proof, const DialOptions& options = {});

}  // namespace movra::punch
