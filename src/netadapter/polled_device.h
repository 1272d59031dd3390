// A device whose reads come from one routine that either waits for a frame or only looks: the
// blocking ReadFrame and the look-only TryReadFrame are the same read.
#pragma once

#include <optional>
#include <vector>

#include "endpoint/adapter.h"

namespace movra::netadapter {

// Whether a read looks at the device before it waits. Once a look found it empty, the next look
// is the wait itself (the device's descriptor wakes it when frames come), so a burst costs one
// wake-up and no look that finds nothing. A read that does not wait trusts an empty look once:
// asked again, it looks, so that a caller that only ever looks still sees new frames.
// Used by the reader alone.
class LookGate {
 public:
  bool ShouldLook(bool wait) {
    if (!empty_) return true;
    return !wait && skipped_++ > 0;
  }
  // After a look: whether it left the device empty.
  void Looked(bool empty) {
    empty_ = empty;
    skipped_ = 0;
  }
  // After a wait returned: there may be frames.
  void Woken() { Looked(false); }

 private:
  bool empty_ = false;
  int skipped_ = 0;
};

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
