// The timings of a hole punch; the defaults are the protocol's values, tests pass shorter ones.
#pragma once

#include <chrono>

namespace movra::punch {

struct Timings {
  // The registration and status loop: registration datagram (until a candidate is known) and
  // status request, once per tick.
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(200);
  // How often the probe task sends its probe to the candidate.
  std::chrono::steady_clock::duration probe_interval = std::chrono::milliseconds(120);
  // A probe arriving sooner than this after the last echo is not answered.
  std::chrono::steady_clock::duration echo_gap = std::chrono::milliseconds(60);
};

}  // namespace movra::punch
