// The library's diagnostic output: the call and error logs beside the library, and the optional
// trace file in the user's own folder.
//
// Logs: "Movra-J2534-calls.log" gets one line per export at its return, "Movra-J2534-errors.log"
// the lines with a non-zero status (except ReadMsgs answering ERR_BUFFER_EMPTY). In a process of
// root they are the files beside the library, created and protected by the installer (only root
// may change them); the library only appends to them. In any other user's process they are that
// user's own, in the user's trace folder (made 0700 when missing; files created 0600), so that no
// user can change what another's programs logged. One line per write; never a link followed, nor
// a file written that is not a single-link regular file (of this user, for the user's own).
// Trace: on when MOVRA_J2534_TRACE is exactly "1" (ignored in secure execution, like the
// library's other variables: location.h), or when the marker file "Movra-J2534.trace" in the
// user's trace folder is a regular file of that user (a link does not count); the folder must be
// the user's own and writable by nobody else. The trace file is "Movra-J2534-<pid>.log" there,
// created with mode 0600 and opened without following links.
//
// Both settings are decided once per loaded copy. Nothing here changes a call's result or errno;
// a line that cannot be written, or that is 384 bytes or longer, is dropped.
// Thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace movra::passthru {

inline constexpr std::string_view kCallsLogName = "Movra-J2534-calls.log";
inline constexpr std::string_view kErrorsLogName = "Movra-J2534-errors.log";
inline constexpr std::string_view kTraceVariable = "MOVRA_J2534_TRACE";
inline constexpr std::string_view kTraceMarkerName = "Movra-J2534.trace";
inline constexpr size_t kMaxDiagLine = 384;

// Writes the log line of `export_name` returning `status`, with the thread's error text.
void LogCall(const char* export_name, uint32_t status);

// Whether the trace is on for this copy (decided at the first question).
bool TraceOn();
// Appends one trace line with the printf-style message; nothing when the trace is off.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line forms, with their CR LF; "" when the line would be too long.
std::string FormatLogLine(const std::tm& local, unsigned milliseconds, unsigned long pid,
                          unsigned long tid, std::string_view export_name, uint32_t status,
                          std::string_view error_text);
std::string FormatTraceLine(const std::tm& local, unsigned milliseconds, unsigned long tid,
                            std::string_view message);

}  // namespace movra::passthru
