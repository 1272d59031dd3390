// Texts handed to the diagnostic program: the calling thread's error text and the conversion of
// a remote (UTF-8) text into one of the API's 80-byte buffers.
//
// The narrow character set of the API on this system is UTF-8, so a remote text keeps its
// characters; it is only shortened, whole characters at a time, to fit 79 bytes and a NUL.
// Thread safety: the error text is per thread; the conversion keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace movra::passthru {

// The text the next PassThruGetLastError on this thread returns; at most 79 bytes are kept.
void SetThreadError(std::string_view text);
// The calling thread's text, "" when it has none.
const char* ThreadError();

// Converts a remote text into a buffer of `size` bytes (at most 79 bytes and a NUL for the API's
// 80-byte buffers): empty stays empty; text that is not UTF-8 becomes kErrRemoteText; at most 79
// UTF-16 units are kept, then whole characters are dropped from the end until it fits.
void ConvertRemoteText(std::string_view utf8, char* out, size_t size = 80);
std::string ConvertRemoteText(std::string_view utf8);

// The error text as the log line carries it: at most `limit` bytes of whole characters, CR and
// LF replaced by spaces.
std::string LogText(std::string_view text, size_t limit = 239);

}  // namespace movra::passthru
