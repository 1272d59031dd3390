// Starting the workspace with the user's session: an XDG autostart entry
// <autostart folder>/MovraWorkspace.desktop whose Exec= line runs the program.
//
// The folder is $XDG_CONFIG_HOME/autostart (when that is an absolute path) or
// ~/.config/autostart; tests pass their own. Stateless; any thread (two writers of the same entry
// each replace it whole).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::workspace {

inline constexpr std::string_view kAutoStartName = "MovraWorkspace";
inline constexpr std::string_view kInvalidExecutablePath = "InvalidExecutablePath";

// The Exec= value that runs executable with no arguments, by the Desktop Entry rules: the path in
// double quotes when it holds a reserved character (with ", `, $ and \ escaped inside them), then
// the string value's escapes (\\, \t, \n, \r: the entry is one line) and every % doubled (it
// would start a field code). A relative path, or one holding any other control character, fails
// with "InvalidExecutablePath".
core::Result<std::string> DesktopExecValue(std::string_view executable);

// The entry's whole text for an Exec= value.
std::string AutoStartEntry(std::string_view exec_value);

// The user's autostart folder; getenv reads the environment.
core::Result<std::string> DefaultAutoStartDir(
    const std::function<std::string(const char*)>& getenv);

// Enabling writes the entry (replacing one that is there); disabling removes it, and an entry that
// is not there counts as success.
core::Status SetWorkspaceAutoStart(const std::string& dir, std::string_view executable,
                                   bool enabled);

}  // namespace movra::workspace
