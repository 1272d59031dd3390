/*
 * Builds tables of sample requests, responses, payloads and framed streams, each with its expected
 * outcome, and checks the wire codec against them. The check functions return failure texts
 * instead of stopping, so an empty vector means success and one run can report several faults. A
 * second, rule-free encoder written here gives the reference bytes: the codec's encoder must match
 * it, and it is also what carries invalid records to the decoder. Small in-memory readers and
 * writers stand in for the transport to test chunked reads, short writes and errors. A seeded
 * generator adds round trips of random valid records.
 */
#include "j2534/wire_cases.h"

#include <algorithm>
#include <utility>

namespace movra::j2534::cases {

namespace {

// Appends the word low byte first, whatever the byte order of the host: 500000 is 0x0007A120 and
// becomes 20 A1 07 00.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes no counts of its own: the two element counts belong to the fixed header, so the caller
// must have put them there first. Messages come before configs, and nothing separates the two
// lists.
void PutCollections(std::vector<uint8_t>& out, const std::vector<Message>& messages,
                    const std::vector<Config>& configs) {
  for (const Message& m : messages) {
    // Six words make a 24-byte message header. The data size is the fifth word, at offset 16 of
    // the message, ahead of ExtraDataIndex; PayloadCases patches it by that offset.
    for (uint32_t w : {m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp,
                       static_cast<uint32_t>(m.Data.size()), m.ExtraDataIndex})
      Put32(out, w);
    out.insert(out.end(), m.Data.begin(), m.Data.end());
  }
  for (const Config& c : configs) {
    Put32(out, c.Parameter);
    Put32(out, c.Value);
  }
}

// The length counts bytes, not characters, and there is no terminator. An empty text still takes
// the four bytes of its length.
void PutText(std::vector<uint8_t>& out, const std::string& s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

Message Msg(size_t data_size, uint32_t tx_flags = 0) {
  Message m;
  m.TxFlags = tx_flags;
  m.Data.resize(data_size);
  // Gives the bytes 1, 8, 15, 22 and so on, modulo 256. Neighbours always differ and the pattern
  // repeats only after 256 bytes, so a lost or shifted byte shows up in a comparison.
  for (size_t i = 0; i < data_size; ++i) m.Data[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

// A message whose five header fields are 0 (the byte-array shape of some IOCTLs).
Message Bytes(size_t n) { return Msg(n); }

// The messages differ only in Timestamp, which is the index, so a swapped or repeated message is
// noticed. ProtocolID is set, so these do not have the all-zero header that some IOCTLs demand;
// use Bytes for those.
std::vector<Message> Msgs(size_t count, size_t data_size = 4) {
  std::vector<Message> out;
  for (size_t i = 0; i < count; ++i) {
    Message m = Msg(data_size);
    m.ProtocolID = 6;
    m.Timestamp = static_cast<uint32_t>(i);
    out.push_back(std::move(m));
  }
  return out;
}

// Cfgs(2) gives the pairs {1, 0} and {2, 3}: parameters start at 1 and no two entries are equal.
std::vector<Config> Cfgs(size_t count) {
  std::vector<Config> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back({static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i * 3)});
  return out;
}

// The ID must not be 0, since a request with ID 0 is refused. With a valid base, a case that
// changes one field tests the rule for that field.
Request Req(uint32_t op) {
  Request r;
  r.ID = 42;
  r.Op = op;
  r.Handle = 7;
  return r;
}

// With the defaults this is a bare IOCTL on object 0 with no collections. Many refused cases below
// lean on that, adding just the part that breaks the rule.
Request Ioctl(uint32_t ioctl, std::vector<Message> messages = {}, std::vector<Config> configs = {},
              uint32_t object = 0) {
  Request r = Req(kOpIoctl);
  r.Ioctl = ioctl;
  r.Messages = std::move(messages);
  r.Configs = std::move(configs);
  r.Object = object;
  return r;
}

// A record changed by f (a request or a response).
template <class Record, class F>
Record With(Record r, F f) {
  // The record was taken by value, so f edits a private copy and the caller's record stays as it
  // was.
  f(r);
  return r;
}

// Unlike Req, it takes the ID from the caller, because the response rules tie ID and op together:
// 0 is valid for both or for neither.
Response Resp(uint64_t id, uint32_t op) {
  Response r;
  r.ID = id;
  r.Op = op;
  return r;
}

// Hands out the stream in chunks and counts what it handed out.
class ChunkReader : public WireReader {
 public:
  ChunkReader(std::vector<uint8_t> data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  WireResult<size_t> Read(std::span<uint8_t> buf) override {
    // Never more than the buffer holds, the chunk size or what is left. Once the data is used up
    // this yields 0, which the frame cases expect to be taken as the end of the stream. A chunk of
    // 0 would look like that at once, so it must be at least 1.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Lets a check prove that the frame reader took no byte beyond the frame it returned or refused.
  size_t consumed() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Fails on the first call with a fixed error, so a check can compare code and text after they have
// passed through the frame reader.
class FailingReader : public WireReader {
 public:
  WireResult<size_t> Read(std::span<uint8_t>) override {
    return std::unexpected(WireError{WireError::Code::kStream, "read: connection reset"});
  }
};

// Keeps the accepted bytes and counts calls, including failed ones. A count of 0 therefore proves
// that a refused record never reached the writer.
class RecordingWriter : public WireWriter {
 public:
  explicit RecordingWriter(size_t accept = SIZE_MAX, bool fail = false)
      : accept_(accept), fail_(fail) {}
  WireResult<size_t> Write(std::span<const uint8_t> buf) override {
    ++calls;
    if (fail_) return std::unexpected(WireError{WireError::Code::kStream, "write: broken pipe"});
    // The limit holds per call, not in total. Accepting less than offered is reported as a success
    // with a smaller count, which is how a short write looks to the caller.
    size_t n = std::min(buf.size(), accept_);
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::vector<uint8_t> bytes;
  int calls = 0;

 private:
  size_t accept_;
  bool fail_;
};

// The length prefix and the real number of payload bytes are set separately, so a frame can
// promise more than it delivers: Frame(10, 3) announces 10 bytes and carries 3.
std::vector<uint8_t> Frame(uint32_t length, size_t payload_bytes) {
  std::vector<uint8_t> out;
  Put32(out, length);
  out.resize(out.size() + payload_bytes, 0xAB);
  return out;
}

// Takes lower-case digits in pairs, with spaces allowed between pairs but not inside one. "7e"
// becomes 7 << 4 | 14, that is 0x7E. Upper-case digits would give wrong values, and a lone last
// digit is dropped.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    i += 2;
  }
  return out;
}

std::string CodeName(WireError::Code code) {
  switch (code) {
    case WireError::Code::kInvalidPacket:
      return "invalid packet";
    case WireError::Code::kEndOfStream:
      return "end of stream";
    case WireError::Code::kUnexpectedEnd:
      return "unexpected end";
    case WireError::Code::kShortWrite:
      return "short write";
    case WireError::Code::kStream:
      return "stream error";
  }
  // Reached just for a value that is none of the enumerators, which the switch leaves without a
  // default.
  return "?";
}

void Expect(std::vector<std::string>& failures, bool ok, std::string what) {
  // The text is built by the caller even when the check passes, so an argument must not touch an
  // error or a value that may be absent.
  if (!ok) failures.push_back(std::move(what));
}

// The refusal of the codec: the one error, with its text.
void ExpectInvalid(std::vector<std::string>& failures, const WireError& e,
                   const std::string& what) {
  // Code and text are both compared, so a change to the codec's wording fails these checks too.
  Expect(failures, e.code == WireError::Code::kInvalidPacket && e.text == "invalid J2534 packet",
         what + ": wrong error " + CodeName(e.code) + " \"" + e.text + "\"");
}

}  // namespace

// Applies no rules, so it can lay out records that MarshalRequest refuses and show whether the
// decoder refuses them by itself. The result is the bare payload, without the length prefix of a
// frame.
std::vector<uint8_t> EncodeRequestUnchecked(const Request& r) {
  std::vector<uint8_t> out;
  Put32(out, static_cast<uint32_t>(r.ID));
  Put32(out, static_cast<uint32_t>(r.ID >> 32));
  // Eleven words after the 8-byte ID make a 52-byte header. The message count lands at offset 44
  // and the config count at 48, the places PayloadCases patches. Reordering this list moves both.
  for (uint32_t w :
       {r.Op, r.Handle, r.Object, r.Flags, r.Protocol, r.Rate, r.Timeout, r.Ioctl, r.Count,
        static_cast<uint32_t>(r.Messages.size()), static_cast<uint32_t>(r.Configs.size())})
    Put32(out, w);
  PutCollections(out, r.Messages, r.Configs);
  return out;
}

// The counterpart for responses. The fixed part is 40 bytes: the ID and eight words, with the
// message count at offset 32 and the config count at 36. The texts follow it and come before the
// collections.
std::vector<uint8_t> EncodeResponseUnchecked(const Response& r) {
  std::vector<uint8_t> out;
  Put32(out, static_cast<uint32_t>(r.ID));
  Put32(out, static_cast<uint32_t>(r.ID >> 32));
  for (uint32_t w :
       {r.Op, r.Status, r.Handle, r.Count, r.Value, r.VendorMS,
        static_cast<uint32_t>(r.Messages.size()), static_cast<uint32_t>(r.Configs.size())})
    Put32(out, w);
  // The order is part of the layout. Error comes first, so its length always sits at offset 40.
  for (const std::string* s : {&r.Error, &r.Firmware, &r.DLL, &r.API}) PutText(out, *s);
  PutCollections(out, r.Messages, r.Configs);
  return out;
}

// Each entry holds a name, the record, whether the codec must accept it and, optionally, its
// encoded size. Limits are tested in pairs, the last accepted value next to the first refused one,
// so moving a limit in the codec means changing both entries.
std::vector<RequestCase> RequestCases() {
  std::vector<RequestCase> c;
  // Scalar rules of every request.
  c.push_back({"open", Req(kOpOpen), true, 52});
  c.push_back({"ID 0", With(Req(kOpOpen), [](Request& r) { r.ID = 0; }), false});
  // Sets all 64 bits, so both words of the ID must survive the round trip.
  c.push_back({"ID above 32 bits", With(Req(kOpOpen), [](Request& r) { r.ID = ~0ull; }), true});
  c.push_back({"op 0", Req(0), false});
  c.push_back({"op 14", Req(14), false});
  // The highest accepted op, next to the refused 14.
  c.push_back({"op 13", Req(kOpSetProgrammingVoltage), true});
  c.push_back({"read count 32", With(Req(kOpReadMsgs), [](Request& r) { r.Count = 32; }), true});
  c.push_back({"read count 33", With(Req(kOpReadMsgs), [](Request& r) { r.Count = 33; }), false});
  // The limit of 32 on Count holds even for an op that moves no messages.
  c.push_back({"close count 33", With(Req(kOpClose), [](Request& r) { r.Count = 33; }), false});
  // ReadMsgs.
  c.push_back(
      {"read timeout 60000", With(Req(kOpReadMsgs), [](Request& r) { r.Timeout = 60000; }), true});
  // 60000 is the last accepted timeout for a read; the same limit is tested for writes below.
  c.push_back(
      {"read timeout 60001", With(Req(kOpReadMsgs), [](Request& r) { r.Timeout = 60001; }), false});
  c.push_back({"read with a message",
               With(Req(kOpReadMsgs), [](Request& r) { r.Count = 1, r.Messages = Msgs(1); }),
               false});
  c.push_back({"read with a config",
               With(Req(kOpReadMsgs), [](Request& r) { r.Configs = Cfgs(1); }), false});
  // WriteMsgs.
  c.push_back({"write count 2, 2 messages",
               With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 2, r.Messages = Msgs(2); }),
               true});
  // In a write, Count must equal the number of messages carried. In a read, Count goes with an
  // empty message list.
  c.push_back({"write count 3, 2 messages",
               With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 3, r.Messages = Msgs(2); }),
               false});
  // The equality rule is met by 0 and 0, so an empty write is valid.
  c.push_back({"write count 0, no messages", Req(kOpWriteMsgs), true});
  c.push_back({"write timeout 60001",
               With(Req(kOpWriteMsgs),
                    [](Request& r) { r.Count = 1, r.Messages = Msgs(1), r.Timeout = 60001; }),
               false});
  c.push_back({"write with a config",
               With(Req(kOpWriteMsgs),
                    [](Request& r) { r.Count = 1, r.Messages = Msgs(1), r.Configs = Cfgs(1); }),
               false});
  // 52 bytes of request header, 24 of message header and 4128 of data make 4204. One more data
  // byte is refused.
  c.push_back({"message of 4128 bytes",
               With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 1, r.Messages = Msgs(1, 4128); }),
               true, 52 + 24 + 4128});
  c.push_back({"message of 4129 bytes",
               With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 1, r.Messages = Msgs(1, 4129); }),
               false});
  // Both limits at once: 52 + 32 * 4152 = 132916 bytes.
  c.push_back(
      {"largest write",
       With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 32, r.Messages = Msgs(32, 4128); }), true,
       52 + 32 * (24 + 4128)});
  c.push_back({"33 messages",
               With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 32, r.Messages = Msgs(33, 1); }),
               false});
  // A message without data is valid and still takes its 24-byte header.
  c.push_back({"empty message data",
               With(Req(kOpWriteMsgs), [](Request& r) { r.Count = 1, r.Messages = Msgs(1, 0); }),
               true, 52 + 24});
  // Filters and periodic messages.
  for (size_t n : {0, 1, 4})
    c.push_back({"filter with " + std::to_string(n) + " messages",
                 With(Req(kOpStartMsgFilter), [n](Request& r) { r.Messages = Msgs(n); }), false});
  // Two or three messages are the accepted numbers for a filter. Count stays 0 here, so it is not
  // tied to the list as it is for a write.
  for (size_t n : {2, 3})
    c.push_back({"filter with " + std::to_string(n) + " messages",
                 With(Req(kOpStartMsgFilter), [n](Request& r) { r.Messages = Msgs(n); }), true});
  c.push_back(
      {"filter with a config",
       With(Req(kOpStartMsgFilter), [](Request& r) { r.Messages = Msgs(2), r.Configs = Cfgs(1); }),
       false});
  c.push_back({"periodic with 1 message",
               With(Req(kOpStartPeriodicMsg), [](Request& r) { r.Messages = Msgs(1); }), true});
  for (size_t n : {0, 2})
    c.push_back({"periodic with " + std::to_string(n) + " messages",
                 With(Req(kOpStartPeriodicMsg), [n](Request& r) { r.Messages = Msgs(n); }), false});
  // Ops that carry no collections.
  for (uint32_t op : {kOpOpen, kOpClose, kOpConnect, kOpDisconnect, kOpStopMsgFilter,
                      kOpStopPeriodicMsg, kOpReadVersion, kOpSetProgrammingVoltage}) {
    // Each op is tried with a single extra message and then a single extra config, so either one
    // alone must be enough for a refusal.
    c.push_back({"op " + std::to_string(op) + " with a message",
                 With(Req(op), [](Request& r) { r.Messages = Msgs(1); }), false});
    c.push_back({"op " + std::to_string(op) + " with a config",
                 With(Req(op), [](Request& r) { r.Configs = Cfgs(1); }), false});
  }
  c.push_back(
      {"connect fields",
       With(Req(kOpConnect), [](Request& r) { r.Protocol = 6, r.Flags = 0x800, r.Rate = 500000; }),
       true});
  // IOCTLs.
  for (uint32_t id : {kIoctlGetConfig, kIoctlSetConfig}) {
    std::string n = id == kIoctlGetConfig ? "GET_CONFIG" : "SET_CONFIG";
    // With object 0 the request carries the config list, up to 128 entries of 8 bytes: 52 + 1024 =
    // 1076 bytes. An empty list is valid as well.
    c.push_back({n + " object 0, 128 configs", Ioctl(id, {}, Cfgs(128), 0), true, 52 + 128 * 8});
    c.push_back({n + " object 0, no configs", Ioctl(id, {}, {}, 0), true});
    c.push_back({n + " object 0, 129 configs", Ioctl(id, {}, Cfgs(129), 0), false});
    // Object 1 is accepted without entries, but a single config makes it invalid. Object 2 is
    // refused even with empty lists.
    c.push_back({n + " object 1, no configs", Ioctl(id, {}, {}, 1), true});
    c.push_back({n + " object 1, one config", Ioctl(id, {}, Cfgs(1), 1), false});
    c.push_back({n + " object 2", Ioctl(id, {}, {}, 2), false});
    c.push_back({n + " with a message", Ioctl(id, Msgs(1), Cfgs(1), 0), false});
  }
  // Needs exactly one message of exactly one byte whose other header fields are 0. The object may
  // go up to 2; the cases after this one break one condition each.
  c.push_back({"FIVE_BAUD_INIT", Ioctl(kIoctlFiveBaudInit, {Bytes(1)}, {}, 2), true});
  c.push_back({"FIVE_BAUD_INIT 2-byte message", Ioctl(kIoctlFiveBaudInit, {Bytes(2)}), false});
  c.push_back({"FIVE_BAUD_INIT no message", Ioctl(kIoctlFiveBaudInit), false});
  c.push_back({"FIVE_BAUD_INIT object 3", Ioctl(kIoctlFiveBaudInit, {Bytes(1)}, {}, 3), false});
  c.push_back({"FIVE_BAUD_INIT TxFlags", Ioctl(kIoctlFiveBaudInit, {Msg(1, 0x40)}), false});
  c.push_back({"FIVE_BAUD_INIT ExtraDataIndex",
               With(Ioctl(kIoctlFiveBaudInit, {Bytes(1)}),
                    [](Request& r) { r.Messages[0].ExtraDataIndex = 1; }),
               false});
  c.push_back(
      {"FIVE_BAUD_INIT with a config", Ioctl(kIoctlFiveBaudInit, {Bytes(1)}, Cfgs(1)), false});
  // Looser than the five-baud rule: the message may be left out and may carry TxFlags. More than
  // one message, object 2 or a config is still refused.
  c.push_back({"FAST_INIT TxFlags", Ioctl(kIoctlFastInit, {Msg(3, 0x40)}, {}, 1), true});
  c.push_back({"FAST_INIT no message", Ioctl(kIoctlFastInit), true});
  c.push_back({"FAST_INIT 2 messages", Ioctl(kIoctlFastInit, Msgs(2)), false});
  c.push_back({"FAST_INIT object 2", Ioctl(kIoctlFastInit, Msgs(1), {}, 2), false});
  c.push_back({"FAST_INIT with a config", Ioctl(kIoctlFastInit, {}, Cfgs(1)), false});
  for (uint32_t id : {kIoctlAddToFunctMsgLookupTable, kIoctlDeleteFromFunctMsgLookupTable,
                      kIoctlSetPollResponse}) {
    std::string n = "IOCTL " + std::to_string(id);
    // These three share one rule: a single message with zero header fields, object 0 and no
    // configs. The data length is not fixed to one byte, as the five-byte array shows.
    c.push_back({n + " byte array", Ioctl(id, {Bytes(5)}), true});
    c.push_back({n + " TxFlags", Ioctl(id, {Msg(5, 0x40)}), false});
    c.push_back({n + " object 1", Ioctl(id, {Bytes(5)}, {}, 1), false});
    c.push_back({n + " no message", Ioctl(id), false});
    c.push_back({n + " 2 messages", Ioctl(id, {Bytes(1), Bytes(1)}), false});
    c.push_back({n + " with a config", Ioctl(id, {Bytes(1)}, Cfgs(1)), false});
  }
  // Flags must fit in one byte for this IOCTL, hence the pair 255 and 256.
  c.push_back({"BECOME_MASTER flags 255",
               With(Ioctl(kIoctlBecomeMaster), [](Request& r) { r.Flags = 255; }), true});
  c.push_back({"BECOME_MASTER flags 256",
               With(Ioctl(kIoctlBecomeMaster), [](Request& r) { r.Flags = 256; }), false});
  c.push_back({"BECOME_MASTER with a message", Ioctl(kIoctlBecomeMaster, {Bytes(1)}), false});
  c.push_back({"CLEAR_RX_BUFFER", Ioctl(kIoctlClearRxBuffer), true});
  c.push_back({"CLEAR_RX_BUFFER with a message", Ioctl(kIoctlClearRxBuffer, Msgs(1)), false});
  c.push_back({"CLEAR_RX_BUFFER with a config", Ioctl(kIoctlClearRxBuffer, {}, Cfgs(1)), false});
  // Six messages pass and five do not, so a partly filled list is refused.
  c.push_back({"DiCE filter 6 messages", Ioctl(kIoctlDiceXonXoffFilter, Msgs(6)), true});
  c.push_back({"DiCE filter 5 messages", Ioctl(kIoctlDiceXonXoffFilter, Msgs(5)), false});
  c.push_back(
      {"DiCE filter with a config", Ioctl(kIoctlDiceXonXoffFilter, Msgs(6), Cfgs(1)), false});
  // An IOCTL number of 0x10000 has no rule of its own for the scalars, so values such as object 9
  // pass.
  c.push_back({"vendor IOCTL scalars",
               With(Ioctl(0x10000),
                    [](Request& r) { r.Object = 9, r.Flags = 1, r.Protocol = 2, r.Rate = 3; }),
               true});
  return c;
}

