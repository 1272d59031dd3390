// Fuzzes the message body decoder: the bytes are one link-frame body. The decoder's direct path
// for a large plain "payload" must give what the general JSON path gives (the same message, or
// a failure for both), and a decoded message must encode to the bytes the general encoder writes.
// The first byte, when it is '#', makes the body a valid J2534 request around the rest, so that
// large payloads and their surroundings are reached often.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "protocol/message_json.h"

namespace {

using movra::protocol::Message;
namespace internal = movra::protocol::internal;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (!body.empty() && body[0] == '#') {
    // A request whose payload is a long Base64 text, with the fuzzer's bytes after it.
    body = R"({"kind":"j2534_request","request_id":1,"payload":")" + std::string(400, 'A') + "\"" +
           body.substr(1);
  }
  auto fast = internal::DecodeBody(body);
  auto json = movra::core::ParseJson(body);
  auto general = json ? internal::MessageFromJson(*json)
                      : movra::core::Result<Message>(movra::core::Fail(json.error()));
  if (fast.has_value() != general.has_value()) std::abort();
  if (!fast) return 0;
  if (!(*fast == *general)) std::abort();
  if (internal::EncodeBody(*fast) != movra::core::DumpJson(internal::MessageToJson(*fast))) {
    std::abort();
  }
  return 0;
}
