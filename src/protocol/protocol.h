// The link protocol: every link (a TCP or TLS connection to a relay, one end of an in-memory pipe
// into the in-process relay, a QUIC stream of a direct peer link) carries link frames, and every
// link frame holds one Message.
//
// Link frame (multi-byte numbers big-endian):
//   offset 0, 1 byte   version, always 1
//   offset 1, 1 byte   frame type: 1 control message, 2 Ethernet frame, 3 J2534 envelope
//   offset 2, 4 bytes  body length
//   offset 6           body
// Type 1 bodies are a Message as a JSON object (1 byte up to the reader's control limit); type 2
// bodies are one raw Ethernet frame (14 to 65,535 bytes) and never pass through JSON; type 3
// bodies are a "j2534_request" or "j2534_response" Message as JSON (1 to 393,216 bytes), the only
// messages that may carry a Payload (at most 262,144 bytes before Base64).
//
// Conn turns a byte stream into a sequence of Messages. It buffers nothing between calls, never
// closes the stream on its own and never retries: after any read error the position in the
// stream is lost, and the caller ends the link. Deadlines are the caller's: set them on Stream()
// before a call; a passed deadline comes back as the stream's time-out error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/conn.h"
#include "protocol/registry_profile.h"

namespace movra::protocol {

// Wire constants.
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderBytes = 6;
inline constexpr uint8_t kFrameTypeControl = 1;
inline constexpr uint8_t kFrameTypeEthernet = 2;
inline constexpr uint8_t kFrameTypeJ2534 = 3;
inline constexpr size_t kMaxControlBytes = 16777216;      // Read, and every Write
inline constexpr size_t kMaxRequestControlBytes = 32768;  // ReadRequest
inline constexpr size_t kMinFrameBytes = 14;
inline constexpr size_t kMaxFrameBytes = 65535;
// An Ethernet frame length the link carries.
inline constexpr bool ValidFrameLength(size_t n) {
  return n >= kMinFrameBytes && n <= kMaxFrameBytes;
}
inline constexpr size_t kMaxJ2534PacketBytes = 393216;
inline constexpr size_t kMaxJ2534PayloadBytes = 262144;

// Message kinds.
inline constexpr std::string_view kKindCreate = "create";
inline constexpr std::string_view kKindJoin = "join";
inline constexpr std::string_view kKindResumeA = "resume_a";
inline constexpr std::string_view kKindResumeB = "resume_b";
inline constexpr std::string_view kKindCreated = "created";
inline constexpr std::string_view kKindJoined = "joined";
inline constexpr std::string_view kKindResumed = "resumed";
inline constexpr std::string_view kKindError = "error";
inline constexpr std::string_view kKindStopped = "stopped";
inline constexpr std::string_view kKindReady = "ready";
inline constexpr std::string_view kKindReadyAck = "ready_ack";
inline constexpr std::string_view kKindPeerStatus = "peer_status";
inline constexpr std::string_view kKindMembers = "members";
inline constexpr std::string_view kKindFrame = "frame";
inline constexpr std::string_view kKindLeave = "leave";
inline constexpr std::string_view kKindEnd = "end";
inline constexpr std::string_view kKindPing = "ping";
inline constexpr std::string_view kKindPong = "pong";
inline constexpr std::string_view kKindP2PStart = "p2p_start";
inline constexpr std::string_view kKindP2PStop = "p2p_stop";
inline constexpr std::string_view kKindJ2534PeerUp = "j2534_peer_up";
inline constexpr std::string_view kKindJ2534PeerDown = "j2534_peer_down";
inline constexpr std::string_view kKindJ2534Request = "j2534_request";
inline constexpr std::string_view kKindJ2534Response = "j2534_response";
inline constexpr std::string_view kKindJ2534Release = "j2534_release";
inline constexpr std::string_view kKindJ2534Released = "j2534_released";
inline constexpr std::string_view kKindJ2534State = "j2534_state";

// Session types ("" means Ethernet).
inline constexpr std::string_view kSessionTypeEthernet = "ethernet";
inline constexpr std::string_view kSessionTypeJ2534 = "j2534";

// Member.Status.
inline constexpr std::string_view kMemberOnline = "online";
inline constexpr std::string_view kMemberConnecting = "connecting";
inline constexpr std::string_view kMemberOffline = "offline";

// Message.MembersEvent.
inline constexpr std::string_view kMembersSnapshot = "snapshot";
inline constexpr std::string_view kMembersJoined = "joined";
inline constexpr std::string_view kMembersReady = "ready";
inline constexpr std::string_view kMembersResumed = "resumed";
inline constexpr std::string_view kMembersOffline = "offline";
inline constexpr std::string_view kMembersLeft = "left";
inline constexpr std::string_view kMembersTraffic = "traffic";

// Error texts of Conn (a decoding failure reads "decode control message: <cause>").
inline constexpr std::string_view kErrInvalidFrameLength = "invalid Ethernet frame length";
inline constexpr std::string_view kErrMissingKind = "missing control message kind";
inline constexpr std::string_view kErrPayloadTooLarge = "J2534 payload exceeds limit";
inline constexpr std::string_view kErrPayloadNotRPC = "payload requires a J2534 RPC message";
inline constexpr std::string_view kErrInvalidControlLength = "invalid control length";
inline constexpr std::string_view kErrInvalidJ2534Length = "invalid J2534 packet length";
inline constexpr std::string_view kErrInvalidPacketType = "invalid protocol packet type";
inline constexpr std::string_view kErrInvalidKind = "invalid control message kind";
inline constexpr std::string_view kErrInvalidEnvelope = "invalid J2534 envelope";
inline constexpr std::string_view kErrDecode = "decode control message";
// Followed by the version byte in decimal.
inline constexpr std::string_view kErrUnsupportedVersion = "unsupported protocol version ";

// One Ethernet frame: an immutable, reference-counted buffer, cheap to copy and safe to share
// between threads. The bytes sit behind room for their own link-frame header, filled in when the
// buffer is made, so a frame leaves in one stream write without another copy, and one buffer
// serves every link a frame is forwarded to. One allocation per buffer.
//
// It behaves as a contiguous range of const bytes (data/size/begin/end), so std::span and
// algorithms take it directly.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  // A new buffer holding a copy of frame (any length; Conn checks the bounds when writing).
  static FrameBuffer Copy(std::span<const uint8_t> frame);