std::vector<ResponseCase> ResponseCases() {
  std::vector<ResponseCase> c;
  // ID 0 is valid together with op 0 and in no other pairing, as the next two cases show. The 16
  // bytes are the lengths of four empty texts.
  c.push_back({"start-up response", Resp(0, 0), true, 40 + 16});
  c.push_back({"ID 0, op 5", Resp(0, 5), false});
  c.push_back({"ID 9, op 0", Resp(9, 0), false});
  c.push_back({"op 14", Resp(9, 14), false});
  c.push_back({"count 32", With(Resp(9, kOpReadMsgs), [](Response& r) { r.Count = 32; }), true});
  c.push_back({"count 33", With(Resp(9, kOpReadMsgs), [](Response& r) { r.Count = 33; }), false});
  c.push_back({"failed call",
               With(Resp(9, kOpConnect),
                    [](Response& r) { r.Status = 0x08, r.Error = "设备未连接", r.VendorMS = 12; }),
               true});
  // The three texts add 3, 7 and 5 bytes to the 40 + 16 of an empty response, 71 in all.
  c.push_back({"versions",
               With(Resp(9, kOpReadVersion),
                    [](Response& r) { r.Firmware = "1.2", r.DLL = "04.04.1", r.API = "04.04"; }),
               true, 40 + 16 + 3 + 7 + 5});
  c.push_back({"text of 1024 bytes",
               With(Resp(9, 1), [](Response& r) { r.API = std::string(1024, 'a'); }), true,
               40 + 16 + 1024});
  // Each of the four texts is checked.
  for (int field = 0; field < 4; ++field) {
    // Returns a reference into the response it is given, chosen by index. The array of pointers is
    // rebuilt on each call because With works on a copy at another address.
    auto text = [field](Response& r) -> std::string& {
      std::string* f[] = {&r.Error, &r.Firmware, &r.DLL, &r.API};
      return *f[field];
    };
    std::string n = "text " + std::to_string(field);
    c.push_back({n + " of 1025 bytes",
                 With(Resp(9, 1), [&](Response& r) { text(r) = std::string(1025, 'a'); }), false});
    // In order: a byte that never occurs in UTF-8, an overlong zero, a surrogate, a cut three-byte
    // character, a value above U+10FFFF, a lone continuation byte and a five-byte form. The case
    // name shows the first byte, so the second one reads 97, for the leading "a".
    for (const char* bad : {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80",
                            "\x80", "\xf8\x88\x80\x80\x80"})
      c.push_back({n + " invalid UTF-8 " + std::to_string(static_cast<uint8_t>(bad[0])),
                   With(Resp(9, 1), [&](Response& r) { text(r) = bad; }), false});
  }
  // The highest code point, U+10FFFF, is valid, and so is the noncharacter U+FFFF. Refusing those
  // would be stricter than the format.
  c.push_back(
      {"valid four-byte UTF-8",
       With(Resp(9, 1),
            [](Response& r) { r.Error = "\xf0\x9f\x9a\x97 \xf4\x8f\xbf\xbf \xef\xbf\xbf"; }),
       true});
  // Every collection and text at its limit: 40 + 4 * (4 + 1024) + 32 * (24 + 4128) + 128 * 8 =
  // 138040.
  c.push_back({"largest response",
               With(Resp(9, kOpIoctl),
                    [](Response& r) {
                      r.Count = 32, r.Messages = Msgs(32, 4128), r.Configs = Cfgs(128);
                      r.Error = r.Firmware = r.DLL = r.API = std::string(1024, 'x');
                    }),
               true, 138040});
  c.push_back({"33 messages",
               With(Resp(9, kOpReadMsgs), [](Response& r) { r.Messages = Msgs(33); }), false});
  c.push_back(
      {"129 configs", With(Resp(9, kOpIoctl), [](Response& r) { r.Configs = Cfgs(129); }), false});
  c.push_back({"message of 4129 bytes",
               With(Resp(9, kOpReadMsgs), [](Response& r) { r.Messages = Msgs(1, 4129); }), false});
  // Count and the number of messages are independent in a response.
  c.push_back({"count differs from messages",
               With(Resp(9, kOpReadMsgs), [](Response& r) { r.Count = 0, r.Messages = Msgs(2); }),
               true});
  return c;
}

