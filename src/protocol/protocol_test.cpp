/*
 * Checks the link format of Conn from both ends: a six-byte header of version, type and big-endian
 * length, then a body that is either a raw Ethernet frame or JSON text. Read tests feed hand-built
 * bytes through Input and compare the message or error; write tests send a Message and inspect the
 * writes the memory stream recorded. Later tests replay what one Conn wrote into another and
 * compare the direct payload codec with the general JSON path. Many limits and error texts are
 * spelled out as literals here, so changing one in the protocol means changing these tables too.
 */
#include "protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "net/pipe.h"
#include "protocol/memory_stream.h"
#include "protocol/message_json.h"

namespace movra::protocol {
namespace {

using testing::MemoryStream;

// Builds the six header bytes without checking them, so tests can also make versions, types and
// lengths that Conn must refuse. The length goes highest byte first: Header(1, 1, 32769) gives 01
// 01 00 00 80 01, as 32769 is 0x8001.
std::vector<uint8_t> Header(uint8_t version, uint8_t type, uint32_t length) {
  return {version,
          type,
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

// Takes the length from the body itself, so header and body agree here; tests that need a mismatch
// append to Header instead.
std::vector<uint8_t> LinkFrame(uint8_t type, std::string_view body) {
  std::vector<uint8_t> out = Header(1, type, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A JSON object of kind `kind` padded with an unknown key to exactly `size` bytes.
std::string PaddedBody(std::string_view kind, size_t size) {
  // With kind "ping" the unpadded text is 24 bytes, so a size of 32768 adds 32744 'x' characters.
  // The insert position, two from the end, lies between the quotes of the "pad" value, which keeps
  // the JSON valid. The size must be at least the unpadded length, because the unsigned
  // subtraction would otherwise wrap to a huge count.
  std::string body = "{\"kind\":\"" + std::string(kind) + "\",\"pad\":\"\"}";
  body.insert(body.size() - 2, size - body.size(), 'x');
  return body;
}

// The fill byte lets a test tell frames apart or recognise their bytes in the output.
FrameBuffer Bytes(size_t n, uint8_t fill = 0xAB) {
  return FrameBuffer::Copy(std::vector<uint8_t>(n, fill));
}

// max_read caps the bytes handed out per read call. A small value forces Conn to assemble headers
// and bodies from several reads; the default leaves reads uncapped.
std::shared_ptr<MemoryStream> Input(std::vector<uint8_t> bytes, size_t max_read = SIZE_MAX) {
  return std::make_shared<MemoryStream>(std::move(bytes), max_read);
}

// What Write puts on the stream, as one buffer per stream write.
struct Written {
  core::Status status;
  std::vector<std::vector<uint8_t>> writes;
};

// Uses a fresh stream for each message, so the recorded writes belong to that message alone. The
// shared pointer keeps the stream available for inspection after Conn has been given it.
Written WriteOne(const Message& m) {
  auto stream = std::make_shared<MemoryStream>();
  Conn conn(stream);
  core::Status s = conn.Write(m);
  return {s, stream->Writes()};
}

TEST(ConnRead, HeaderAndBodyChecks) {
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    bool request;       // ReadRequest instead of Read
    std::string error;  // expected text, or the prefix of it when it ends in ": "; "" for success
    std::string kind;   // on success
  };
  // One byte more than the payload limit before base64, so the decoded size is what breaks the
  // rule, while ok_payload below sits exactly on it.
  const std::string big_payload =
      "{\"kind\":\"j2534_request\",\"payload\":\"" +
      core::Base64Encode(std::vector<uint8_t>(kMaxJ2534PayloadBytes + 1)) + "\"}";
  const std::string ok_payload = "{\"kind\":\"j2534_response\",\"payload\":\"" +
                                 core::Base64Encode(std::vector<uint8_t>(kMaxJ2534PayloadBytes)) +
                                 "\"}";
  // Bounds come in pairs, the last accepted value and the first refused one. The same 32769-byte
  // ping body length fails for ReadRequest and passes for Read, which shows that the two differ in
  // their control limit. The type byte alone decides how a body is treated: the 15 bytes of
  // {"kind":"ping"} sent as type 2 come back as a frame, since 15 is above the minimum of 14. An
  // opcode of 4294967296 must be refused, not wrapped to 0, while null counts as an absent field.
  const std::vector<Case> cases = {
      // Header checks: each fails before a body byte is read (no body is there to read).
      {"version 2", Header(2, 1, 15), false, "unsupported protocol version 2", ""},
      {"version 0", Header(0, 1, 15), false, "unsupported protocol version 0", ""},
      {"type 4", Header(1, 4, 15), false, "invalid protocol packet type", ""},
      {"type 0", Header(1, 0, 15), false, "invalid protocol packet type", ""},
      {"control length 0", Header(1, 1, 0), false, "invalid control length", ""},
      {"request limit + 1", Header(1, 1, 32769), true, "invalid control length", ""},
      {"control limit + 1", Header(1, 1, 16777217), false, "invalid control length", ""},
      {"control length max", Header(1, 1, 0xFFFFFFFF), false, "invalid control length", ""},
      {"frame 13", Header(1, 2, 13), false, "invalid Ethernet frame length", ""},
      {"frame 65536", Header(1, 2, 65536), false, "invalid Ethernet frame length", ""},
      {"j2534 length 0", Header(1, 3, 0), false, "invalid J2534 packet length", ""},
      {"j2534 393217", Header(1, 3, 393217), false, "invalid J2534 packet length", ""},
      // Lengths at the bounds.
      {"request limit", LinkFrame(1, PaddedBody("ping", 32768)), true, "", "ping"},
      {"read takes more", LinkFrame(1, PaddedBody("ping", 32769)), false, "", "ping"},
      {"j2534 393216", LinkFrame(3, PaddedBody("j2534_request", 393216)), false, "",
       "j2534_request"},
      {"frame 14", LinkFrame(2, std::string(14, 'a')), false, "", "frame"},
      {"frame 65535", LinkFrame(2, std::string(65535, 'a')), false, "", "frame"},
      {"frame of JSON bytes", LinkFrame(2, R"({"kind":"ping"})"), false, "", "frame"},
      // Kind and envelope rules.
      {"kind frame in JSON", LinkFrame(1, R"({"kind":"frame"})"), false,
       "invalid control message kind", ""},
      {"empty kind", LinkFrame(1, R"({"kind":""})"), false, "invalid control message kind", ""},
      {"no kind", LinkFrame(1, "{}"), false, "invalid control message kind", ""},
      {"request as type 1", LinkFrame(1, R"({"kind":"j2534_request"})"), false,
       "invalid J2534 envelope", ""},
      {"ping as type 3", LinkFrame(3, R"({"kind":"ping"})"), false, "invalid J2534 envelope", ""},
      {"type 1 payload", LinkFrame(1, R"({"kind":"ping","payload":"AA=="})"), false,
       "invalid J2534 envelope", ""},
      {"payload over limit", LinkFrame(3, big_payload), false, "invalid J2534 envelope", ""},
      {"payload at limit", LinkFrame(3, ok_payload), false, "", "j2534_response"},
      // Decoding.
      {"array", LinkFrame(1, "[1]"), false, "decode control message: ", ""},
      {"not JSON", LinkFrame(1, "nul"), false, "decode control message: ", ""},
      {"trailing text", LinkFrame(1, R"({"kind":"ping"} x)"), false,
       "decode control message: ", ""},
      {"prefix as text", LinkFrame(1, R"({"kind":"joined","prefix":"16"})"), false,
       "decode control message: prefix: ", ""},
      {"opcode over 32 bits", LinkFrame(3, R"({"kind":"j2534_request","opcode":4294967296})"),
       false, "decode control message: opcode: ", ""},
      {"request_id negative", LinkFrame(3, R"({"kind":"j2534_request","request_id":-1})"), false,
       "decode control message: request_id: ", ""},
      {"bad base64", LinkFrame(3, R"({"kind":"j2534_request","payload":"A"})"), false,
       "decode control message: payload: ", ""},
      {"profile not an object", LinkFrame(1, R"({"kind":"create","j2534_registry":[]})"), false,
       "decode control message: j2534_registry: ", ""},
      {"member not an object", LinkFrame(1, R"({"kind":"members","members":[1]})"), false,
       "decode control message: members: ", ""},
      {"invalid UTF-8", LinkFrame(1, "{\"kind\":\"ping\",\"code\":\"\xff\"}"), false,
       "decode control message: ", ""},
      {"unknown keys and frame key", LinkFrame(1, R"({"kind":"ping","frame":"AAAA","x":{"y":[]}})"),
       false, "", "ping"},
      {"null fields", LinkFrame(1, R"({"kind":"ping","prefix":null,"members":null})"), false, "",
       "ping"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure output, as every row runs through the same assertions.
    SCOPED_TRACE(c.name);
    auto stream = Input(c.input);
    Conn conn(stream);
    auto m = c.request ? conn.ReadRequest() : conn.Read();
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_EQ(m->Kind, c.kind);
      // The whole link frame must be taken from the stream; a byte left behind would be read as
      // the start of the next header.
      EXPECT_EQ(stream->Consumed(), c.input.size());
      continue;
    }
    ASSERT_FALSE(m.has_value());
    if (c.error.ends_with(": ")) {
      // The leading :: is needed because plain testing, inside this namespace, finds the project's
      // own testing namespace that holds MemoryStream, not the one of GoogleTest.
      EXPECT_THAT(m.error().Text(), ::testing::StartsWith(c.error));
      // The text after the prefix comes from the decoder and is not pinned, but there must be
      // some, so that the message says what went wrong.
      EXPECT_GT(m.error().Text().size(), c.error.size());
    } else {
      EXPECT_EQ(m.error().Text(), c.error);
    }
    // Header-only inputs are recognised by their size. For them the refusal must come from the
    // header checks, and reading exactly the header shows that it did.
    if (c.input.size() == kHeaderBytes) {
      EXPECT_EQ(stream->Consumed(), kHeaderBytes);
    }
  }
}

TEST(ConnRead, FrameIsTheBody) {
  std::vector<uint8_t> body(64);
  // Multiplying by 7 modulo 256 gives 64 different values (index 37 gives 259, stored as 3), so a
  // lost, repeated or misplaced chunk changes the result.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> input = Header(1, 2, 64);
  input.insert(input.end(), body.begin(), body.end());
  // Even the six-byte header does not fit in one such read, so both header and body depend on Conn
  // reading until it has enough.
  Conn conn(Input(input, 5));  // the stream hands out 5 bytes a call
  auto m = conn.Read();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  Message want;
  want.Kind = "frame";
  want.Frame = FrameBuffer::Copy(body);
  EXPECT_EQ(*m, want);
}

TEST(ConnRead, EndOfStream) {
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    // Held by reference, so the error it names must outlive the table.
    const core::Error& want;
  };
  // Appends body bytes to a header whose announced length stays as it was: a length of 15 with 5
  // bytes added leaves the body 10 short.
  auto with = [](std::vector<uint8_t> header, size_t body_bytes) {
    header.resize(header.size() + body_bytes, '{');
    return header;
  };
  // The error depends on whether the part being read had begun. No bytes at all give ErrEOF, even
  // for a body that the header announced, and a part cut midway gives ErrUnexpectedEOF. A caller
  // therefore cannot take ErrEOF alone as proof that the stream ended between link frames.
  const std::vector<Case> cases = {
      {"nothing", {}, core::ErrEOF()},
      {"part of a header", {1, 1, 0}, core::ErrUnexpectedEOF()},
      {"header, no body", Header(1, 1, 15), core::ErrEOF()},
      {"part of a control body", with(Header(1, 1, 15), 5), core::ErrUnexpectedEOF()},
      {"frame header, no body", Header(1, 2, 20), core::ErrEOF()},
      {"part of a frame", with(Header(1, 2, 20), 19), core::ErrUnexpectedEOF()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(Input(c.input));
    auto m = conn.Read();
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Is(c.want)) << m.error().Text();
  }
}

TEST(ConnRead, StreamErrorsPassThrough) {
  auto stream = Input(Header(1, 1, 15));
  // The header arrives whole and the failure strikes on the body read. Conn must hand on the
  // stream's own error, as a timeout turned into an end of stream would mislead callers that tell
  // the two apart.
  stream->FailReadsAtEnd(core::ErrTimeout());
  Conn conn(stream);
  auto m = conn.Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(core::ErrTimeout())) << m.error().Text();
}

TEST(ConnWrite, FramingAndRefusals) {
  struct Case {
    std::string name;
    Message message;
    std::string error;            // "" for success
    std::vector<uint8_t> header;  // on success
    std::string body;             // on success, when not empty: the exact body
  };
  auto msg = [](std::string_view kind) {
    Message m;
    m.Kind = kind;
    return m;
  };
  // Frame bytes are 0xAB, which is not valid JSON text, so the expected bodies below also show
  // that frames are copied through unencoded.
  auto frame = [&](size_t n) {
    Message m = msg("frame");
    m.Frame = Bytes(n);
    return m;
  };
  // Fills the payload with sevens; at_limit_body must encode the same bytes for the exact
  // comparison to hold.
  auto rpc = [&](std::string_view kind, size_t payload) {
    Message m = msg(kind);
    m.Payload.assign(payload, 7);
    return m;
  };
  Message members_payload = msg("members");
  members_payload.Payload = {1};
  // The payload itself is within its limit, so that check passes. The 50000 characters of session
  // id then push the complete JSON body over the type 3 limit, which is a separate check made on
  // the encoded size.
  Message type3_too_long = rpc("j2534_request", kMaxJ2534PayloadBytes);
  type3_too_long.SessionID.assign(50000, 's');
  const std::string at_limit_body =
      R"({"kind":"j2534_response","payload":")" +
      core::Base64Encode(std::vector<uint8_t>(kMaxJ2534PayloadBytes, 7)) + R"("})";
  // Past what ReadRequest takes: the writer's limit for control messages is Read's.
  Message control_big = msg("create");
  // The id alone fills the request limit, and the surrounding keys and punctuation add 33 bytes,
  // so the body is sure to exceed it.
  control_big.SessionID.assign(kMaxRequestControlBytes, 's');
  const std::string control_big_body =
      R"({"kind":"create","session_id":")" + control_big.SessionID + R"("})";
  // A frame message with no bytes set counts as length 0 and gets the same refusal as 13. The ping
  // header carries 15, the exact length of its JSON text.
  const std::vector<Case> cases = {
      {"frame 13", frame(13), "invalid Ethernet frame length", {}, ""},
      {"frame 65536", frame(65536), "invalid Ethernet frame length", {}, ""},
      {"frame empty", msg("frame"), "invalid Ethernet frame length", {}, ""},
      {"frame 14", frame(14), "", Header(1, 2, 14), std::string(14, '\xAB')},
      {"frame 65535", frame(65535), "", Header(1, 2, 65535), std::string(65535, '\xAB')},
      {"ping", msg("ping"), "", Header(1, 1, 15), R"({"kind":"ping"})"},
      {"no kind", msg(""), "missing control message kind", {}, ""},
      {"payload over limit",
       rpc("j2534_response", kMaxJ2534PayloadBytes + 1),
       "J2534 payload exceeds limit",
       {},
       ""},
      {"payload at limit", rpc("j2534_response", kMaxJ2534PayloadBytes), "",
       Header(1, 3, static_cast<uint32_t>(at_limit_body.size())), at_limit_body},
      {"payload on members", members_payload, "payload requires a J2534 RPC message", {}, ""},
      {"type 3 body over limit", type3_too_long, "invalid control length", {}, ""},
      {"control body past the request limit", control_big, "",
       Header(1, 1, static_cast<uint32_t>(control_big_body.size())), control_big_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w = WriteOne(c.message);
    if (!c.error.empty()) {
      ASSERT_FALSE(w.status.has_value());
      EXPECT_EQ(w.status.error().Text(), c.error);
      // A refusal must come before anything reaches the stream: a header without its body would
      // make the peer take the next link frame as the missing body.
      EXPECT_TRUE(w.writes.empty());
      continue;
    }
    ASSERT_TRUE(w.status.has_value()) << w.status.error().Text();
    ASSERT_EQ(w.writes.size(), 1u) << "one stream write per link frame";
    const std::vector<uint8_t>& out = w.writes[0];
    ASSERT_GE(out.size(), kHeaderBytes);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kHeaderBytes), c.header);
    // Each byte is widened to size_t before the shift; as a plain int, a top byte of 128 or more
    // shifted by 24 would not fit. For a 65535-byte frame the bytes 00 00 FF FF give 0xFF00 |
    // 0xFF.
    const size_t length =
        size_t{out[2]} << 24 | size_t{out[3]} << 16 | size_t{out[4]} << 8 | size_t{out[5]};
    EXPECT_EQ(out.size(), kHeaderBytes + length);
    if (!c.body.empty()) {
      EXPECT_EQ(std::string(out.begin() + kHeaderBytes, out.end()), c.body);
    }
  }
}

