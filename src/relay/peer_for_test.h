// Test helpers: a client end of a relay link, and a TLS setting made by a throw-away CA.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "net/tls_config.h"
#include "protocol/protocol.h"
#include "relay/server.h"

namespace movra::relay::testing {

using namespace std::chrono_literals;

// One client connection to a relay: the test side of a link. Not thread-safe except Close.
class TestPeer {
 public:
  explicit TestPeer(net::ConnPtr stream) : stream_(stream), wire_(std::move(stream)) {}

  core::Status Send(const protocol::Message& message) { return wire_.Write(message); }
  // The next message that is not a "ping" within timeout.
  core::Result<protocol::Message> Next(std::chrono::milliseconds timeout = 2000ms);
  // Next, which must be of kind (and carry code, when given); a failure names what came instead.
  core::Result<protocol::Message> Expect(std::string_view kind, std::string_view code = {},
                                         std::chrono::milliseconds timeout = 2000ms);
  // Skips messages until one of kind (and code, when given) arrives within timeout.
  core::Result<protocol::Message> Await(std::string_view kind, std::string_view code = {},
                                        std::chrono::milliseconds timeout = 2000ms);
  // True when the relay closes the link within timeout, skipping anything it still sends.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  // True when nothing but pings arrives for quiet (the link stays open).
  bool QuietFor(std::chrono::milliseconds quiet);
  void Close() { (void)stream_->Close(); }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
  protocol::Conn wire_;
};

// Message builders.
protocol::Message Kind(std::string_view kind);
protocol::Message Create(std::string_view session_type = {});
protocol::Message Join(std::string_view session_id, std::string_view session_type = {});
protocol::Message ResumeA(std::string_view session_id, std::string_view token,
                          std::string_view session_type = {});
protocol::Message ResumeB(std::string_view session_id, std::string_view token,
                          std::string_view session_type = {});
// Relay timings for tests: the relay's own scaled down to a few hundred milliseconds.
Timings FastTimings();

// A profile that passes Validate.
j2534::RegistryProfilePtr ValidProfile();

// Server and client TLS settings for 127.0.0.1, made once per process.
struct TLSSetup {
  net::TLSConfig server;
  net::TLSConfig client;  // trusts only the test CA, server name 127.0.0.1
  std::string ca_pem;
};
const TLSSetup& TestTLS();

}  // namespace movra::relay::testing
