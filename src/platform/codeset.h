// Code sets: the byte encodings that vendor libraries and diagnostic programs use for their texts
// (what Windows calls the ANSI code page), and the conversions to and from UTF-8.
//
// Decoding never fails: bytes that are not valid in the code set become U+FFFD, one per maximal
// invalid subsequence (the Unicode recommendation), so a vendor's broken text still reaches the
// user in readable form. Encoding never fails either, but it tells whether every character
// survived: characters the code set lacks (and invalid UTF-8 input) become the replacement byte
// '?', and `lossless` is false. Callers that must refuse a lossy text (a device name handed to a
// vendor library) check that flag.
//
// The system code set on Linux is UTF-8 (Debian's locales are UTF-8; the program does not follow
// the process locale, so a C locale does not turn texts into ASCII). Latin-1 stands in for a
// single-byte code page in tests and for vendor libraries known to use one.
//
// The code sets are immutable singletons, safe to use from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace movra::platform {

struct EncodedText {
  std::string bytes;
  bool lossless = true;  // false when a character became the replacement byte
};

class CodeSet {
 public:
  virtual ~CodeSet() = default;
  // "UTF-8" or "ISO-8859-1".
  virtual std::string_view Name() const = 0;
  // The text as UTF-8; invalid input becomes U+FFFD.
  virtual std::string ToUTF8(std::string_view bytes) const = 0;
  // The text in this code set; see the file comment for lossless.
  virtual EncodedText FromUTF8(std::string_view text) const = 0;
};

const CodeSet& Utf8CodeSet();
const CodeSet& Latin1CodeSet();
// The code set the system's texts are in (UTF-8).
const CodeSet& SystemCodeSet();
// A code set by its name, ignoring case ("UTF-8", "utf8", "ISO-8859-1", "latin1"); nullptr when
// unknown.
const CodeSet* CodeSetByName(std::string_view name);

// UTF-8 with every invalid sequence replaced by U+FFFD; valid text comes back unchanged.
std::string SanitizeUTF8(std::string_view text);

// The text of a fixed-size, NUL-terminated buffer: the bytes before the first NUL (all of them
// when there is none), decoded from `code_set` when they are not valid UTF-8 already.
std::string TextFromBuffer(std::span<const uint8_t> buffer, const CodeSet& code_set);

}  // namespace movra::platform
