/*
 * Drives one relay connection from the test's side and builds the handshakes, timings and TLS
 * setup that go with it. The reading methods all take messages off the same stream in order, so
 * whatever one of them passes over is gone for the next. They differ in strictness: some fail on
 * the first unexpected message, others read on until a match, an error or the deadline.
 */
#include "relay/peer_for_test.h"

#include <cstdlib>

#include <fmt/format.h>

#include "testca/testca.h"

namespace movra::relay::testing {

core::Result<protocol::Message> TestPeer::Next(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, before the loop. With a ping every 100 ms, a 300 ms timeout
  // restarted at each read would never run out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    stream_->SetReadDeadline(deadline);
    auto m = wire_.Read();
    if (!m) return m;
    if (m->Kind != protocol::kKindPing) return m;
  }
}

core::Result<protocol::Message> TestPeer::Expect(std::string_view kind, std::string_view code,
                                                 std::chrono::milliseconds timeout) {
  auto m = Next(timeout);
  if (!m) return core::Fail(fmt::format("want {} {}: {}", kind, code, m.error().Text()));
  // The first message other than a ping decides: a wrong kind fails at once instead of being
  // skipped, which lets tests check order. An empty code matches any code.
  if (m->Kind != kind || (!code.empty() && m->Code != code)) {
    return core::Fail(fmt::format("want {} {}, got {} {}", kind, code, m->Kind, m->Code));
  }
  return m;
}

core::Result<protocol::Message> TestPeer::Await(std::string_view kind, std::string_view code,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    stream_->SetReadDeadline(deadline);
    // Reads the wire directly, not through Next, so a ping can itself be awaited.
    auto m = wire_.Read();
    if (!m) return core::Fail(fmt::format("want {} {}: {}", kind, code, m.error().Text()));
    if (m->Kind == kind && (code.empty() || m->Code == code)) return m;
  }
}

bool TestPeer::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    stream_->SetReadDeadline(deadline);
    auto m = wire_.Read();
    // Messages still in flight are drained first. Any read error except a timeout counts as
    // closed, so a reset passes as well as an orderly end.
    if (!m) return !core::IsTimeout(m.error());
  }
}

bool TestPeer::QuietFor(std::chrono::milliseconds quiet) {
  auto m = Next(quiet);
  // Pings do not break the quiet, but a closed connection does: its error is not a timeout.
  return !m && core::IsTimeout(m.error());
}

protocol::Message Kind(std::string_view kind) {
  protocol::Message m;
  m.Kind = kind;
  return m;
}

protocol::Message Create(std::string_view session_type) {
  protocol::Message m = Kind(protocol::kKindCreate);
  m.SessionType = session_type;
  if (session_type == protocol::kSessionTypeJ2534) m.J2534HostOwned = true;
  return m;
}

protocol::Message Join(std::string_view session_id, std::string_view session_type) {
  protocol::Message m = Kind(protocol::kKindJoin);
  m.SessionID = session_id;
  m.SessionType = session_type;
  return m;
}

namespace {

protocol::Message Resume(std::string_view kind, std::string_view session_id, std::string_view token,
                         std::string_view session_type) {
  protocol::Message m = Kind(kind);
  m.SessionID = session_id;
  m.ResumeToken = token;
  m.SessionType = session_type;
  return m;
}

}  // namespace

protocol::Message ResumeA(std::string_view session_id, std::string_view token,
                          std::string_view session_type) {
  protocol::Message m = Resume(protocol::kKindResumeA, session_id, token, session_type);
  m.J2534HostOwned = session_type == protocol::kSessionTypeJ2534;
  return m;
}

protocol::Message ResumeB(std::string_view session_id, std::string_view token,
                          std::string_view session_type) {
  return Resume(protocol::kKindResumeB, session_id, token, session_type);
}

Timings FastTimings() {
  // Fields not set below keep their defaults.
  Timings t;
  t.first_message = 1000ms;
  t.inactive_limit = 1200ms;
  t.idle_limit = 1000ms;
  t.write = 300ms;
  t.terminal_write = 300ms;
  t.ping = 100ms;
  t.traffic_report = 100ms;
  return t;
}

j2534::RegistryProfilePtr ValidProfile() {
  auto p = std::make_shared<j2534::RegistryProfile>();
  p->Name = "Bench Interface";
  p->Vendor = "Bench Tools";
  p->RegistryKey = "BenchTools";
  p->Values = {{"CAN", 1}, {"ISO15765", 1}};
  return p;
}

const TLSSetup& TestTLS() {
  // Built once, on first use, and never deleted, so the returned reference stays valid until the
  // process exits.
  static const TLSSetup* setup = [] {
    auto ca = testca::CA::Create();
    if (!ca) std::abort();
    testca::LeafOptions leaf;
    leaf.common_name = "relay";
    leaf.ip_addresses = {"127.0.0.1"};
    auto issued = ca->Issue(leaf);
    if (!issued) std::abort();
    auto cert = net::TLSCertificate::FromPEM(issued->chain_pem, issued->key_pem);
    if (!cert) std::abort();
    auto* s = new TLSSetup;
    s->ca_pem = ca->CertPEM();
    s->server.certificates = {*cert};
    s->server.timings.close_notify_timeout = 200ms;
    s->client.use_system_roots = false;
    s->client.root_pems = {s->ca_pem};
    // Must match the leaf's IP address above, or the client's verification of the relay fails.
    s->client.server_name = "127.0.0.1";
    s->client.timings.close_notify_timeout = 200ms;
    return s;
  }();
  return *setup;
}

}  // namespace movra::relay::testing
