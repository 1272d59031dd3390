/*
 * Turns call records into little-endian payloads and back, and wraps payloads in length-prefixed
 * frames for streams. Sending checks the record's rules first, then encodes, then frames;
 * receiving reads a frame, decodes all of it, and only then applies the same rules. Encoder and
 * decoder share no layout table, so the field order in each marshal function must match its
 * unmarshal partner by hand. All codec refusals come out as one error value, while stream errors
 * keep their own codes.
 */
#include "j2534/wire.h"

#include <cstring>

namespace movra::j2534 {

namespace {

// Appends little-endian words to one growing buffer.
class Encoder {
 public:
  // Shifting sends the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03
  // 02 01.
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // The messages, then the configs; false when a collection limit is exceeded.
  bool Collections(const std::vector<Message>& messages, const std::vector<Config>& configs) {
    // A false result can leave part of the record in the buffer, so the caller has to drop the
    // encoder, as both marshal functions do.
    if (messages.size() > kMaxMessages || configs.size() > kMaxConfigs) return false;
    for (const Message& m : messages) {
      if (m.Data.size() > kMaxMessageData) return false;
      U32(m.ProtocolID);
      U32(m.RxStatus);
      U32(m.TxFlags);
      U32(m.Timestamp);
      // The data length sits between Timestamp and ExtraDataIndex on the wire, although the struct
      // keeps the data last. The decoder reads it at the same place.
      U32(static_cast<uint32_t>(m.Data.size()));
      U32(m.ExtraDataIndex);
      Bytes(m.Data);
    }
    for (const Config& c : configs) {
      U32(c.Parameter);
      U32(c.Value);
    }
    return true;
  }

  // A text as its 4-byte length and its bytes; false when too long or not UTF-8.
  bool Text(std::string_view text) {
    if (text.size() > kMaxText || !ValidUTF8(text)) return false;
    U32(static_cast<uint32_t>(text.size()));
    Bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return true;
  }

  // Hands out a reference so that the finished buffer can be moved out instead of copied; the
  // encoder is spent afterwards.
  std::vector<uint8_t>& Out() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// A cursor over a payload with a sticky failure flag: a step that finds too few bytes marks the
// failure and yields zero values, so decoding always runs to the end and one check decides.
class Decoder {
 public:
  // Keeps only a view, so the payload must outlive the decoder. Texts and message data are copied
  // out, so the decoded record does not depend on it.
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}

