// One call into the simulator: counts it, applies the script's faults, keeps the last-error text
// of the calling thread and writes the call's line to the inspection log when it ends.
//
// Standard library only: the i386 build compiles it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect_log.h"
#include "script.h"
#include "sim.h"

namespace movra::passthru_sim {

class Call {
 public:
  // Runs the faults' actions that come before the call (hang, abort, exit, delay, stdout,
  // spawn); those that never return log the call first.
  Call(std::string_view op, std::optional<uint32_t> ioctl = std::nullopt);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  JsonLine& Log() { return line_; }
  // The status a fault or a broken script imposes instead of the call, if any (already set as
  // the result: return it).
  std::optional<int32_t> Imposed();
  // Whether a fault of this kind applies; `number` gets its number.
  bool Has(FaultAction action, uint32_t* number = nullptr) const;
  // Records the result (and the last-error text for a failure) and returns the status.
  int32_t Return(int32_t status, std::string_view error = {});
  // The status recorded by Return.
  int32_t Recorded() const { return status_; }

 private:
  JsonLine line_;
  std::vector<const Fault*> faults_;
  std::optional<int32_t> imposed_;
  int32_t status_ = 0;
  bool returned_ = false;
};

// The calling thread's last-error text.
std::string LastErrorText();
void SetLastErrorText(std::string_view text);

// Runs the "load" faults; called once while the library loads.
void RunLoadFaults();

// Native message summaries for the log.
std::string MsgJson(const PASSTHRU_MSG& msg);
std::string MsgsJson(const PASSTHRU_MSG* msgs, uint32_t count);

}  // namespace movra::passthru_sim