// Several frames go out as one stream write holding each frame's link frame in order; a frame
// of a refused length writes none of them.
TEST(ConnWrite, FramesInOneWrite) {
  auto stream = std::make_shared<MemoryStream>();
  Conn conn(stream);
  // Sizes and fill bytes all differ, so a swapped order or a header paired with the wrong frame
  // shows. The expected write is 14 + 1514 + 60 bytes plus three headers of 6, which is 1606.
  const std::vector<FrameBuffer> frames = {Bytes(14, 1), Bytes(1514, 2), Bytes(60, 3)};
  ASSERT_TRUE(conn.WriteFrames(frames).has_value());
  ASSERT_EQ(stream->Writes().size(), 1u);
  std::vector<uint8_t> want;
  for (const FrameBuffer& f : frames) {
    const std::vector<uint8_t> one = Header(1, kFrameTypeEthernet, static_cast<uint32_t>(f.size()));
    want.insert(want.end(), one.begin(), one.end());
    want.insert(want.end(), f.data(), f.data() + f.size());
  }
  EXPECT_EQ(stream->Writes()[0], want);
  // Reads the expected bytes back, which also shows that a batch looks to the reader like frames
  // sent one by one.
  auto back = Conn(std::make_shared<MemoryStream>(want));
  for (const FrameBuffer& f : frames) {
    auto m = back.Read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Frame, f);
  }

  auto refused = std::make_shared<MemoryStream>();
  // The valid frame comes first on purpose: if lengths were checked while writing, it would
  // already be on the stream when the 13-byte one is refused.
  const std::vector<FrameBuffer> bad = {Bytes(60), Bytes(13)};
  auto status = Conn(refused).WriteFrames(bad);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), kErrInvalidFrameLength);
  EXPECT_TRUE(refused->Writes().empty());
}

