// Feeds arbitrary messages to the helper's request and reply parsers: a message that parses is
// written back to the same text and parses to the same request again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netadapter/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = movra::netadapter::ParseHelperRequest(text)) {
    const auto again = movra::netadapter::FormatHelperRequest(*request);
    if (again != text) std::abort();
  }
  if (auto reply = movra::netadapter::ParseHelperReply(text)) {
    auto again = movra::netadapter::ParseHelperReply(movra::netadapter::FormatHelperReply(*reply));
    if (!again || again->kind != reply->kind || again->value != reply->value) std::abort();
  }
  return 0;
}