// Starts from three valid payloads and damages copies of them, which reaches faults that no record
// can express, such as cuts, left-over bytes and false counts. The offsets used below depend on
// the exact shape of these bases.
std::vector<PayloadCase> PayloadCases() {
  std::vector<PayloadCase> c;
  Request write = Req(kOpWriteMsgs);
  write.Count = 1;
  write.Messages = Msgs(1, 8);
  // 84 bytes: 52 of header, 24 of message header and 8 of data.
  const std::vector<uint8_t> write_bytes = EncodeRequestUnchecked(write);
  Request get = Ioctl(kIoctlGetConfig, {}, Cfgs(2));
  const std::vector<uint8_t> get_bytes = EncodeRequestUnchecked(get);
  Response read = Resp(9, kOpReadMsgs);
  read.Count = 1;
  read.Messages = Msgs(1, 8);
  read.Error = "e";
  // 89 bytes: 40 of header, 5 for the one-letter Error, 12 for three empty texts and 32 for the
  // message.
  const std::vector<uint8_t> read_bytes = EncodeResponseUnchecked(read);

  // The vector comes in by value, so the base payload stays whole for the later cases. The same
  // holds for the other two helpers.
  auto cut = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  auto plus = [](std::vector<uint8_t> v, uint8_t b) {
    v.push_back(b);
    return v;
  };
  // Overwrites four bytes low byte first, as Put32 writes them. The offset plus 4 must not pass
  // the end, since nothing checks it.
  auto patch = [](std::vector<uint8_t> v, size_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(word >> (8 * i));
    return v;
  };

  c.push_back({"request as encoded", false, write_bytes, true});
  c.push_back({"request with configs", false, get_bytes, true});
  c.push_back({"response as encoded", true, read_bytes, true});
  c.push_back({"empty request payload", false, {}, false});
  c.push_back({"empty response payload", true, {}, false});
  c.push_back({"request cut inside the header", false, cut(write_bytes, 51), false});
  c.push_back({"request cut after the ID", false, cut(write_bytes, 8), false});
  c.push_back({"response cut inside the header", true, cut(read_bytes, 39), false});
  // 45 is 40 + 4 + 1, just after the text of Error, so the length of the next text is missing.
  c.push_back({"response cut inside a text", true, cut(read_bytes, 45), false});
  // One byte short of the size that the message header announces.
  c.push_back(
      {"request cut inside message data", false, cut(write_bytes, write_bytes.size() - 1), false});
  // Removes the value of the second config and leaves its parameter: 64 of 68 bytes remain.
  c.push_back(
      {"request cut inside the configs", false, cut(get_bytes, get_bytes.size() - 4), false});
  c.push_back({"request with a byte left over", false, plus(write_bytes, 0), false});
  c.push_back({"request with configs and a byte left over", false, plus(get_bytes, 0), false});
  c.push_back({"response with a byte left over", true, plus(read_bytes, 0), false});
  // Header counts that lie about what follows.
  c.push_back({"message count 33", false, patch(write_bytes, 44, 33), false});
  // Offset 48 is the config count of the request header.
  c.push_back({"config count 129", false, patch(get_bytes, 48, 129), false});
  // The header now claims one config, which leaves the second one as 8 unread bytes. The decoder
  // must refuse a payload it does not use up.
  c.push_back({"config count 1 of 2", false, patch(get_bytes, 48, 1), false});
  c.push_back({"response message count 33", true, patch(read_bytes, 32, 33), false});
  c.push_back({"response config count 129", true, patch(read_bytes, 36, 129), false});
  // A data size above the limit, with enough bytes behind it.
  {
    Request big = write;
    big.Messages[0].Data.resize(4129);
    c.push_back({"data size 4129", false, EncodeRequestUnchecked(big), false});
    // 52 + 16 is the data size of the first message. In 32-bit arithmetic 76 + 0xFFFFFFFF wraps to
    // 75, so this catches a bounds test that adds before it compares.
    c.push_back(
        {"data size field too large", false, patch(write_bytes, 52 + 16, 0xFFFFFFFF), false});
  }
  c.push_back({"response text length 1025", true,
               [&] {
                 Response r = Resp(9, 1);
                 r.Error = std::string(1025, 'a');
                 return EncodeResponseUnchecked(r);
               }(),
               false});
  // The same trap for a text: 44 + 0xFFFFFFF0 wraps to 28 in 32 bits.
  c.push_back({"response text length huge", true, patch(read_bytes, 40, 0xFFFFFFF0), false});
  c.push_back({"payload of 262145 bytes", false, std::vector<uint8_t>(262145), false});
  c.push_back({"response payload of 262145 bytes", true, std::vector<uint8_t>(262145), false});
  // The validity rules apply to decoded records as well.
  c.push_back({"decoded request with ID 0", false, patch(write_bytes, 0, 0), false});
  c.push_back({"decoded response with ID 0", true, patch(patch(read_bytes, 0, 0), 4, 0), false});
  return c;
}

