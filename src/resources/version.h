// The program's version record: a JSON object embedded in the program,
//   {"fixed": {"file_version", "product_version"},
//    "info": {"0409": {...}, "0804": {...}}}
// where each "info" entry (keyed by language and code page: 0409 English, 0804 Chinese) holds
// InternalName, FileDescription, ProductName, OriginalFilename, FileVersion and ProductVersion.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace movra::resources {

// info -> "0409" -> ProductVersion of a version record; empty when any of them is absent. Fails
// when the record is not JSON or one of those members has the wrong type.
core::Result<std::string> ReadDesktopVersion(std::span<const uint8_t> record);

// The program version from the embedded record ("2.0.0"). Read once, while the program starts;
// an unreadable record stops the program there. Thread-safe.
const std::string& DesktopVersion();

}  // namespace movra::resources
