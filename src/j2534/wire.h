// The J2534 call record: one remoted PassThru call (Request) and its result (Response).
//
// Every hop of a call carries the same bytes: the PassThru library writes a request into its
// local socket and reads the response back, the bridges carry one encoded record as the payload of
// a J2534 relay message, and the parent talks to the host process on its standard streams. On
// streams each record travels as a frame (a 4-byte little-endian length, then the payload); relay
// messages carry the bare payload.
//
// The codec is strict: a record is accepted only when every count, length and field combination is
// within the limits below, nothing is left over, and the call is one the PassThru API can express.
// Nothing is repaired. Every refusal is the one error kErrInvalidPacket; decoding then yields no
// record.
//
// This file depends on the C++ standard library only: the 32-bit host (a -m32 build) compiles the
// same code. The functions keep no state and may run on any number of threads at once. A stream
// must have one reader and one writer at a time; serialising writes is the caller's concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movra::j2534 {

// Limits, the same for encoding and decoding.
inline constexpr uint32_t kMaxPayload = 262144;
inline constexpr uint32_t kMaxMessages = 32;
inline constexpr uint32_t kMaxMessageData = 4128;
inline constexpr uint32_t kMaxConfigs = 128;
inline constexpr uint32_t kMaxText = 1024;
inline constexpr uint32_t kMaxTimeout = 60000;  // ReadMsgs and WriteMsgs, milliseconds
inline constexpr size_t kRequestHeaderSize = 52;
inline constexpr size_t kResponseHeaderSize = 40;
inline constexpr size_t kMessageHeaderSize = 24;
inline constexpr size_t kConfigSize = 8;
inline constexpr size_t kFrameHeaderSize = 4;

// The one error of every codec refusal.
inline constexpr std::string_view kErrInvalidPacket = "invalid J2534 packet";

// Operation numbers (Request::Op). PassThruGetLastError is never remoted: the host calls it itself
// after a failed vendor call; it occupies position 14 of the host's function table.
inline constexpr uint32_t kOpOpen = 1;
inline constexpr uint32_t kOpClose = 2;
inline constexpr uint32_t kOpConnect = 3;
inline constexpr uint32_t kOpDisconnect = 4;
inline constexpr uint32_t kOpReadMsgs = 5;
inline constexpr uint32_t kOpWriteMsgs = 6;
inline constexpr uint32_t kOpStartMsgFilter = 7;
inline constexpr uint32_t kOpStopMsgFilter = 8;
inline constexpr uint32_t kOpStartPeriodicMsg = 9;
inline constexpr uint32_t kOpStopPeriodicMsg = 10;
inline constexpr uint32_t kOpIoctl = 11;
inline constexpr uint32_t kOpReadVersion = 12;
inline constexpr uint32_t kOpSetProgrammingVoltage = 13;
inline constexpr uint32_t kOpMax = kOpSetProgrammingVoltage;

// IOCTL IDs the record's rules single out (SAE J2534-1 04.04, J2534-2, and the DiCE filter).
inline constexpr uint32_t kIoctlGetConfig = 0x01;
inline constexpr uint32_t kIoctlSetConfig = 0x02;
inline constexpr uint32_t kIoctlFiveBaudInit = 0x04;
inline constexpr uint32_t kIoctlFastInit = 0x05;
inline constexpr uint32_t kIoctlClearRxBuffer = 0x08;
inline constexpr uint32_t kIoctlAddToFunctMsgLookupTable = 0x0C;
inline constexpr uint32_t kIoctlDeleteFromFunctMsgLookupTable = 0x0D;
inline constexpr uint32_t kIoctlSetPollResponse = 0x8002;
inline constexpr uint32_t kIoctlBecomeMaster = 0x8003;
inline constexpr uint32_t kIoctlDiceXonXoffFilter = 0x20000001;

// One PassThru message (the PASSTHRU_MSG fields without its fixed data array). ExtraDataIndex
// travels unchanged; the codec does not compare it with the data size.
struct Message {
  uint32_t ProtocolID = 0;
  uint32_t RxStatus = 0;
  uint32_t TxFlags = 0;
  uint32_t Timestamp = 0;
  uint32_t ExtraDataIndex = 0;
  std::vector<uint8_t> Data;  // at most kMaxMessageData bytes

  bool operator==(const Message&) const = default;
};

// One SCONFIG pair.
struct Config {
  uint32_t Parameter = 0;
  uint32_t Value = 0;

  bool operator==(const Config&) const = default;
};