// Each entry holds the stream, the chunk size of the reader, whether a frame must come out, the
// error code, the bytes that may be consumed and the payload size. Where a frame is expected, the
// code is only a filler and is not compared.
std::vector<FrameCase> FrameCases() {
  using C = WireError::Code;
  std::vector<FrameCase> c;
  // No byte at all means an orderly end. Two of the four length bytes, in the next case, mean a
  // broken one.
  c.push_back({"empty stream", {}, 64, false, C::kEndOfStream, 0, 0});
  c.push_back({"two bytes of a length", {1, 0}, 64, false, C::kUnexpectedEnd, 2, 0});
  // A bad length must be refused from the prefix alone: 4 bytes are consumed although payload
  // bytes follow.
  c.push_back({"length 0", Frame(0, 16), 64, false, C::kInvalidPacket, 4, 0});
  c.push_back({"length 262145", Frame(262145, 64), 64, false, C::kInvalidPacket, 4, 0});
  c.push_back({"length 0xFFFFFFFF", Frame(0xFFFFFFFF, 8), 64, false, C::kInvalidPacket, 4, 0});
  // The largest accepted payload, 4 + 262144 bytes in all. The chunk of 65536 forces the reader to
  // collect it over several reads.
  c.push_back({"length 262144", Frame(262144, 262144), 65536, true, C::kStream, 262148, 262144});
  c.push_back({"one byte at a time", Frame(5, 5), 1, true, C::kStream, 9, 5});
  // When no payload byte follows the prefix, the expected code is still the end of the stream,
  // with 4 bytes consumed. Once part of the payload has arrived, as in the next case, it is the
  // unexpected end after 4 + 3 = 7 bytes.
  c.push_back({"end after the length", Frame(10, 0), 64, false, C::kEndOfStream, 4, 0});
  c.push_back({"end inside the payload", Frame(10, 3), 64, false, C::kUnexpectedEnd, 7, 0});
  c.push_back({"next frame left unread",
               [] {
                 // The second frame adds 6 bytes that must stay in the stream: just 4 + 3 = 7 are
                 // consumed, so the next read would begin at a frame boundary.
                 auto v = Frame(3, 3);
                 auto w = Frame(2, 2);
                 v.insert(v.end(), w.begin(), w.end());
                 return v;
               }(),
               64, true, C::kStream, 7, 3});
  return c;
}

