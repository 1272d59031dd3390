// Errors of system calls, as the platform layers (and the packages on top of them) report them.
//
// Texts read like the rest of the system's English errors: "open /run/movra/x.lock: permission
// denied" with a core::PathError payload (so core::IsNotExist works), or "pidfd_open: no such
// process" for calls without a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace movra::platform {

using core::ErrnoText;
// "<op> <path>: <errno text>", with a core::PathError payload.
core::Error PathSysError(std::string_view op, const std::filesystem::path& path, int err);
// "<op>: <errno text>", with a core::PathError payload whose path is empty.
core::Error SysError(std::string_view op, int err);
// The errno of an error made above (0 when it carries none).
int ErrnoOf(const core::Error& err);

}  // namespace movra::platform
