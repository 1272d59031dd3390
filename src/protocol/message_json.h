// The JSON form of Message, private to this package: Conn encodes and decodes link-frame bodies
// with it. Keys, order and omission are those listed in protocol.h.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "protocol/protocol.h"

namespace movra::protocol::internal {

// Every field but Frame; "kind" always, every other key only when its field is not empty.
core::Json MessageToJson(const Message& message);

// A fresh Message from a JSON object. Unknown keys are ignored and null reads as absent; a value of
// the wrong type or outside its field's range fails with an error naming the key. Does not check
// the kind.
core::Result<Message> MessageFromJson(const core::Json& object);

}  // namespace movra::protocol::internal
