// Test helper: the next event of a Peers within a bounded wait.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "core/context.h"
#include "direct/peers.h"

namespace movra::direct::testing {

// The next event, or nothing when wait passes first.
inline std::optional<Event> NextEvent(const Peers& peers,
                                      std::chrono::steady_clock::duration wait) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), wait);
  auto got = peers.Events().Recv(ctx);
  cancel();
  if (!got || !got->has_value()) return std::nullopt;
  return std::move(**got);
}

}  // namespace movra::direct::testing