namespace {

// Encoder and decoder must agree on a record: both accept it (and then the encoding is the
// layout and decodes back to the record), or both refuse it with the one error.
template <class Record, class Marshal, class Unmarshal, class Unchecked>
std::vector<std::string> CheckRecord(const Record& record, bool valid, size_t encoded_size,
                                     Marshal marshal, Unmarshal unmarshal, Unchecked unchecked) {
  std::vector<std::string> f;
  auto encoded = marshal(record);
  const std::vector<uint8_t> raw = unchecked(record);
  // Decodes the reference bytes and not the encoder's output, so the decoder is tested even when
  // the encoder refuses the record or gets it wrong.
  auto decoded = unmarshal(raw);
  if (valid) {
    Expect(f, encoded.has_value(), "encoder refused a valid record");
    Expect(f, decoded.has_value(), "decoder refused a valid record");
    if (encoded) {
      Expect(f, *encoded == raw, "encoding differs from the layout");
      // A size of 0 means that the case states none.
      if (encoded_size != 0)
        Expect(f, encoded->size() == encoded_size,
               "encoded size " + std::to_string(encoded->size()) + ", want " +
                   std::to_string(encoded_size));
    }
    if (decoded) Expect(f, *decoded == record, "decoded record differs");
  } else {
    Expect(f, !encoded.has_value(), "encoder accepted an invalid record");
    if (!encoded) ExpectInvalid(f, encoded.error(), "encoder");
    Expect(f, !decoded.has_value(), "decoder accepted an invalid record");
    if (!decoded) ExpectInvalid(f, decoded.error(), "decoder");
  }
  return f;
}

}  // namespace

