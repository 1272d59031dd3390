/*
 * Turns messages into link frames (a short binary header, then a raw Ethernet frame or a JSON
 * body) and back. A write checks kind and sizes, builds the whole link frame and passes it on in
 * one step under the write lock, so link frames from several threads never interleave. A read
 * takes the header, checks it, then reads and decodes the body. When the stream is a message pipe
 * end, both directions skip the byte stream and hand over whole messages. Reads take no lock here,
 * so a stream needs one reader at a time.
 */
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/json.h"
#include "net/io.h"
#include "protocol/message_end.h"
#include "protocol/message_json.h"
#include "protocol/protocol.h"

namespace movra::protocol {
namespace {

// The length counts the body without the header, high byte first: 1500 is 0x05DC, so out[2] to
// out[5] become 0, 0, 5, 0xDC. body_bytes must fit in 32 bits.
void PutHeader(uint8_t* out, uint8_t frame_type, size_t body_bytes) {
  const auto n = static_cast<uint32_t>(body_bytes);
  out[0] = kVersion;
  out[1] = frame_type;
  out[2] = static_cast<uint8_t>(n >> 24);
  out[3] = static_cast<uint8_t>(n >> 16);
  out[4] = static_cast<uint8_t>(n >> 8);
  out[5] = static_cast<uint8_t>(n);
}

core::Status Refuse(std::string_view text) { return core::Fail(std::string(text)); }

}  // namespace

// Header and frame share one block, so the frame can later be sent without a copy. The frame bytes
// are uninitialised until the caller fills them through MutableData().
FrameBuffer FrameBuffer::Allocate(size_t size) {
  FrameBuffer b;
  b.storage_ = std::make_shared_for_overwrite<uint8_t[]>(kHeaderBytes + size);
  b.size_ = size;
  PutHeader(b.storage_.get(), kFrameTypeEthernet, size);
  return b;
}

FrameBuffer FrameBuffer::Copy(std::span<const uint8_t> frame) {
  if (frame.empty()) return {};
  FrameBuffer b = Allocate(frame.size());
  std::memcpy(b.MutableData(), frame.data(), frame.size());
  return b;
}

// An empty buffer may have no storage, and memcmp must not get a null pointer even for zero bytes.
bool operator==(const FrameBuffer& a, const FrameBuffer& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

// The cast reads the member stream_ because the parameter has been moved from by then. messages_
// is a borrowed view of the same object, null for an ordinary byte stream.
Conn::Conn(net::ConnPtr stream)
    : stream_(std::move(stream)), messages_(dynamic_cast<internal::MessageEnd*>(stream_.get())) {}

ConnPtr NewConn(net::ConnPtr stream) { return std::make_shared<Conn>(std::move(stream)); }

// Takes no write lock, so closing does not have to wait for a writer blocked in Send.
core::Status Conn::Close() { return stream_->Close(); }

core::Status Conn::Send(std::span<const uint8_t> wire) {
  std::lock_guard lock(write_);
  auto n = stream_->Write(wire);
  if (!n) return core::Fail(n.error());
  // A short write is an error and is not resumed: the peer may hold part of a link frame.
  if (*n < wire.size()) return core::Fail(core::ErrShortWrite());
  return core::Ok();
}

core::Status Conn::WriteFrame(const FrameBuffer& frame) {
  if (!ValidFrameLength(frame.size())) return Refuse(kErrInvalidFrameLength);
  if (messages_ != nullptr) {
    std::lock_guard lock(write_);
    return messages_->PutFrames({&frame, 1});
  }
  return Send(frame.Wire());
}

// Every length is checked before anything goes out, so one bad frame refuses the whole batch.
core::Status Conn::WriteFrames(std::span<const FrameBuffer> frames) {
  if (frames.size() == 1) return WriteFrame(frames[0]);
  size_t total = 0;
  for (const FrameBuffer& frame : frames) {
    if (!ValidFrameLength(frame.size())) return Refuse(kErrInvalidFrameLength);
    total += frame.Wire().size();
  }
  if (total == 0) return core::Ok();
  if (messages_ != nullptr) {
    std::lock_guard lock(write_);
    return messages_->PutFrames(frames);
  }
  // Joined into one buffer so that the batch reaches the stream as a single write.
  std::vector<uint8_t> wire;
  wire.reserve(total);
  for (const FrameBuffer& frame : frames) {
    const auto bytes = frame.Wire();
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  }
  return Send(wire);
}

core::Status Conn::Write(const Message& message) {
  if (message.Kind == kKindFrame) return WriteFrame(message.Frame);
  if (message.Kind.empty()) return Refuse(kErrMissingKind);
  uint8_t frame_type = kFrameTypeControl;
  size_t limit = kMaxControlBytes;
  if (message.IsJ2534RPC()) {
    // Checked before encoding, so an oversized payload is never turned into Base64. The encoded
    // body has its own limit below, since Base64 grows the data: 300 bytes become 400 characters.
    if (message.Payload.size() > kMaxJ2534PayloadBytes) return Refuse(kErrPayloadTooLarge);
    frame_type = kFrameTypeJ2534;
    limit = kMaxJ2534PacketBytes;
  } else if (!message.Payload.empty()) {
    return Refuse(kErrPayloadNotRPC);
  }
  const std::string body = internal::EncodeBody(message);
  if (body.size() > limit) return Refuse(kErrInvalidControlLength);
  std::vector<uint8_t> wire(kHeaderBytes + body.size());
  PutHeader(wire.data(), frame_type, body.size());
  std::memcpy(wire.data() + kHeaderBytes, body.data(), body.size());
  if (messages_ != nullptr) {
    std::lock_guard lock(write_);
    return messages_->PutWire(std::move(wire));
  }
  return Send(wire);
}

core::Result<Message> Conn::Read() { return ReadMessage(kMaxControlBytes); }

// The smaller limit binds control messages only; Ethernet and J2534 bounds are the same as in
// Read.
core::Result<Message> Conn::ReadRequest() { return ReadMessage(kMaxRequestControlBytes); }

core::Result<Message> Conn::ReadFrameBody(size_t n) {
  // A Message is large and every frame takes this path: the result is built in place and
  // returned as the one named value, so it is never moved.
  core::Result<Message> result(std::in_place);
  result->Kind = kKindFrame;
  result->Frame = FrameBuffer::Allocate(n);
  // Reads straight into the frame's place behind the header that Allocate wrote. A failed read
  // replaces the result, dropping the partial frame.
  if (auto s = net::ReadFull(*stream_, {result->Frame.MutableData(), n}); !s) {
    result = core::Fail(s.error());
  }
  return result;
}

namespace {

// The type and body length of a link frame's header, once every bound on them is checked.
struct Header {
  uint8_t frame_type = 0;
  size_t body = 0;
};

core::Result<Header> CheckHeader(const uint8_t* header, size_t control_limit) {
  if (header[0] != kVersion) {
    return core::Fail(std::string(kErrUnsupportedVersion) + std::to_string(header[0]));
  }
  const uint8_t frame_type = header[1];
  // Each byte is widened before its shift, so a high first byte cannot run into an int's sign bit.
  const size_t n = (size_t{header[2]} << 24) | (size_t{header[3]} << 16) |
                   (size_t{header[4]} << 8) | size_t{header[5]};
  switch (frame_type) {
    case kFrameTypeControl:
      if (n < 1 || n > control_limit) return core::Fail(std::string(kErrInvalidControlLength));
      break;
    case kFrameTypeEthernet:
      if (!ValidFrameLength(n)) return core::Fail(std::string(kErrInvalidFrameLength));
      break;
    case kFrameTypeJ2534:
      if (n < 1 || n > kMaxJ2534PacketBytes) {
        return core::Fail(std::string(kErrInvalidJ2534Length));
      }
      break;
    default:
      return core::Fail(std::string(kErrInvalidPacketType));
  }
  return Header{frame_type, n};
}

// The message of a control or J2534 link frame's body.
core::Result<Message> DecodeControl(uint8_t frame_type, std::span<const uint8_t> body) {
  auto message = internal::DecodeBody({reinterpret_cast<const char*>(body.data()), body.size()});
  if (!message) return core::Fail(core::Error::Wrap(kErrDecode, message.error()));
  // A frame's bytes are never in JSON, so a body claiming that kind would give a message without
  // its frame.
  if (message->Kind.empty() || message->Kind == kKindFrame) {
    return core::Fail(std::string(kErrInvalidKind));
  }
  // Header type and kind must agree both ways, and only J2534 messages may carry a payload, the
  // same rules Write applies.
  if (message->IsJ2534RPC() != (frame_type == kFrameTypeJ2534) ||
      message->Payload.size() > kMaxJ2534PayloadBytes ||
      (frame_type == kFrameTypeControl && !message->Payload.empty())) {
    return core::Fail(std::string(kErrInvalidEnvelope));
  }
  return message;
}

}  // namespace

core::Result<Message> Conn::TakeMessage(size_t control_limit) {
  auto carried = messages_->Take();
  if (!carried) return core::Fail(carried.error());
  // An empty wire marks an Ethernet frame, whose buffer is moved out without a copy; an encoded
  // message has at least its header.
  if (carried->wire.empty()) {
    core::Result<Message> result(std::in_place);
    result->Kind = kKindFrame;
    result->Frame = std::move(carried->frame);
    return result;
  }
  // The same bounds as off a stream: a control message the reader would refuse there (one past
  // the relay's request limit, say) is refused here too.
  auto header = CheckHeader(carried->wire.data(), control_limit);
  if (!header) return core::Fail(header.error());
  return DecodeControl(header->frame_type, std::span(carried->wire).subspan(kHeaderBytes));
}

core::Result<Message> Conn::ReadMessage(size_t control_limit) {
  if (messages_ != nullptr) return TakeMessage(control_limit);
  uint8_t header[kHeaderBytes];
  if (auto s = net::ReadFull(*stream_, header); !s) return core::Fail(s.error());
  // Every bound is checked before a body byte is read or a buffer is allocated.
  auto checked = CheckHeader(header, control_limit);
  // The refused body stays unread, so a further read would take its bytes for a header.
  if (!checked) return core::Fail(checked.error());
  const auto [frame_type, n] = *checked;
  if (frame_type == kFrameTypeEthernet) return ReadFrameBody(n);

  auto body = std::make_unique_for_overwrite<uint8_t[]>(n);
  if (auto s = net::ReadFull(*stream_, {body.get(), n}); !s) return core::Fail(s.error());
  return DecodeControl(frame_type, {body.get(), n});
}

}  // namespace movra::protocol
