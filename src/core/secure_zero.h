// Zeroing of buffers that held secrets, in a way the compiler may not optimise away.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace movra::core {

void SecureZero(std::span<uint8_t> buffer);
// Overwrites the contents, then clears the string. (Copies made by earlier reallocations are
// beyond reach: reserve first for secrets that grow.)
void SecureZero(std::string& text);
// Overwrites the contents, then clears the vector.
void SecureZero(std::vector<uint8_t>& bytes);

}  // namespace movra::core
