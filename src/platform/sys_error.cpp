#include "platform/sys_error.h"

#include <cstring>

#include <fmt/core.h>

#include "core/files.h"

namespace movra::platform {

std::string ErrnoText(int err) {
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

core::Error PathSysError(std::string_view op, const std::filesystem::path& path, int err) {
  return core::Error::Make(core::PathError{std::string(op), path.string(), err},
                           fmt::format("{} {}: {}", op, path.string(), ErrnoText(err)));
}

core::Error SysError(std::string_view op, int err) {
  return core::Error::Make(core::PathError{std::string(op), "", err},
                           fmt::format("{}: {}", op, ErrnoText(err)));
}

int ErrnoOf(const core::Error& err) {
  const auto* path_error = err.As<core::PathError>();
  return path_error ? path_error->errno_value : 0;
}

}  // namespace movra::platform
