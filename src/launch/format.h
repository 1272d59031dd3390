// The system's message templates with "%w" or "%v" in them, filled with an error's text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::launch {

// The format with its first "%w" or "%v" replaced by the cause's text; the cause stays
// matchable.
inline core::Error Wrapf(std::string_view format, const core::Error& cause) {
  std::string text(format);
  size_t at = text.find("%w");
  if (at == std::string::npos) at = text.find("%v");
  if (at != std::string::npos) text.replace(at, 2, cause.Text());
  return core::Error::WithCause(std::move(text), cause);
}

}  // namespace movra::launch
