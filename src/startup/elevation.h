// Elevation of the desktop program.
//
// "Elevated" means the effective capability set holds CAP_NET_ADMIN and CAP_NET_RAW (root
// passes). A desktop started without them relaunches itself through pkexec: the root copy
// (kElevatedRelaunchWord) drops straight back to the invoking user (PKEXEC_UID), keeping only the
// two capabilities, as permitted, effective and ambient ones, and executes the program again
// with the original arguments and an environment restored from an allow-list: display, session
// bus, runtime folder, home, language and the program's own settings; never loader (LD_*), GTK
// or GIO module variables. The desktop then clears its ambient set (ClearAmbientCapabilities), so
// that the processes it starts inherit no capabilities.
//
// pkexec stays the parent of what it runs, so the launcher waits for it: pkexec's 126 is the
// dismissed dialog, 127 a failed authorisation, anything else is the elevated program's own
// exit status.
//
// Thread safety: EnsureDesktopAdministrator and LaunchElevatedDesktop may run on any thread;
// RunElevatedRelaunch and ClearAmbientCapabilities only before other threads exist.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "launch/elevation.h"

namespace movra::startup {

using launch::kErrNoExecutable;
inline constexpr std::string_view kErrLaunchElevatedFormat = "无法以管理员身份启动 Movra（%w）。";

// Matched with Is(): the user dismissed the authorisation dialog.
const core::Error& ErrElevationDismissed();

struct ElevationEnv {
  // Whether the process is elevated; empty: always, since the desktop holds no capability and
  // the network helper does what needs one (the relaunch stays for callers that ask for it).
  std::function<core::Result<bool>()> elevated;
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // The program to relaunch; empty: the running executable.
  std::filesystem::path executable;
  // The caller's environment ("NAME=value"); empty: the process's.
  std::vector<std::string> environ;
  // Set by the root side of a relaunch for the program it executes: a relaunched desktop that
  // is still not elevated fails instead of asking again. Empty: the process environment.
  std::optional<bool> relaunched;
};

// The marker of a relaunched desktop (removed from the environment by Run).
inline constexpr const char* kRelaunchedEnv = "MOVRA_ELEVATED_RELAUNCH";

// Shared with the updater's helper (launch/elevation.h).
using launch::AllowedEnvironment;
using launch::EnvironmentNameAllowed;
using launch::ExecutablePath;

// Relaunches the desktop through pkexec with `args` and waits for it. Returns the elevated
// program's exit status; ErrElevationDismissed, or kErrLaunchElevatedFormat wrapping the failure.
core::Result<int> LaunchElevatedDesktop(std::span<const std::string> args, const ElevationEnv& env);

struct Continuation {
  bool proceed = true;  // the caller goes on with the desktop start-up
  int exit_code = 0;    // otherwise: the status the process ends with
  std::string failure;  // a failed relaunch's text for the user ("" for none)
};

// Elevated: proceed. Otherwise relaunch: dismissed ends with 0, a failed relaunch logs its
// error and ends with 1, a relaunch that ran ends with the elevated program's status.
Continuation EnsureDesktopAdministrator(std::span<const std::string> args,
                                        const ElevationEnv& env = {});

// The root side of the relaunch (the arguments after kElevatedRelaunchWord: the encoded
// environment, then the desktop's arguments). Only returns on failure.
core::Status RunElevatedRelaunch(std::span<const std::string> args);

// Clears the ambient capability set (effective and permitted stay).
void ClearAmbientCapabilities();

}  // namespace movra::startup
