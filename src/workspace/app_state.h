// Rules of the page's session view that do not need the service: the sharing PC's addresses on
// the shared segment, control times, the creation-time order, a data path's values and the relay
// quality fallback.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "workspace/records.h"

namespace movra::workspace {

// The entries that are valid IPv4 addresses other than 0.0.0.0, in their order, each once.
std::vector<std::string> SharedSegmentIPv4(const std::vector<std::string>& addresses);

// A control time (Unix milliseconds); 0 is the zero time.
WallTime ControlTime(int64_t unix_ms);

// Oldest createdAt first (the zero time before every other); equal times keep no defined order.
void SortByCreation(std::vector<SessionInfo>& sessions);

// What the page view reads of a session's data path.
struct PathView {
  uint64_t epoch = 0;                       // the relay epoch the path runs at
  std::string relayNodeName;                // the relay node the path uses
  std::optional<RouteConflictInfo> routeConflict;  // the conflict the path recorded, if any
  bool ethernetReady = false;               // the Ethernet channel is ready
  bool j2534Ready = false;                  // the J2534 channel is ready
  uint64_t uploadSpeed = 0;                 // bytes per second
  uint64_t downloadSpeed = 0;
  double rtt = 0;  // milliseconds
  // The direct link's loss measurement and its round trip, when the path has one.
  std::optional<double> directLoss;
  double directRtt = 0;
};

// The path's part of the view of a session at relay_epoch: the relay name (when the session's is
// blank) and the route conflict (for the reason "RouteConflict") only from a path of the same
// epoch; readiness, rates and the round trip from any path; a direct link's measurement replaces
// the round trip and sets the loss.
void ApplyPathView(SessionInfo& view, uint64_t relay_epoch, const PathView& path);

// True for "relay" in any letter case.
bool RelayTransport(std::string_view transport);

// The relay quality of a relay session: the first diagnostic (any type with nodeId, rtt and
// packetLoss) of the session's relay node sets packetLoss, and rtt too while it is exactly 0 (a
// path that measured something keeps its own round trip).
template <class Diagnostic>
void ApplyRelayQuality(SessionInfo& view, std::string_view relay_node_id,
                       const std::vector<Diagnostic>& quality) {
  if (!RelayTransport(view.transport)) return;
  for (const auto& d : quality) {
    if (d.nodeId != relay_node_id) continue;
    view.packetLoss = d.packetLoss;
    if (view.rtt == 0) view.rtt = d.rtt;
    return;
  }
}

}  // namespace movra::workspace
