// Errors from system calls, keeping the errno matchable.
//
// SysError is the typed payload (found with As<SysError>()) of every error that a failed socket
// call produces; its text reads "<op>: <strerror>", e.g. "read tcp 127.0.0.1:5->127.0.0.1:6:
// connection reset by peer".
//
// Temporary is the payload of an error after which the same operation may simply be tried again
// a little later: the system was short of descriptors or memory, or one accepted connection could
// not be set up (it was closed; the listener is intact). A server backs off and accepts again.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::net {

struct SysError {
  int code = 0;  // errno
};

core::Error ErrnoError(std::string_view op, int code);

struct Temporary {};

// cause, marked Temporary, with text (cause stays matchable, its payloads found with As).
core::Error TemporaryError(std::string text, const core::Error& cause);
bool IsTemporary(const core::Error& e);

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the process or the system ran out of descriptors or memory.
bool OutOfResources(int code);

}  // namespace movra::net
