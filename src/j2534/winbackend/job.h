// Kill-on-close tracking of a host process.
//
// A host process is started as the leader of a process group of its own (platform::Process);
// the group is its "job": every process it starts stays in it unless it leaves on purpose.
// TrackHost takes hold of the process through a pidfd and returns the job's closer, which kills
// the whole group (SIGKILL) the first time it is called and does nothing afterwards. That the
// host also ends with the program, however the program ends, is the host's side: it is started
// watching its parent (platform::SpawnOptions::watch_parent) and calls
// platform::DieWithParent.
//
// The closer must run before the process is reaped (platform::Process::Close does that last):
// while the leader is unreaped its group number cannot name anyone else. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace movra::winbackend {

inline constexpr std::string_view kErrInvalidHostPIDFormat = "无效的 J2534 Host 进程 ID (%d)";
inline constexpr std::string_view kErrOpenHostProcessFormat = "打开 J2534 Host 进程: %w";
inline constexpr std::string_view kErrAssignHostProcessFormat = "关联 J2534 Host 进程: %w";

using JobCloser = std::function<void()>;

// The ID must be from 1 to 4,294,967,295 (kErrInvalidHostPIDFormat, nothing opened); a process
// that cannot be opened fails with kErrOpenHostProcessFormat, one that leads no process group of
// its own with kErrAssignHostProcessFormat.
core::Result<JobCloser> TrackHost(int64_t pid);

}  // namespace movra::winbackend