std::vector<std::string> CheckRequestCase(const RequestCase& c) {
  std::vector<std::string> f = CheckRecord(c.request, c.valid, c.encoded_size, MarshalRequest,
                                           UnmarshalRequest, EncodeRequestUnchecked);
  // Only the accepting side is asked here; the refusals are seen through the encoder and the
  // decoder.
  if (c.valid) Expect(f, ValidRequest(c.request), "ValidRequest refused a valid request");
  return f;
}

std::vector<std::string> CheckResponseCase(const ResponseCase& c) {
  return CheckRecord(c.response, c.valid, c.encoded_size, MarshalResponse, UnmarshalResponse,
                     EncodeResponseUnchecked);
}

std::vector<std::string> CheckPayloadCase(const PayloadCase& c) {
  std::vector<std::string> f;
  bool ok;
  if (c.response) {
    auto r = UnmarshalResponse(c.payload);
    ok = r.has_value();
    if (!r) ExpectInvalid(f, r.error(), "decoder");
    // A record that decodes encodes back to the very same bytes.
    if (r) {
      // Comparing bytes shows that the accepted payload is the one encoding of its record, with
      // nothing lost or normalised by the decoder.
      auto again = MarshalResponse(*r);
      Expect(f, again && *again == c.payload, "re-encoding differs");
    }
  } else {
    auto r = UnmarshalRequest(c.payload);
    ok = r.has_value();
    if (!r) ExpectInvalid(f, r.error(), "decoder");
    if (r) {
      auto again = MarshalRequest(*r);
      Expect(f, again && *again == c.payload, "re-encoding differs");
    }
  }
  Expect(f, ok == c.valid,
         c.valid ? "decoder refused the payload" : "decoder accepted the payload");
  return f;
}

