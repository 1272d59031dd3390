// The page's record of one measured relay, as the relay diagnostics show it. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "workspace/records.h"

namespace movra::workspace {

struct RelayDiagnostic {
  std::string nodeId;
  std::string name;
  std::string region;
  std::string protocol;
  double rtt = 0;         // mean round trip, ms
  double jitter = 0;      // mean difference of consecutive round trips, ms
  double packetLoss = 0;  // 0 to 1
  bool reachable = false;
  uint32_t samples = 0;
  WallTime measuredAt;  // the zero time when the measurement carries none

  bool operator==(const RelayDiagnostic&) const = default;
};

}  // namespace movra::workspace