// One call. Which fields a call uses is the PassThru function's business (see the op table in the
// host runtime); the counts on the wire are the lengths of Messages and Configs.
struct Request {
  uint64_t ID = 0;        // chosen by the sender; never 0
  uint32_t Op = 0;        // kOpOpen .. kOpSetProgrammingVoltage
  uint32_t Handle = 0;    // virtual device or channel handle
  uint32_t Object = 0;    // filter / periodic ID, pin number, or an IOCTL pointer-shape selector
  uint32_t Flags = 0;     // Connect flags, filter type, voltage, IOCTL scalar input
  uint32_t Protocol = 0;  // Connect protocol; second word of a three-word IOCTL input
  uint32_t Rate = 0;      // Connect baud rate; third word of a three-word IOCTL input
  uint32_t Timeout = 0;   // read / write time-out in ms; periodic interval
  uint32_t Ioctl = 0;     // IOCTL ID for kOpIoctl
  uint32_t Count = 0;     // messages wanted (read) or given (write); at most kMaxMessages
  std::vector<Message> Messages;
  std::vector<Config> Configs;

  bool operator==(const Request&) const = default;
};

// The result of one call. ID and Op echo the request; both are 0 only in the host's start-up
// response.
struct Response {
  uint64_t ID = 0;
  uint32_t Op = 0;
  uint32_t Status = 0;    // J2534 status code
  uint32_t Handle = 0;    // new virtual handle of Open, Connect, StartMsgFilter, StartPeriodicMsg
  uint32_t Count = 0;     // messages read or sent; at most kMaxMessages
  uint32_t Value = 0;     // scalar IOCTL output
  uint32_t VendorMS = 0;  // duration of the vendor call, whole milliseconds
  std::string Error;      // text of a failed call; each text valid UTF-8, at most kMaxText bytes
  std::string Firmware;   // the three ReadVersion texts
  std::string DLL;
  std::string API;
  std::vector<Message> Messages;
  std::vector<Config> Configs;

  bool operator==(const Response&) const = default;
};

// A failure of the codec or of the stream beneath the framing.
struct WireError {
  enum class Code {
    kInvalidPacket,  // the codec refused the record (text kErrInvalidPacket)
    kEndOfStream,    // the stream ended before the first byte of a frame or of its payload
    kUnexpectedEnd,  // the stream ended part way through the length or the payload
    kShortWrite,     // the writer accepted fewer bytes than offered without an error
    kStream,         // the stream's own failure, reported by WireReader / WireWriter
  };
  Code code = Code::kInvalidPacket;
  std::string text;

  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

WireError InvalidPacket();

// The stream the framing reads from. Read fills at least one byte of buf and returns the count,
// returns 0 when the stream has ended, or an error with code kStream (passed on unchanged).
class WireReader {
 public:
  virtual ~WireReader() = default;
  virtual WireResult<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The stream the framing writes to. Write takes the whole frame in one call and returns the count
// written; a count below buf.size() without an error becomes kShortWrite.
class WireWriter {
 public:
  virtual ~WireWriter() = default;
  virtual WireResult<size_t> Write(std::span<const uint8_t> buf) = 0;
};

// Payload codec. Marshal refuses a record that is not valid (see ValidRequest / ValidResponse)
// or exceeds a limit; Unmarshal refuses anything but exactly one valid record.
WireResult<std::vector<uint8_t>> MarshalRequest(const Request& request);
WireResult<Request> UnmarshalRequest(std::span<const uint8_t> payload);
WireResult<std::vector<uint8_t>> MarshalResponse(const Response& response);
WireResult<Response> UnmarshalResponse(std::span<const uint8_t> payload);

// The call rules applied on both sides of every hop. ValidRequest checks the scalar fields and the
// shape of the collections per operation (and per IOCTL); the collection limits are the codec's.
bool ValidRequest(const Request& request);
bool ValidIoctlRequest(const Request& request);
// (ID is 0) equals (Op is 0), Op at most kOpMax, Count at most kMaxMessages.
bool ValidResponse(const Response& response);

// Framing. Write* encodes and hands the writer one buffer with the 4-byte length and the payload.
// Read* reads exactly 4 bytes, refuses a length of 0 or above kMaxPayload with kInvalidPacket
// without reading further, reads the payload and decodes it. Stream errors pass through
// unchanged.
WireResult<void> WriteRequest(WireWriter& writer, const Request& request);
WireResult<void> WriteResponse(WireWriter& writer, const Response& response);
WireResult<Request> ReadRequest(WireReader& reader);
WireResult<Response> ReadResponse(WireReader& reader);

// One frame around an already encoded payload, and the raw frame reader (the payload's bytes,
// undecoded). Used by the framing above and by hops that forward payloads untouched.
WireResult<void> WriteFrame(WireWriter& writer, std::span<const uint8_t> payload);
// The bytes WriteRequest and WriteResponse hand their writer, for a caller that writes them
// itself.
WireResult<std::vector<uint8_t>> FramedRequest(const Request& request);
WireResult<std::vector<uint8_t>> FramedResponse(const Response& response);
WireResult<std::vector<uint8_t>> ReadFrame(WireReader& reader);

// True when text is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view text);

}  // namespace movra::j2534
