// Appending one record to a diagnostic log, as the PassThru library does.
//
// The calls log grows by one line per PassThru call, and diagnostic software polls ReadMsgs many
// times a second, so an unbounded log would fill the system folder it lives in. The rule: a
// record is appended only while the file stays at or below kMaxDiagnosticLogBytes with it; above
// that the record is dropped (kFull) and the file is left as it is. Removing or rotating a full
// log is the administrator's business (the file is append-only to everyone else).
//
// The file must already exist (the installer provisions it; the library cannot create files in
// the install folder; AppendOwnDiagnosticLog creates the user's own): a missing file, a symbolic
// link (O_NOFOLLOW), anything but a regular file, or a file with more than one link is not written
// (kFailed). Each record goes out in one O_APPEND write, so records of concurrent writers do not
// interleave; concurrent writers may overshoot the limit by at most one record each.
//
// Standard library and POSIX only, so that the PassThru library can compile this file itself.
// Thread-safe; keeps no state.
#pragma once

#include <cstdint>
#include <string_view>

namespace movra::winbackend {

inline constexpr uint64_t kMaxDiagnosticLogBytes = uint64_t{64} << 20;  // per file

enum class LogAppend { kWritten, kFull, kFailed };

// Appends `record` (the caller includes its line end) to the log at `path`.
LogAppend AppendDiagnosticLog(const char* path, std::string_view record,
                              uint64_t limit = kMaxDiagnosticLogBytes);
// The same for a log of this process's own user, in a folder of that user's: a missing file is
// created with mode 0600, and a file of another user is not written (kFailed).
LogAppend AppendOwnDiagnosticLog(const char* path, std::string_view record,
                                 uint64_t limit = kMaxDiagnosticLogBytes);

}  // namespace movra::winbackend
