// The JSON form of Message, private to this package: Conn encodes and decodes link-frame bodies
// with it. Keys, order and omission are those listed in protocol.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "protocol/protocol.h"

namespace movra::protocol::internal {

// Every field but Frame; "kind" always, every other key only when its field is not empty.
// Without with_payload the "payload" key is left out.
core::Json MessageToJson(const Message& message, bool with_payload = true);

// A fresh Message from a JSON object. Unknown keys are ignored and null reads as absent; a value of
// the wrong type or outside its field's range fails with an error naming the key. Does not check
// the kind.
core::Result<Message> MessageFromJson(const core::Json& object);

// The encoded body of message (its JSON text). A large payload is Base64-encoded straight into
// the text instead of passing through a JSON string value; the bytes are the same.
std::string EncodeBody(const Message& message);

// The Message of a body, or why it is not one. A body whose "payload" is a plain string (no
// escapes) at the top level, given once, is decoded without lexing that string as JSON; any
// other body takes the general path. The result, errors included, is that of the general path.
core::Result<Message> DecodeBody(std::string_view body);

// Where the value of the top-level string member `key` of the JSON object `text` lies (between
// its quotes), when the member is given exactly once and its value is a string with no escape;
// nullopt otherwise, and for text that is not an object. It checks only what it needs to find
// the member: the text may still be invalid JSON.
struct TextSpan {
  size_t begin = 0, end = 0;
};
std::optional<TextSpan> PlainStringMember(std::string_view text, std::string_view key);

}  // namespace movra::protocol::internal
