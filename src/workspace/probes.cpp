// The relay prober: measures the relays the server lists (or asks for), reports the results on
// the Control stream and keeps them for the page's relay diagnostics.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

#include "core/select.h"
#include "core/timer.h"
#include "managedtransport/managedtransport.h"
#include "workspace/control_client.h"
#include "workspace/interface_addresses.h"
#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

constexpr int kProbeRounds = 10;
constexpr int kProbeWorkers = 6;

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
      bits += std::popcount(b);
    }
  }
  return bits;
}

WallTime FromUnixMillis(int64_t ms) {
  // Zero means no measurement time; converting it would show 1970 instead of unset.
  if (ms == 0) return {};
  return WallTime{core::SysTime(std::chrono::milliseconds(ms))};
}

}  // namespace

std::string JoinAddressTexts(std::vector<std::string> texts) {
  // Sorted so that the same addresses listed in another order give the same text and do not look
  // like a change to MaintainProbes.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out.push_back(',');
    out += t;
  }
  return out;
}

std::string InterfaceAddressText() {
  ifaddrs* list = nullptr;
  // A failed listing gives the same empty text as a host without addresses.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> texts;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = a->ifa_addr->sa_family;
    const void* addr = nullptr;
    if (family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) continue;
    texts.push_back(std::string(buf) + "/" + std::to_string(PrefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return JoinAddressTexts(std::move(texts));
}

// Runs until the connection ends, one pass at a time on the calling thread. A pass starts when the
// timer fires, when the interface addresses change or when probeWake_ delivers.
void WorkspaceService::MaintainProbes(const core::Context& conn,
                                      const std::shared_ptr<ControlStream>& stream) {
  const Timings& t = options_.timings;
  // Zero delay, so the first pass does not wait for an interval.
  core::Timer timer(std::chrono::milliseconds(0));
  core::Ticker addresses(t.address_interval);
  std::string seen;  // the address text last seen on this connection
  while (!conn.Err()) {
    bool pass = false;
    core::Select()
        .Timer(timer, [&] { pass = true; })
        .Ticker(addresses,
                [&] {
                  std::string now = InterfaceAddressText();
                  // The text starts out empty, so the first tick that finds an address also starts
                  // a pass.
                  if (now == seen) return;
                  seen = std::move(now);
                  pass = true;
                })
        .Recv(probeWake_, [&] { pass = true; })
        .Done(conn)
        .Run();
    if (conn.Err()) break;
    // An address tick without a change goes back to waiting and leaves the pending timer as it
    // was.
    if (!pass) continue;
    Probe(conn, stream);
    bool busy = false;
    {
      MuLock lock(*this);
      busy = ProbeBusyLocked();
    }
    // The interval counts from the end of the pass, whatever started it, and is chosen anew from
    // the state at that moment.
    timer.Reset(busy ? t.probe_busy : t.probe_idle);
  }
  timer.Stop();
  addresses.Stop();
}

// Reads shared state without locking, so the caller must hold the service lock.
bool WorkspaceService::ProbeBusyLocked() const {
  return HasLocalShareLocked() || login_.has_value() || !paths_.empty();
}

// One pass: take the requested relays or fetch the list, measure, report on the stream, then
// publish for the page. The lock is held only to swap shared state, never across the network
// calls. An early return leaves the previous diagnostics in place, and MaintainProbes tries again
// after its usual interval.
void WorkspaceService::Probe(const core::Context& conn,
                             const std::shared_ptr<ControlStream>& stream) {
  const Timings& t = options_.timings;
  std::vector<pb::RelayNode> candidates;
  {
    MuLock lock(*this);
    // Taking the list empties it, so a request is served once and the next pass falls back to the
    // server's full list.
    candidates = std::move(requestedNodes_);
    requestedNodes_.clear();
  }
  if (candidates.empty()) {
    auto call = Management(false);
    if (!call) return;
    auto [ctx, cancel] = core::WithTimeout(conn, t.relay_nodes_budget);
    pb::Empty req;
    pb::RelayNodes nodes;
    const auto st =
        call->rpc->Call(ctx, call->metadata, &ControlClient::Stub::GetRelayNodes, req, &nodes);
    cancel();
    if (!st) return;
    candidates.assign(nodes.nodes().begin(), nodes.nodes().end());
  }

  // Derived from the connection's context, so the measurement stops at the budget or at the
  // connection's end, whichever comes first.
  auto [ctx, cancel] = core::WithTimeout(conn, t.probe_budget);
  std::vector<pb::RelayNode> live;
  for (auto& n : candidates) {
    // Relays that are offline or draining are left out before any measuring.
    if (n.online() && !n.draining()) live.push_back(std::move(n));
  }
  const auto results = managedtransport::ProbeRelays(ctx, live, kProbeRounds, kProbeWorkers,
                                                     managedtransport::RelayTLSConfig());
  cancel();

  pb::DeviceCommand report;
  auto* quality = report.mutable_quality();
  std::vector<RelayDiagnostic> diagnostics;
  // Results are matched to relays by position, so live must keep its order and size after
  // ProbeRelays; the double bound covers lists of unequal length.
  for (size_t i = 0; i < results.size() && i < live.size(); ++i) {
    const auto& r = results[i];
    if (r.samples() == 0) continue;  // not measured
    *quality->add_results() = r;
    diagnostics.push_back(RelayDiagnostic{
        .nodeId = live[i].node_id(),
        .name = live[i].name(),
        .region = live[i].region(),
        .protocol = r.protocol(),
        .rtt = r.rtt(),
        .jitter = r.jitter(),
        .packetLoss = r.packet_loss(),
        .reachable = r.reachable(),
        .samples = r.samples(),
        .measuredAt = FromUnixMillis(r.measured_at()),
    });
  }
  // The report goes out even when nothing was measured, and the page's list then becomes empty. If
  // sending fails, the page keeps its old figures and gets no event.
  if (!Send(stream, report)) return;
  {
    MuLock lock(*this);
    // A pass of a connection that has ended meanwhile is not what the page should see.
    if (stream_ == stream) quality_ = std::move(diagnostics);
  }
  // Raised after the lock is released, so a listener can call GetRelayDiagnostics in response.
  Notify(kEventNetworkQuality);
}

// Returns a copy made under the lock, which a later pass cannot change.
std::vector<RelayDiagnostic> WorkspaceService::GetRelayDiagnostics() {
  MuLock lock(*this);
  return quality_;
}

std::vector<RelayDiagnostic> WorkspaceService::GetNetworkStatus() { return GetRelayDiagnostics(); }

}  // namespace movra::workspace
