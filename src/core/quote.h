// Double-quoted, escaped text, byte for byte the way the system's error texts print "%q".
//
// Printable runes (letters, marks, numbers, punctuation, symbols and the ASCII space) stay as
// they are, including non-ASCII UTF-8. Escaped: \a \b \f \n \r \t \v \\ \" by name, other
// control bytes and U+007F as \xHH, each byte of invalid UTF-8 as \xHH, other non-printable runes
// as \uHHHH or \UHHHHHHHH. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace movra::core {

std::string Quote(std::string_view text);

// True when the rune counts as printable for Quote.
bool IsPrintRune(char32_t rune);

}  // namespace movra::core