  uint32_t U32() {
    const uint8_t* p = Take(4);
    if (p == nullptr) return 0;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  uint64_t U64() {
    // The low half comes first on the wire, and separate statements fix the order of the two
    // reads.
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | hi << 32;
  }
  const uint8_t* Take(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a
    // large n. With 10 bytes, pos_ at 8 and n of 4, 2 is less than 4: the step fails and pos_
    // stays at 8.
    if (failed_ || in_.size() - pos_ < n) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::string Text() {
    uint32_t n = U32();
    // Marking the failure first makes Take return null even when that many bytes are present, so
    // an oversized text is never copied. A length of 0 is fine and gives an empty text.
    if (n > kMaxText) failed_ = true;
    const uint8_t* p = Take(n);
    if (p == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(p), n);
    if (!ValidUTF8(text)) {
      failed_ = true;
      return {};
    }
    return text;
  }
  void Collections(uint32_t message_count, uint32_t config_count, std::vector<Message>& messages,
                   std::vector<Config>& configs) {
    // The counts come straight from the payload, so they are limited before they size any
    // reservation.
    if (message_count > kMaxMessages || config_count > kMaxConfigs) failed_ = true;
    if (failed_) return;
    messages.reserve(message_count);
    for (uint32_t i = 0; i < message_count && !failed_; ++i) {
      Message m;
      m.ProtocolID = U32();
      m.RxStatus = U32();
      m.TxFlags = U32();
      m.Timestamp = U32();
      uint32_t size = U32();
      m.ExtraDataIndex = U32();
      if (size > kMaxMessageData) failed_ = true;
      const uint8_t* p = Take(size);
      // Take fails for an oversized length as well as for missing bytes, so a half-read message is
      // never added. The flag is set in both cases, and Finish then refuses the record.
      if (p == nullptr) break;
      m.Data.assign(p, p + size);
      messages.push_back(std::move(m));
    }
    configs.reserve(failed_ ? 0 : config_count);
    for (uint32_t i = 0; i < config_count && !failed_; ++i) {
      Config c;
      c.Parameter = U32();
      c.Value = U32();
      configs.push_back(c);
    }
  }
  // Nothing left over and no failure marked.
  bool Finish() const { return !failed_ && pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Leaves the data out, so callers that need a certain length test it themselves.
bool ZeroHeader(const Message& m) {
  return m.ProtocolID == 0 && m.RxStatus == 0 && m.TxFlags == 0 && m.Timestamp == 0 &&
         m.ExtraDataIndex == 0;
}

// The unexpected value converts to any WireResult, so one helper serves functions with different
// result types.
std::unexpected<WireError> Refuse() { return std::unexpected(InvalidPacket()); }

// Fills buf completely: kEndOfStream when the stream ends before the first byte, kUnexpectedEnd
// when it ends part way.
WireResult<void> ReadFull(WireReader& reader, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // A stream may deliver less than asked, so each pass asks for the rest: a 4-byte header
    // arriving as 1 and then 3 bytes takes two reads. An empty buffer succeeds without reading.
    auto n = reader.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (got == 0) return std::unexpected(WireError{WireError::Code::kEndOfStream, "EOF"});
      return std::unexpected(WireError{WireError::Code::kUnexpectedEnd, "unexpected EOF"});
    }
    got += *n;
  }
  return {};
}

}  // namespace

WireError InvalidPacket() {
  return WireError{WireError::Code::kInvalidPacket, std::string(kErrInvalidPacket)};
}

bool ValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0 and C1 could only start overlong forms, so they fall through to the refusal
    // together with stray continuation bytes 80 to BF and everything above F4.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // The second byte alone settles this: E0 80 80 would spell a zero in three bytes, and 80 is
      // below A0.
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before the lookahead below, which would otherwise read past the end of a text cut
    // off inside a character.
    if (n - i < width) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < width; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += width;
  }
  return true;
}

bool ValidIoctlRequest(const Request& r) {
  const size_t messages = r.Messages.size();
  const size_t configs = r.Configs.size();
  switch (r.Ioctl) {
    case kIoctlGetConfig:
    case kIoctlSetConfig:
      // Object 0: a list of configs; Object 1: an empty list whose array pointer is not null.
      if (messages != 0) return false;
      // Any number of configs passes here, including none; the upper limit is applied when the
      // collections are encoded or decoded.
      if (r.Object == 0) return true;
      return r.Object == 1 && configs == 0;
    case kIoctlFiveBaudInit:
      // One message holding the address byte; Object is the room for the key bytes wanted back.
      return configs == 0 && messages == 1 && ZeroHeader(r.Messages[0]) &&
             r.Messages[0].Data.size() == 1 && r.Object <= 2;
    case kIoctlFastInit:
      return configs == 0 && messages <= 1 && r.Object <= 1;
    case kIoctlAddToFunctMsgLookupTable:
    case kIoctlDeleteFromFunctMsgLookupTable:
    case kIoctlSetPollResponse:
      // Only the header and the count are fixed; the data length is left open up to the codec's
      // limit.
      return configs == 0 && messages == 1 && ZeroHeader(r.Messages[0]) && r.Object == 0;
    case kIoctlBecomeMaster:
      return configs == 0 && messages == 0 && r.Flags <= 255;
    case kIoctlDiceXonXoffFilter:
      return configs == 0 && messages == 6;
    default:
      // IDs not listed above are accepted as long as they carry no collections, so an IOCTL that
      // needs messages or configs must get its own case.
      return configs == 0 && messages == 0;
  }
}

bool ValidRequest(const Request& r) {
  // The Count limit holds for every operation, not only for those that transfer messages.
  if (r.ID == 0 || r.Op == 0 || r.Op > kOpMax || r.Count > kMaxMessages) return false;
  const size_t messages = r.Messages.size();
  const size_t configs = r.Configs.size();
  switch (r.Op) {
    case kOpReadMsgs:
      return r.Timeout <= kMaxTimeout && messages == 0 && configs == 0;
    case kOpWriteMsgs:
      // Count must agree with what is attached: 3 with two messages is refused, while 0 with none
      // passes. For a read it is the number wanted, so nothing may be attached.
      return r.Timeout <= kMaxTimeout && messages == r.Count && configs == 0;
    case kOpStartMsgFilter:
      return (messages == 2 || messages == 3) && configs == 0;
    case kOpStartPeriodicMsg:
      // Timeout is not limited here; the bound applies to reads and writes only.
      return messages == 1 && configs == 0;
    case kOpIoctl:
      return ValidIoctlRequest(r);
    default:
      return messages == 0 && configs == 0;
  }
}

bool ValidResponse(const Response& r) {
  // Comparing the two tests demands both zero or both non-zero: ID 5 with Op 0 is refused.
  return (r.ID == 0) == (r.Op == 0) && r.Op <= kOpMax && r.Count <= kMaxMessages;
}

WireResult<std::vector<uint8_t>> MarshalRequest(const Request& r) {
  if (!ValidRequest(r)) return Refuse();
  Encoder e;
  e.U64(r.ID);
  // The list order is the wire order. With the 8-byte ID, eleven words make 8 + 11 x 4 = 52 bytes,
  // which is kRequestHeaderSize. Collection sizes cut down by the cast do no harm, because the
  // collection check below refuses them.
  for (uint32_t w :
       {r.Op, r.Handle, r.Object, r.Flags, r.Protocol, r.Rate, r.Timeout, r.Ioctl, r.Count,
        static_cast<uint32_t>(r.Messages.size()), static_cast<uint32_t>(r.Configs.size())})
    e.U32(w);
  // Full collections take 32 x (24 + 4128) + 128 x 8 = 133888 bytes, well under kMaxPayload;
  // recheck that sum when raising a limit.
  if (!e.Collections(r.Messages, r.Configs) || e.Out().size() > kMaxPayload) return Refuse();
  return std::move(e.Out());
}

WireResult<std::vector<uint8_t>> MarshalResponse(const Response& r) {
  if (!ValidResponse(r)) return Refuse();
  Encoder e;
  e.U64(r.ID);
  // Eight words after the ID give 8 + 8 x 4 = 40 bytes, which is kResponseHeaderSize. The four
  // texts follow, ahead of the messages.
  for (uint32_t w :
       {r.Op, r.Status, r.Handle, r.Count, r.Value, r.VendorMS,
        static_cast<uint32_t>(r.Messages.size()), static_cast<uint32_t>(r.Configs.size())})
    e.U32(w);
  for (const std::string* text : {&r.Error, &r.Firmware, &r.DLL, &r.API})
    if (!e.Text(*text)) return Refuse();
  if (!e.Collections(r.Messages, r.Configs) || e.Out().size() > kMaxPayload) return Refuse();
  return std::move(e.Out());
}

WireResult<Request> UnmarshalRequest(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return Refuse();
  Decoder d(payload);
  Request r;
  r.ID = d.U64();
  r.Op = d.U32();
  r.Handle = d.U32();
  r.Object = d.U32();
  r.Flags = d.U32();
  r.Protocol = d.U32();
  r.Rate = d.U32();
  r.Timeout = d.U32();
  r.Ioctl = d.U32();
  r.Count = d.U32();
  // Read into locals first, because two reads written as arguments of one call could run in either
  // order and swap the counts.
  uint32_t message_count = d.U32();
  uint32_t config_count = d.U32();
  d.Collections(message_count, config_count, r.Messages, r.Configs);
  // The only check after decoding starts. A short payload leaves zeros in the later fields, so the
  // record means nothing until Finish has agreed.
  if (!d.Finish() || !ValidRequest(r)) return Refuse();
  return r;
}

WireResult<Response> UnmarshalResponse(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return Refuse();
  Decoder d(payload);
  Response r;
  r.ID = d.U64();
  r.Op = d.U32();
  r.Status = d.U32();
  r.Handle = d.U32();
  r.Count = d.U32();
  r.Value = d.U32();
  r.VendorMS = d.U32();
  uint32_t message_count = d.U32();
  uint32_t config_count = d.U32();
  // The texts have to be consumed before the collections, since each one's length decides where
  // the next part begins.
  r.Error = d.Text();
  r.Firmware = d.Text();
  r.DLL = d.Text();
  r.API = d.Text();
  d.Collections(message_count, config_count, r.Messages, r.Configs);
  if (!d.Finish() || !ValidResponse(r)) return Refuse();
  return r;
}

namespace {

WireResult<std::vector<uint8_t>> Framed(std::span<const uint8_t> payload) {
  // An empty payload is refused because the reader treats a length of 0 as invalid.
  if (payload.empty() || payload.size() > kMaxPayload) return std::unexpected(InvalidPacket());
  std::vector<uint8_t> frame(kFrameHeaderSize + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  // Low byte first: a payload of 300 bytes gets the header 2C 01 00 00.
  for (size_t i = 0; i < kFrameHeaderSize; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

}  // namespace

WireResult<void> WriteFrame(WireWriter& writer, std::span<const uint8_t> payload) {
  auto frame = Framed(payload);
  if (!frame) return std::unexpected(frame.error());
  auto written = writer.Write(*frame);
  if (!written) return std::unexpected(written.error());
  // The rest is not retried, so after this error the stream holds only part of a frame.
  if (*written < frame->size())
    return std::unexpected(WireError{WireError::Code::kShortWrite, "short write"});
  return {};
}

WireResult<std::vector<uint8_t>> FramedRequest(const Request& request) {
  auto payload = MarshalRequest(request);
  if (!payload) return std::unexpected(payload.error());
  return Framed(*payload);
}

WireResult<std::vector<uint8_t>> FramedResponse(const Response& response) {
  auto payload = MarshalResponse(response);
  if (!payload) return std::unexpected(payload.error());
  return Framed(*payload);
}

WireResult<std::vector<uint8_t>> ReadFrame(WireReader& reader) {
  uint8_t header[kFrameHeaderSize];
  if (auto ok = ReadFull(reader, header); !ok) return std::unexpected(ok.error());
  const uint32_t n = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                     uint32_t{header[3]} << 24;
  // Checked before the allocation, so a length from the stream cannot ask for more than
  // kMaxPayload bytes. After a refusal the payload is still unread, and the stream no longer
  // stands at the start of a frame.
  if (n == 0 || n > kMaxPayload) return std::unexpected(InvalidPacket());
  std::vector<uint8_t> payload(n);
  // A stream that ends right after the header also reports kEndOfStream, because ReadFull judges
  // each buffer by itself. That code alone does not prove an end between frames.
  if (auto ok = ReadFull(reader, payload); !ok) return std::unexpected(ok.error());
  return payload;
}

WireResult<void> WriteRequest(WireWriter& writer, const Request& request) {
  // Encoding comes first, so a refused record puts nothing on the stream.
  auto payload = MarshalRequest(request);
  if (!payload) return std::unexpected(payload.error());
  return WriteFrame(writer, *payload);
}

WireResult<void> WriteResponse(WireWriter& writer, const Response& response) {
  auto payload = MarshalResponse(response);
  if (!payload) return std::unexpected(payload.error());
  return WriteFrame(writer, *payload);
}

WireResult<Request> ReadRequest(WireReader& reader) {
  auto payload = ReadFrame(reader);
  if (!payload) return std::unexpected(payload.error());
  // The whole frame has been consumed by now, so a payload refused here leaves the stream at the
  // next frame, unlike a refused length.
  return UnmarshalRequest(*payload);
}

WireResult<Response> ReadResponse(WireReader& reader) {
  auto payload = ReadFrame(reader);
  if (!payload) return std::unexpected(payload.error());
  return UnmarshalResponse(*payload);
}

}  // namespace movra::j2534