std::vector<std::string> CheckFrameCase(const FrameCase& c) {
  std::vector<std::string> f;
  ChunkReader reader(c.stream, c.chunk);
  auto payload = ReadFrame(reader);
  // Both arguments are evaluated even when the check passes, so the error text is read only after
  // making sure that there is no payload.
  Expect(f, payload.has_value() == c.ok,
         c.ok ? "frame refused: " + (payload ? std::string() : payload.error().text)
              : "frame accepted");
  // Runs only when a refusal was expected and came; a wrong outcome has already been reported
  // above.
  if (!payload && !c.ok)
    Expect(f, payload.error().code == c.code,
           "error " + CodeName(payload.error().code) + ", want " + CodeName(c.code));
  if (payload && c.ok)
    Expect(f, payload->size() == c.payload_size,
           "payload of " + std::to_string(payload->size()) + " bytes");
  // Checked for refused frames as well, since a reader that takes too much would damage the frame
  // that follows.
  Expect(
      f, reader.consumed() == c.consumed,
      "read " + std::to_string(reader.consumed()) + " bytes, want " + std::to_string(c.consumed));
  return f;
}

// Compares with bytes written out by hand, independent of the reference encoder above, so an error
// shared by both encoders would still show. Then it sends the same two records through the framing
// and its failure paths.
std::vector<std::string> CheckLayoutAndStreams() {
  std::vector<std::string> f;
  // The request layout, byte for byte.
  Request w;
  // All eight bytes differ, so any mistake in byte or word order changes the result. It is stored
  // as 08 07 06 05 04 03 02 01.
  w.ID = 0x0102030405060708;
  w.Op = kOpWriteMsgs;
  w.Handle = 0x11;
  w.Timeout = 100;
  w.Count = 1;
  Message m;
  m.ProtocolID = 6;
  m.RxStatus = 0x0A;
  m.TxFlags = 0x40;
  m.Timestamp = 0x0B;
  m.ExtraDataIndex = 2;
  m.Data = {0x7E, 0x00};
  w.Messages.push_back(m);
  const auto want_request = FromHex(
      "0807060504030201 06000000 11000000 00000000 00000000 00000000 00000000 64000000 00000000"
      " 01000000 01000000 00000000"
      " 06000000 0a000000 40000000 0b000000 02000000 02000000 7e00");
  auto got = MarshalRequest(w);
  Expect(f, got && *got == want_request, "request layout differs");

  Response r;
  r.ID = 5;
  r.Op = kOpIoctl;
  r.Status = 0x07;
  r.Handle = 3;
  r.Count = 0;
  // 12000 is 0x2EE0 and appears as e0 2e 00 00 in the expected bytes.
  r.Value = 12000;
  r.VendorMS = 9;
  r.Error = "e";
  r.API = "04.04";
  // A config without any message shows that the configs directly follow the texts when the message
  // list is empty.
  r.Configs = {{0x03, 500000}};
  const auto want_response = FromHex(
      "0500000000000000 0b000000 07000000 03000000 00000000 e02e0000 09000000 00000000 01000000"
      " 01000000 65 00000000 00000000 05000000 30342e3034"
      " 03000000 20a10700");
  auto got_r = MarshalResponse(r);
  Expect(f, got_r && *got_r == want_response, "response layout differs");

  // Round trip over a stream: one write call per frame, carrying the length and the payload.
  RecordingWriter writer;
  Expect(f, WriteRequest(writer, w).has_value(), "WriteRequest failed");
  Expect(f, WriteResponse(writer, r).has_value(), "WriteResponse failed");
  Expect(f, writer.calls == 2, "frames took " + std::to_string(writer.calls) + " writes");
  // Two 4-byte prefixes, 78 bytes of request and 70 of response make 156.
  Expect(f, writer.bytes.size() == 8 + want_request.size() + want_response.size(),
         "framed size differs");
  // Guards the indexing below. The request is 78 bytes long, so its size fits in the first byte
  // and the other three must be 0; a longer sample would need a different comparison.
  if (writer.bytes.size() >= 4)
    Expect(f,
           writer.bytes[0] == want_request.size() && writer.bytes[1] == 0 && writer.bytes[2] == 0 &&
               writer.bytes[3] == 0,
           "length prefix differs");
  // Chunks of three bytes split even the 4-byte length, so the reader has to go on after partial
  // reads.
  ChunkReader reader(writer.bytes, 3);
  auto rq = ReadRequest(reader);
  Expect(f, rq && *rq == w, "ReadRequest round trip differs");
  auto rs = ReadResponse(reader);
  Expect(f, rs && *rs == r, "ReadResponse round trip differs");
  // Both frames are used up, so a third read starts exactly at a frame boundary and must report an
  // orderly end.
  auto end = ReadRequest(reader);
  Expect(f, !end && end.error().code == WireError::Code::kEndOfStream,
         "end between frames is not the end of the stream");

  // A frame whose payload is not a record: the framing accepts, the decoder refuses.
  ChunkReader junk(Frame(3, 3), 64);
  auto bad = ReadRequest(junk);
  Expect(f, !bad && bad.error().code == WireError::Code::kInvalidPacket, "junk payload accepted");

  // Invalid records are never written.
  RecordingWriter untouched;
  auto refused = WriteRequest(untouched, Request{});
  Expect(f, !refused && refused.error().code == WireError::Code::kInvalidPacket,
         "invalid request written");
  Expect(f, untouched.calls == 0, "writer called for an invalid request");
  // ID 0 with a nonzero op breaks the pairing rule. The writer is the one from the request check,
  // so its call count must still be 0.
  Expect(f, !WriteResponse(untouched, Resp(0, 1)).has_value() && untouched.calls == 0,
         "invalid response written");

  // Writer failures: a short count becomes the short-write error, others pass unchanged.
  RecordingWriter short_writer(10);
  auto short_result = WriteRequest(short_writer, w);
  Expect(f, !short_result && short_result.error().code == WireError::Code::kShortWrite,
         "short write not reported");
  RecordingWriter failing(SIZE_MAX, true);
  auto failed = WriteResponse(failing, r);
  // Compares the whole error, code and text, so wrapping or rewording it on the way up counts as a
  // failure.
  Expect(f, !failed && failed.error() == WireError{WireError::Code::kStream, "write: broken pipe"},
         "writer error changed");
  FailingReader failing_reader;
  auto read_failed = ReadResponse(failing_reader);
  Expect(f,
         !read_failed &&
             read_failed.error() == WireError{WireError::Code::kStream, "read: connection reset"},
         "reader error changed");

  // Frames of an encoded payload at the limits.
  RecordingWriter frames;
  Expect(f, !WriteFrame(frames, {}).has_value(), "empty payload framed");
  // One byte above the limit. The empty payload and this one are the two sides of the range a
  // frame may carry.
  std::vector<uint8_t> too_big(kMaxPayload + 1);
  Expect(f, !WriteFrame(frames, too_big).has_value(), "oversized payload framed");
  Expect(f, frames.calls == 0, "writer called for a refused frame");
  return f;
}

