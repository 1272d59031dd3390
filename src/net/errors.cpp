#include "net/errors.h"

#include <fmt/core.h>

#include <cstring>

namespace movra::net {

core::Error ErrnoError(std::string_view op, int code) {
  char buf[128];
  std::string text = strerror_r(code, buf, sizeof(buf));  // GNU form
  // Lower-case, as the system's error texts read ("connection refused").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return core::Error::Make(SysError{code}, fmt::format("{}: {}", op, text));
}

}  // namespace movra::net
