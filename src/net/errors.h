// Errors from system calls, keeping the errno matchable.
//
// SysError is the typed payload (found with As<SysError>()) of every error that a failed socket
// call produces; its text reads "<op>: <strerror>", e.g. "read tcp 127.0.0.1:5->127.0.0.1:6:
// connection reset by peer".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::net {

struct SysError {
  int code = 0;  // errno
};

core::Error ErrnoError(std::string_view op, int code);

}  // namespace movra::net