// The same seed and count give the same records, so a reported index can be reproduced. The order
// of the draws matters: adding or moving one changes all the records after it.
std::vector<std::string> CheckRandomRoundTrips(uint64_t seed, int count) {
  std::vector<std::string> f;
  uint64_t state = seed;
  // Unsigned overflow in these steps wraps and is part of the method. n must not be 0, as it is
  // the divisor.
  auto next = [&state](uint64_t n) {  // splitmix64, reduced to [0, n)
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % n;
  };
  auto word = [&] { return static_cast<uint32_t>(next(1ull << 32)); };
  auto message = [&] {
    // A braced list is evaluated from left to right, so the words are drawn in a fixed order with
    // every compiler. A plain function call would not promise that.
    Message m{word(), word(), word(), word(), word(), {}};
    // About one message in 64 gets the largest allowed data; the rest get 0 to 39 bytes, which
    // keeps the run quick.
    m.Data.resize(next(64) == 0 ? kMaxMessageData : next(40));
    for (auto& b : m.Data) b = static_cast<uint8_t>(next(256));
    return m;
  };
  auto text = [&] {
    // Whole characters of one to four bytes, so any sequence of them is valid UTF-8.
    static const char* const kPieces[] = {
        "a", "Z", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x9a\x97", "\n"};
    std::string s;
    // A target, not an exact length: the last piece may overshoot by up to three bytes, so 200 can
    // end as 203, well under the limit of 1024.
    size_t n = next(8) == 0 ? 200 : next(12);
    while (s.size() < n) s += kPieces[next(7)];
    return s;
  };
  // An iteration adds at most one failure, so the list ends at ten entries even if the codec is
  // broken throughout.
  for (int i = 0; i < count && f.size() < 10; ++i) {
    Request r;
    // The draw is at most 2^64 - 2, so adding 1 gives neither the forbidden 0 nor an overflow.
    r.ID = 1 + next(~0ull);
    r.Handle = word();
    r.Object = word();
    r.Flags = word();
    r.Protocol = word();
    r.Rate = word();
    switch (next(4)) {
      case 0:  // WriteMsgs
        r.Op = kOpWriteMsgs;
        // Count is drawn first and then drives the loop, which keeps it equal to the number of
        // messages as a write requires.
        r.Count = static_cast<uint32_t>(next(kMaxMessages + 1));
        for (uint32_t k = 0; k < r.Count; ++k) r.Messages.push_back(message());
        r.Timeout = static_cast<uint32_t>(next(kMaxTimeout + 1));
        break;
      case 1:  // SET_CONFIG list
        r.Op = kOpIoctl;
        r.Ioctl = kIoctlSetConfig;
        r.Object = 0;
        for (uint64_t k = next(kMaxConfigs + 1); k > 0; --k) r.Configs.push_back({word(), word()});
        break;
      case 2:  // filter
        r.Op = kOpStartMsgFilter;
        // Two or three messages, the numbers a filter accepts. Count is drawn separately because
        // it is not tied to them.
        for (uint64_t k = 2 + next(2); k > 0; --k) r.Messages.push_back(message());
        r.Count = static_cast<uint32_t>(next(kMaxMessages + 1));
        break;
      default:  // a call without collections
        r.Op = static_cast<uint32_t>(1 + next(4));
        r.Count = static_cast<uint32_t>(next(kMaxMessages + 1));
        // Any 32-bit value is fine for these ops, because the timeout limit is for reads and
        // writes. Count above stays within its limit, which holds for every op.
        r.Timeout = word();
        r.Ioctl = word();
        break;
    }
    auto encoded = MarshalRequest(r);
    // The fallback value is never looked at: the next line tests encoded first and stops there.
    auto decoded = encoded ? UnmarshalRequest(*encoded) : WireResult<Request>();
    if (!encoded || !decoded || !(*decoded == r)) {
      f.push_back("request round trip " + std::to_string(i));
      // Skips the response half. Its draws are skipped too, so later records differ from those of
      // a run in which this request passed.
      continue;
    }
    Response s;
    s.Op = static_cast<uint32_t>(next(kOpMax + 1));
    // Keeps the pairing rule: op 0 gets ID 0, and any other op gets a nonzero ID.
    s.ID = s.Op == 0 ? 0 : 1 + next(~0ull);
    s.Status = word();
    s.Handle = word();
    s.Count = static_cast<uint32_t>(next(kMaxMessages + 1));
    s.Value = word();
    s.VendorMS = word();
    s.Error = text();
    s.Firmware = text();
    s.DLL = text();
    s.API = text();
    for (uint64_t k = next(kMaxMessages + 1); k > 0; --k) s.Messages.push_back(message());
    for (uint64_t k = next(kMaxConfigs + 1); k > 0; --k) s.Configs.push_back({word(), word()});
    auto encoded_s = MarshalResponse(s);
    auto decoded_s = encoded_s ? UnmarshalResponse(*encoded_s) : WireResult<Response>();
    // Encoding the decoded response once more must give the same bytes, on top of the records
    // being equal.
    if (!encoded_s || !decoded_s || !(*decoded_s == s) || MarshalResponse(*decoded_s) != encoded_s)
      f.push_back("response round trip " + std::to_string(i));
  }
  return f;
}

}  // namespace movra::j2534::cases