TEST(ConnWrite, StreamFailures) {
  Message ping;
  ping.Kind = "ping";
  {
    auto stream = std::make_shared<MemoryStream>();
    stream->FailWrites(core::ErrTimeout());
    auto s = Conn(stream).Write(ping);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(core::ErrTimeout()));
  }
  {
    auto stream = std::make_shared<MemoryStream>();
    // A write that takes only part of the link frame must be reported as an error. The reader
    // finds the next header only by counting body bytes, so a silent gap would shift everything
    // after it.
    stream->ShortWrites(3);
    auto s = Conn(stream).Write(ping);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(core::ErrShortWrite()));
  }
}

// The JSON form: key order, omission of empty fields, nested records.
TEST(ConnWrite, JsonLayout) {
  // Uses EXPECT because ASSERT needs a function returning void. Without exactly one write it
  // returns an empty string, which then fails the caller's comparison instead of indexing a
  // missing element.
  auto body = [](const Message& m) {
    Written w = WriteOne(m);
    EXPECT_TRUE(w.status.has_value());
    if (w.writes.size() != 1) return std::string();
    return std::string(w.writes[0].begin() + kHeaderBytes, w.writes[0].end());
  };

  Message empty;
  empty.Kind = "members";
  // Zero and false are set explicitly to show that they are left out like unset fields; a reader
  // gets them back as defaults.
  empty.Prefix = 0;
  empty.P2P = false;
  EXPECT_EQ(body(empty), R"({"kind":"members"})");

  auto profile = std::make_shared<j2534::RegistryProfile>();
  profile->Name = "VCI";
  profile->Values = {{"CAN", 1}};
  Message full;
  full.Kind = "j2534_response";
  full.SessionID = "s";
  full.ResumeToken = "t";
  full.RelayKey = "k";
  full.P2P = true;
  full.AttemptID = "a";
  full.Subnet = "169.254.0.0/16";
  full.PoolStart = "169.254.100.100";
  full.PoolEnd = "169.254.120.100";
  full.IP = "169.254.0.1";
  full.HostIPs = {"10.0.0.1", "10.0.0.2"};
  full.Prefix = 16;
  full.MAC = "02:00:00:00:00:01";
  full.Code = "a_online";
  full.MembersEvent = "traffic";
  // The first member has no MAC and no traffic and the second has both, so omission is checked
  // inside nested records too.
  full.Members = {{"m1", "169.254.100.100", "", "connecting", std::nullopt},
                  {"m2", "169.254.100.101", "02:00:00:00:00:02", "online", MemberTraffic{5, 6}}};
  full.Frame = Bytes(20);  // never in JSON
  full.SessionType = "j2534";
  full.J2534HostOwned = true;
  // The largest 64-bit value must appear digit for digit; passing it through a double would round
  // it, as a double holds only 53 significant bits.
  full.RequestID = 18446744073709551615u;
  full.Opcode = 4294967295u;
  full.PeerID = "p";
  full.Result = 7;
  // FF 00 encodes to /wA=, which pins the standard base64 alphabet with '/' as well as the '='
  // padding.
  full.Payload = {0xFF, 0x00};
  full.J2534Registry = profile;
  EXPECT_EQ(body(full),
            R"({"kind":"j2534_response","session_id":"s","resume_token":"t","relay_key":"k",)"
            R"("p2p":true,"attempt_id":"a","subnet":"169.254.0.0/16",)"
            R"("pool_start":"169.254.100.100","pool_end":"169.254.120.100","ip":"169.254.0.1",)"
            R"("host_ips":["10.0.0.1","10.0.0.2"],"prefix":16,"mac":"02:00:00:00:00:01",)"
            R"("code":"a_online","members_event":"traffic","members":[)"
            R"({"id":"m1","ip":"169.254.100.100","status":"connecting"},)"
            R"({"id":"m2","ip":"169.254.100.101","mac":"02:00:00:00:00:02","status":"online",)"
            R"("traffic":{"rx_bytes":5,"tx_bytes":6}}],"session_type":"j2534",)"
            R"("j2534_host_owned":true,"request_id":18446744073709551615,"opcode":4294967295,)"
            R"("peer_id":"p","result":7,"payload":"/wA=",)"
            R"("j2534_registry":{"name":"VCI","values":{"CAN":1}}})");
}

