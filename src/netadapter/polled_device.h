// A device whose reads come from one routine that either waits for a frame or only looks: the
// blocking ReadFrame and the look-only TryReadFrame are the same read.
#pragma once

#include <optional>
#include <vector>

#include "endpoint/adapter.h"

namespace movra::netadapter {

class PolledDevice : public endpoint::Device {
 public:
  core::Result<std::vector<uint8_t>> ReadFrame() final {
    auto frame = Read(true);
    if (!frame) return core::Fail(frame.error());
    return std::move(**frame);
  }
  std::optional<std::vector<uint8_t>> TryReadFrame() final {
    auto frame = Read(false);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }

 protected:
  // One frame; without wait, nullopt when none is there yet. With wait, never nullopt.
  virtual core::Result<std::optional<std::vector<uint8_t>>> Read(bool wait) = 0;
};

}  // namespace movra::netadapter