  const uint8_t* data() const { return storage_ ? storage_.get() + kHeaderBytes : nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  std::span<const uint8_t> Span() const { return {data(), size_}; }

  // Compares the bytes.
  friend bool operator==(const FrameBuffer& a, const FrameBuffer& b);

 private:
  friend class Conn;
  // An uninitialised frame of size bytes behind a filled-in type-2 header.
  static FrameBuffer Allocate(size_t size);
  uint8_t* MutableData() { return storage_.get() + kHeaderBytes; }
  // The link frame: header and frame.
  std::span<const uint8_t> Wire() const { return {storage_.get(), kHeaderBytes + size_}; }

  std::shared_ptr<uint8_t[]> storage_;
  size_t size_ = 0;
};

// Byte counts of one member.
struct MemberTraffic {
  uint64_t RxBytes = 0;  // "rx_bytes": bytes of Ethernet frames delivered to the member
  uint64_t TxBytes = 0;  // "tx_bytes": bytes of Ethernet frames the member sent that passed on

  bool operator==(const MemberTraffic&) const = default;
};

// One entry of a "members" message. ID, IP and Status are always written.
struct Member {
  std::string ID;      // "id"
  std::string IP;      // "ip": leased IPv4 address, dotted decimal
  std::string MAC;     // "mac": lower-case hexadecimal pairs joined by colons, once known
  std::string Status;  // "status": kMemberOnline, kMemberConnecting or kMemberOffline
  std::optional<MemberTraffic> Traffic;  // "traffic"

