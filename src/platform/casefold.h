// Case mapping of UTF-8 text by the Unicode simple (one-to-one) mappings, the way registry names
// are compared and J2534 driver IDs are formed. Bytes that are not valid UTF-8 are kept as they
// are. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace movra::platform {

std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);

// True when text is valid UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view text);

// The number of UTF-16 units the text would take (an invalid byte counts as one).
size_t Utf16Length(std::string_view text);

}  // namespace movra::platform
