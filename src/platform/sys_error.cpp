/*
 * Builds errors that keep the errno as a number beside the readable text, and reads it back.
 */
#include "platform/sys_error.h"

#include <cstring>

#include <fmt/core.h>

#include "core/files.h"

namespace movra::platform {

core::Error PathSysError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Error::Make(core::PathError{std::string(op), path.string(), err},
                           fmt::format("{} {}: {}", op, path.string(), ErrnoText(err)));
}

// The payload's path stays empty, for calls that concern no file.
core::Error SysError(std::string_view op, int err) {
  return core::Error::Make(core::PathError{std::string(op), "", err},
                           fmt::format("{}: {}", op, ErrnoText(err)));
}

// Gives 0 without a PathError payload, so comparisons with EEXIST or ELOOP simply fail.
int ErrnoOf(const core::Error& err) {
  const auto* path_error = err.As<core::PathError>();
  return path_error ? path_error->errno_value : 0;
}

}  // namespace movra::platform