  bool operator==(const Member&) const = default;
};

// One message of any kind; each kind uses a few fields and leaves the rest empty. In JSON the
// fields appear in this order under the keys given, and every key but "kind" is left out when its
// field is empty. A reader ignores unknown keys (also "frame") and treats null as absent.
struct Message {
  std::string Kind;                         // "kind"
  std::string SessionID;                    // "session_id"
  std::string ResumeToken;                  // "resume_token"
  std::string RelayKey;                     // "relay_key"
  bool P2P = false;                         // "p2p"
  std::string AttemptID;                    // "attempt_id"
  std::string Subnet;                       // "subnet"
  std::string PoolStart;                    // "pool_start"
  std::string PoolEnd;                      // "pool_end"
  std::string IP;                           // "ip"
  std::vector<std::string> HostIPs;         // "host_ips"
  int Prefix = 0;                           // "prefix"
  std::string MAC;                          // "mac"
  std::string Code;                         // "code"
  std::string MembersEvent;                 // "members_event"
  std::vector<Member> Members;              // "members"
  FrameBuffer Frame;                        // never in JSON: the body of a type-2 link frame
  std::string SessionType;                  // "session_type"
  bool J2534HostOwned = false;              // "j2534_host_owned"
  uint64_t RequestID = 0;                   // "request_id"
  uint32_t Opcode = 0;                      // "opcode"
  std::string PeerID;                       // "peer_id"
  uint32_t Result = 0;                      // "result"
  std::vector<uint8_t> Payload;             // "payload", standard Base64 with padding; type 3 only
  j2534::RegistryProfilePtr J2534Registry;  // "j2534_registry"

  // True for "j2534_request" and "j2534_response".
  bool IsJ2534RPC() const;

  // Field by field; profiles compare by content.
  bool operator==(const Message& other) const;
};

namespace internal {
class MessageEnd;
}

// A message link over one stream.
//
// Thread safety: any number of threads may Write at once (each link frame leaves the stream in one
// Write call, in the order the write mutex is taken); exactly one thread reads; Close may be
// called from any thread at any time, and a blocked Read or Write then ends with the stream's
// error. Ownership: the Conn owns the stream; Close closes it.
//
// Over one end of a message pipe (message_pipe.h) every call keeps this contract and these
// bounds, but a frame crosses as its shared buffer: Read hands the writer's buffer itself.

class Conn {
 public:
  explicit Conn(net::ConnPtr stream);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next message, with the control limit kMaxControlBytes. Every bound is checked on the
  // header before a body byte is read. The end of the stream before a header or before a body
  // is core::ErrEOF(), within one core::ErrUnexpectedEOF(); stream errors pass unchanged. A
  // frame costs one allocation, of exactly its size (plus its header room).
  core::Result<Message> Read();
  // The next message, with the control limit kMaxRequestControlBytes: what one relay peer can make
  // the relay allocate for a control message.
  core::Result<Message> ReadRequest();
  // Encodes and sends one message as one link frame, in one stream write. Refused messages write
  // nothing. A "frame" message costs no allocation and no copy (its buffer carries the header); a
  // control message is encoded into one new buffer.
  core::Status Write(const Message& message);
  // Write of a "frame" message holding frame.
  core::Status WriteFrame(const FrameBuffer& frame);
  // The link frames of several "frame" messages in one stream write (one copy into one buffer);
  // any frame of a refused length refuses them all and writes nothing.
  core::Status WriteFrames(std::span<const FrameBuffer> frames);
  core::Status Close();

  const net::ConnPtr& Stream() const { return stream_; }
  // True over one end of a message pipe (message_pipe.h): messages cross without the byte codec.
  bool CarriesMessages() const { return messages_ != nullptr; }

 private:
  core::Result<Message> ReadMessage(size_t control_limit);
  core::Result<Message> ReadFrameBody(size_t size);
  core::Result<Message> TakeMessage(size_t control_limit);
  core::Status Send(std::span<const uint8_t> wire);

  net::ConnPtr stream_;
  internal::MessageEnd* const messages_;  // the stream, when it is a message pipe's end
  std::mutex write_;
};

using ConnPtr = std::shared_ptr<Conn>;

// A Conn that owns stream. Nothing is sent.
ConnPtr NewConn(net::ConnPtr stream);

// True when password is empty or exactly six ASCII digits.
bool ValidSharePassword(std::string_view password);

}  // namespace movra::protocol