// A large payload is written into the text directly and read back without lexing it: the bytes
// and the results are those of the general JSON path, also for the bodies the direct reader
// must leave to it.
TEST(MessageBody, DirectPayloadMatchesTheGeneralPath) {
  // 400 is a multiple of 4, so this is valid base64 without padding and decodes to 300 zero bytes.
  const std::string b64(400, 'A');
  const std::string big = "\"" + b64 + "\"";
  struct Case {
    std::string name, body;
    bool direct;  // the payload member is found
  };
  // Finding the member directly says nothing about the rest of the body: "bad base64" and
  // "trailing text" are found, yet decoding must still fail. The search has to skip nested objects
  // and text inside strings, and must give up on duplicates and on escapes in the key or value,
  // where the raw bytes differ from what JSON parsing yields.
  const std::vector<Case> cases = {
      {"plain", R"({"kind":"j2534_request","request_id":3,"payload":)" + big + "}", true},
      {"spaces", "{ \"kind\" : \"j2534_request\" ,\n\"payload\" :\t" + big + " }", true},
      {"nested first", R"({"kind":"j2534_request","x":{"payload":"AA=="},"payload":)" + big + "}",
       true},
      {"key in a string",
       R"({"kind":"j2534_request","code":"\"payload\":\"","payload":)" + big + "}", true},
      {"only nested", R"({"kind":"j2534_request","x":[{"payload":)" + big + "}]}", false},
      {"twice", R"({"kind":"j2534_request","payload":)" + big + R"(,"payload":)" + big + "}",
       false},
      {"escaped value", R"({"kind":"j2534_request","payload":"\u0041)" + b64 + "\"}", false},
      {"escaped key", R"({"kind":"j2534_request","pay\u006coad":)" + big + "}", false},
      {"not a string", R"({"kind":"j2534_request","payload":12,"pad":)" + big + "}", false},
      {"bad base64", R"({"kind":"j2534_request","payload":")" + b64 + "*\"}", true},
      {"trailing text", R"({"kind":"j2534_request","payload":)" + big + "} x", true},
      {"cut", R"({"kind":"j2534_request","payload":)" + big, false},
      {"array", "[" + big + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::PlainStringMember(c.body, "payload").has_value(), c.direct);
    auto direct = internal::DecodeBody(c.body);
    auto json = core::ParseJson(c.body);
    // Runs the general path by hand as the reference. The error arm is wrapped in an explicit
    // Result so that both arms of the conditional have a usable common type.
    auto general =
        json ? internal::MessageFromJson(*json) : core::Result<Message>(core::Fail(json.error()));
    ASSERT_EQ(direct.has_value(), general.has_value());
    if (direct) {
      EXPECT_EQ(*direct, *general);
    } else {
      // Error texts must match too, so a caller cannot tell from a failure which path handled the
      // body.
      EXPECT_EQ(direct.error().Text(), general.error().Text());
    }
  }

  // The sizes vary the base64 ending: 255 is a multiple of 3 and needs no padding, while 1, 256
  // and 4096 leave one byte over and end in "==".
  for (size_t n : {size_t{1}, size_t{255}, size_t{256}, size_t{4096}}) {
    Message m;
    m.Kind = kKindJ2534Request;
    m.PeerID = "b-1";
    m.RequestID = 9;
    m.Opcode = 8;
    m.Payload.assign(n, 0x5A);
    EXPECT_EQ(internal::EncodeBody(m), core::DumpJson(internal::MessageToJson(m))) << n;
    // Encoding and decoding are also checked against each other, so the payload bytes themselves
    // are compared, not only the text.
    auto back = internal::DecodeBody(internal::EncodeBody(m));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, m);
  }
}

