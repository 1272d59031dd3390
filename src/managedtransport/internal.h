// Internal to managedtransport (and its tests): the steps of Dial and ProbeRelays.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managedtransport/managedtransport.h"
#include "net/tls.h"

namespace movra::managedtransport::internal {

// Binds conn's blocking reads and writes to ctx until the returned function is called: ctx's
// deadline becomes conn's deadline, and the end of ctx sets conn's deadline to now. The returned
// function takes that back (waiting for a hook already running) and clears conn's deadline.
std::function<void()> limitConn(const core::Context& ctx, const net::ConnPtr& conn);

// TLS to endpoint with tls, then the admission exchange with token signed by private_key; the
// admitted TLS connection comes back open with no deadline. On failure the TCP connection
// beneath is closed directly.
core::Result<std::shared_ptr<net::TLSConn>> dialRelay(const core::Context& ctx,
                                                      std::string_view endpoint,
                                                      std::string_view token,
                                                      std::span<const uint8_t> private_key,
                                                      std::shared_ptr<const net::TLSConfig> tls,
                                                      const Options& options);

// What securePath binds the stream to.
struct Scope {
  std::string session_id;
  uint64_t relay_epoch = 0;
  std::string resource;
};

// The device TLS layer's settings for role ("a": server, "b": client), pinned to peer_key.
core::Result<net::TLSConfig> deviceTLSConfig(std::string_view role,
                                             std::span<const uint8_t> peer_key,
                                             const deviceidentity::TLSCertificate& certificate);

// The device TLS layer on raw and the scope exchange. On failure raw is left to the caller.
core::Result<std::shared_ptr<net::TLSConn>> securePath(
    const core::Context& ctx, net::ConnPtr raw, std::span<const uint8_t> peer_key,
    std::string_view role, const deviceidentity::TLSCertificate& certificate, const Scope& scope,
    const Options& options);

// One probe exchange with the relay at address: true when it answered the probe byte.
using SampleFunc = std::function<bool(const core::Context& ctx, const std::string& address)>;
bool sampleProbe(const core::Context& ctx, const std::string& address,
                 const std::shared_ptr<const net::TLSConfig>& tls, const Options& options);

using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

// ProbeRelays with the sampling function and the clock that times samples as seams.
std::vector<controlpb::NetworkQuality> probeRelays(const core::Context& ctx,
                                                   std::span<const controlpb::RelayNode> nodes,
                                                   int rounds, int workers,
                                                   const SampleFunc& sample, const Timings& timings,
                                                   const NowFunc& now = {});

}  // namespace movra::managedtransport::internal
