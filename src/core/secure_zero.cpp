/*
 * Wipes secret buffers with explicit_bzero; the container overloads clear last, because after
 * clear() the size is zero and nothing would be wiped.
 */
#include "core/secure_zero.h"

#include <string.h>

namespace movra::core {

void SecureZero(std::span<uint8_t> buffer) {
  if (!buffer.empty()) ::explicit_bzero(buffer.data(), buffer.size());
}

void SecureZero(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

void SecureZero(std::vector<uint8_t>& bytes) {
  SecureZero(std::span<uint8_t>(bytes));
  bytes.clear();
}

}  // namespace movra::core