// Every kind with the fields it carries: written with the right frame type and read back the same.
TEST(Conn, RoundTripOfEveryKind) {
  auto m = [](std::string_view kind) {
    Message x;
    x.Kind = kind;
    return x;
  };
  // One profile is shared by two messages below. The reader builds its own copy, so the final
  // comparison relies on Message equality looking at the profile's contents and not at the
  // pointer.
  auto profile = std::make_shared<j2534::RegistryProfile>();
  profile->Name = "VCI";
  profile->Vendor = "Acme";
  profile->RegistryKey = "Acme VCI";
  profile->DeviceKey = "VCI";
  profile->Values = {{"CAN", 1}, {"ISO15765", 1}};
  profile->DeviceStrings = {{"SerialNumber", "42"}};

  std::vector<Message> all;
  Message create = m("create");
  create.SessionID = "0123456789abcdef";
  create.RelayKey = "rk";
  create.P2P = true;
  create.Subnet = "169.254.0.0/16";
  create.PoolStart = "169.254.100.100";
  create.PoolEnd = "169.254.120.100";
  create.IP = "169.254.0.1";
  create.HostIPs = {"192.0.2.7"};
  all.push_back(create);
  Message create_j = m("create");
  create_j.SessionType = "j2534";
  create_j.J2534HostOwned = true;
  create_j.J2534Registry = profile;
  all.push_back(create_j);
  for (std::string_view kind : {"join", "resume_a", "resume_b"}) {
    Message x = m(kind);
    x.SessionType = "ethernet";
    x.SessionID = "sid";
    // A join carries the relay key and the resume kinds carry the token. The field left empty is
    // omitted from the JSON and must come back empty.
    x.ResumeToken = kind == "join" ? "" : "tok";
    x.RelayKey = kind == "join" ? "rk" : "";
    x.P2P = true;
    x.J2534HostOwned = kind == "resume_a";
    all.push_back(x);
  }
  Message created = m("created");
  created.SessionID = "sid";
  created.ResumeToken = "tok";
  created.SessionType = "j2534";
  created.J2534HostOwned = true;
  all.push_back(created);
  Message joined = m("joined");
  joined.SessionID = "sid";
  joined.ResumeToken = "tok";
  joined.IP = "169.254.100.100";
  joined.Prefix = 16;
  all.push_back(joined);
  // Starts from joined to keep the session id and token, then clears the address fields so that
  // they are absent from the JSON.
  Message resumed = joined;
  resumed.Kind = "resumed";
  resumed.IP.clear();
  resumed.Prefix = 0;
  resumed.SessionType = "j2534";
  resumed.J2534Registry = profile;
  all.push_back(resumed);
  for (std::string_view kind : {"error", "stopped", "ready_ack", "peer_status", "j2534_state"}) {
    Message x = m(kind);
    x.Code = "a_offline";
    all.push_back(x);
  }
  Message ready = m("ready");
  ready.MAC = "02:00:00:00:00:01";
  all.push_back(ready);
  Message members = m("members");
  members.MembersEvent = "snapshot";
  members.Members = {{"m1", "169.254.100.100", "02:00:00:00:00:01", "online", MemberTraffic{1, 2}},
                     {"m2", "169.254.100.101", "", "offline", std::nullopt}};
  all.push_back(members);
  Message frame = m("frame");
  frame.Frame = Bytes(1514, 0x5A);
  all.push_back(frame);
  for (std::string_view kind : {"leave", "end", "ping", "pong", "j2534_release"}) {
    all.push_back(m(kind));
  }
  for (std::string_view kind : {"p2p_start", "p2p_stop"}) {
    Message x = m(kind);
    x.AttemptID = "att";
    x.PeerID = "peer";
    x.MAC = "02:00:00:00:00:01";
    all.push_back(x);
  }
  for (std::string_view kind : {"j2534_peer_up", "j2534_peer_down", "j2534_released"}) {
    Message x = m(kind);
    x.PeerID = "peer";
    all.push_back(x);
  }
  Message request = m("j2534_request");
  request.RequestID = 9;
  request.Opcode = 3;
  request.PeerID = "peer";
  request.Payload = {0, 1, 2, 255};
  all.push_back(request);
  // Copied from the request so that the request id, opcode, peer and payload are the same, with
  // only the result and code added.
  Message response = request;
  response.Kind = "j2534_response";
  response.Result = 0x10;
  response.Code = "a_offline";
  all.push_back(response);

  auto stream = std::make_shared<MemoryStream>();
  Conn writer(stream);
  for (const Message& x : all) {
    ASSERT_TRUE(writer.Write(x).has_value()) << x.Kind;
  }
  const auto writes = stream->Writes();
  ASSERT_EQ(writes.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Byte 1 of a link frame is its type: 2 for Ethernet frames, 3 for what IsJ2534RPC accepts and
    // 1 for the rest. This ties Write's choice to that method.
    const uint8_t want = all[i].Kind == "frame" ? 2 : all[i].IsJ2534RPC() ? 3 : 1;
    EXPECT_EQ(writes[i][1], want) << all[i].Kind;
  }

  // Reads of at most 1000 bytes split the 1514-byte frame over several calls. ReadRequest is used
  // for all messages, so each control body must stay within its smaller limit.
  Conn reader(Input(stream->Written(), 1000));
  for (const Message& want : all) {
    auto got = reader.ReadRequest();
    ASSERT_TRUE(got.has_value()) << want.Kind << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << want.Kind;
  }
  // An end of stream here, and not a partial header, proves that no stray bytes follow the last
  // message.
  auto end = reader.Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(core::ErrEOF()));
}

