// The single instance's activation record as a local process may send it: any bytes, of any
// length (only the start of a long record fits the listener's buffer).
//
// Checked: a record is an activation exactly when it starts with the magic; the token handed on
// is the record's tail, printable and within its limit, and a token the sender would send comes
// back as it was sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "startup/instance.h"

namespace {

bool Printable(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using movra::startup::kActivationMagic;
  using movra::startup::kMaxActivationToken;
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  const std::string_view received =
      record.substr(0, std::min(record.size(), movra::startup::kMaxActivationRecord));
  auto token = movra::startup::ActivationRecordToken(received, record.size());
  if (token.has_value() != record.starts_with(kActivationMagic)) std::abort();
  if (!token) return 0;
  const std::string_view tail = record.substr(kActivationMagic.size());
  if (!token->empty() &&
      (*token != tail || token->size() > kMaxActivationToken || !Printable(*token)))
    std::abort();
  // What a sender puts after the magic is a token of at most kMaxActivationToken printable
  // bytes: it must arrive whole.
  if (tail.size() <= kMaxActivationToken && Printable(tail) && *token != tail) std::abort();
  return 0;
}
