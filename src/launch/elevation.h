// The pieces of elevation that the desktop's relaunch, the registry-sync helper and the update
// helper share: the running executable, the environment a program started across a change of
// user may keep, and the pkexec command line.
//
// pkexec runs only the program named on its command line, by its path; the program must be the
// installed, root-owned one (pkexec's own rules), never a file another user can write. pkexec
// stays the parent of what it runs: 126 is the dismissed dialog, 127 a failed authorisation,
// anything else the program's own exit status.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace movra::launch {

inline constexpr std::string_view kErrNoExecutable = "无法找到当前的 Movra 程序。";

// pkexec's own exit codes: the user dismissed the dialog, or authorisation failed.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecFailed = 127;

// The running executable's path (/proc/self/exe), or kErrNoExecutable.
core::Result<std::filesystem::path> ExecutablePath();

// Whether a variable of that name is handed to a program started for the user by root: display,
// session bus, runtime folder, home and the user's base folders, language and the program's own
// settings; never loader (LD_*), GTK or GIO module variables.
bool EnvironmentNameAllowed(std::string_view name);
// The allow-listed entries of `environ` ("NAME=value"), in order.
std::vector<std::string> AllowedEnvironment(std::span<const std::string> environ);

// "<pkexec> <program> <args...>" with an empty environment (pkexec builds the program's own),
// standard input from /dev/null; the caller sets the other streams.
platform::SpawnOptions PkexecOptions(const std::filesystem::path& pkexec,
                                     const std::filesystem::path& program,
                                     std::span<const std::string> args);

}  // namespace movra::launch