// Writers on many threads: each link frame is one stream write, and the stream parses back whole.
TEST(Conn, ConcurrentWritersKeepFramesWhole) {
  constexpr int kThreads = 4, kEach = 200;
  auto stream = std::make_shared<MemoryStream>();
  Conn conn(stream);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes it while the threads run. Size and
    // fill both come from it, so a frame names its writer: thread 2 sends 62 bytes of value 2.
    threads.emplace_back([&, t] {
      const FrameBuffer frame = Bytes(60 + t, static_cast<uint8_t>(t));
      Message ping;
      ping.Kind = "ping";
      for (int i = 0; i < kEach; ++i) {
        // Odd rounds send a frame and even ones a ping, which mixes the two write methods on one
        // Conn. A failed ASSERT leaves only this lambda, so the other threads go on.
        ASSERT_TRUE((i % 2 ? conn.WriteFrame(frame) : conn.Write(ping)).has_value());
      }
    });
  }
  // All writers must be finished before the totals are checked; 4 threads with 200 writes each
  // give 800.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stream->Writes().size(), size_t{kThreads * kEach});
  Conn reader(Input(stream->Written()));
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = reader.Read();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    if (m->Kind == "frame") {
      // The order between threads is open, so the expected frame is rebuilt from the first byte.
      // Bytes of another writer mixed into it would break the comparison.
      const uint8_t t = m->Frame.data()[0];
      EXPECT_EQ(m->Frame, Bytes(60 + t, t));
    } else {
      EXPECT_EQ(m->Kind, "ping");
    }
  }
}

