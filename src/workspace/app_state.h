// Rules of the page's session view that do not need the service: the sharing PC's addresses on
// the shared segment, control times, the creation-time order and the relay quality fallback.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/records.h"

namespace movra::workspace {

// The entries that are valid IPv4 addresses other than 0.0.0.0, in their order, each once.
std::vector<std::string> SharedSegmentIPv4(const std::vector<std::string>& addresses);

// A control time (Unix milliseconds); 0 is the zero time.
WallTime ControlTime(int64_t unix_ms);

// Oldest createdAt first (the zero time before every other); equal times keep no defined order.
void SortByCreation(std::vector<SessionInfo>& sessions);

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
