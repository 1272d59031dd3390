/*
 * Builds errors for failed system calls and tags them with payload types, so that callers match on
 * type instead of text.
 */
#include "net/errors.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace movra::net {

core::Error ErrnoError(std::string_view op, int code) {
  char buf[128];
  // Use the returned pointer, not buf: this form may return a fixed string and leave buf
  // unwritten.
  std::string text = strerror_r(code, buf, sizeof(buf));  // GNU form
  // Lower-case, as the system's error texts read ("connection refused").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return core::Error::Make(SysError{code}, fmt::format("{}: {}", op, text));
}

core::Error TemporaryError(std::string text, const core::Error& cause) {
  return core::Error::Make(Temporary{}, std::move(text), cause);
}

bool IsTemporary(const core::Error& e) { return e.As<Temporary>() != nullptr; }

bool OutOfResources(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace movra::net