TEST(Conn, CloseEndsABlockedRead) {
  // The other end b is kept in scope and unused, so the read has no data to return and is ended by
  // the local Close.
  auto [a, b] = net::Pipe();
  Conn conn(a);
  std::thread closer([&] {
    // Gives the main thread time to enter Read first, so that Close meets a read already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(conn.Close().has_value());
  });
  auto m = conn.Read();
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the program.
  closer.join();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(core::ErrClosed())) << m.error().Text();
}

// A link over a real in-memory pipe: one side writes, the other reads, frames share one buffer.
TEST(Conn, OverPipe) {
  auto [a, b] = net::Pipe();
  Conn left(a), right(b);
  const FrameBuffer frame = Bytes(1514, 0x11);
  std::thread writer([&] {
    EXPECT_TRUE(left.WriteFrame(frame).has_value());
    EXPECT_TRUE(left.WriteFrame(frame).has_value());
    EXPECT_TRUE(left.Close().has_value());
  });
  for (int i = 0; i < 2; ++i) {
    auto m = right.Read();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->Frame, frame);
  }
  // When the peer closes, the reader sees ErrEOF after both frames have been delivered; closing
  // one's own end gives ErrClosed, as in the test before.
  auto end = right.Read();
  writer.join();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(core::ErrEOF())) << end.error().Text();
}

TEST(ValidSharePassword, Table) {
  // Accepted are the empty string and exactly six ASCII digits. " 12345" has six characters but is
  // refused, so nothing is trimmed. The byte 0xd9 is negative where char is signed, so the digit
  // test must also cope with values outside ASCII.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},         {"000000", true},  {"123456", true},  {"12345", false},
      {"1234567", false}, {"12345a", false}, {" 12345", false}, {"12345\xd9", false},
  };
  for (const auto& [password, want] : cases) {
    EXPECT_EQ(ValidSharePassword(password), want) << password;
  }
}

}  // namespace
}  // namespace movra::protocol
