/*
 * Pins the wire bytes, descriptor names and status-code names that control-plane code relies on.
 * The wire tests write expected bytes as spaced hex, turn them into raw bytes with Hex, and either
 * compare them with Encode's output or parse them back into a message. The service tests read the
 * generated descriptor pool instead, so no server or channel is started. Each test builds its own
 * messages, so the tests can run in any order.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "controlpb/control.grpc.pb.h"
#include "controlpb/control.pb.h"
#include "controlpb/desktop_update.grpc.pb.h"
#include "controlpb/desktop_update.pb.h"
#include "controlpb/status_codes.h"

namespace movra::controlpb {
namespace {

namespace pb = ::movra::control::v1;

// Spaces are dropped before pairing, so grouping is free: "4a00 3a00" and "4a 00 3a 00" give the
// same four bytes. Empty text gives an empty string, and a lone last digit is ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  // Written as i + 1 < size because size() - 1 would wrap around on empty input.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Uses EXPECT because ASSERT needs a void function; after a failed serialization the caller still
// gets a string and goes on to its comparison.
std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Expected bytes read as tag, length, body. A tag is the field number times 8 plus the wire type,
// so 0a is field 1 with a length (type 2) and 10 is field 2 as a varint (type 0).
TEST(ControlWireTest, CommandsEncodeByteForByte) {
  struct Case {
    std::string name;
    pb::DeviceCommand command;
    std::string want_hex;
  };
  std::vector<Case> cases;
  {
    // The outer 05 covers the inner tag, its length 03 and the three bytes of "tok".
    Case c{"open", {}, "0a 05 0a03746f6b"};
    c.command.mutable_open()->set_device_token("tok");
    cases.push_back(c);
  }
  {
    Case c{"empty heartbeat is still the variant", {}, "12 00"};
    // Calling the mutable accessor is what selects the oneof member; with nothing set inside, the
    // tag and a zero length are still written.
    c.command.mutable_heartbeat();
    cases.push_back(c);
  }
  {
    // An empty reason is not written.
    Case c{"decision", {}, "1a 06 0a027331 1001"};
    c.command.mutable_decision()->set_session_id("s1");
    c.command.mutable_decision()->set_accept(true);
    cases.push_back(c);
  }
  {
    Case c{"result", {}, "2a 0b 0a027331 10ac02 1801 2801"};
    auto* r = c.command.mutable_result();
    r->set_session_id("s1");
    // 300 needs two varint bytes: its low seven bits, 2c, gain the continuation bit and become ac,
    // then 02 carries the remaining 2 * 128.
    r->set_relay_epoch(300);
    r->set_success(true);
    r->set_transport_ready(true);
    cases.push_back(c);
  }
  {
    Case c{"session heartbeat with the largest epoch", {}, "32 0e 0a0173 10ffffffffffffffffff01"};
    c.command.mutable_session_heartbeat()->set_session_id("s");
    // A varint holds seven bits per byte, so 64 set bits take ten bytes: nine ff and a final 01.
    // With the tag and the three bytes of session_id, the body is 14 bytes, or 0e.
    c.command.mutable_session_heartbeat()->set_relay_epoch(UINT64_MAX);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.command), Hex(c.want_hex)) << c.name;
  }
}

// The outer length 31 is 49 bytes: 2 for the epoch, 11 for the share id, 34 for the key and 2 for
// the flag.
TEST(ControlWireTest, OpenedEventEncodesByteForByte) {
  pb::ControlEvent event;
  auto* opened = event.mutable_opened();
  opened->set_connection_epoch(1);
  opened->set_share_id("123456789");
  opened->set_signing_public_key(std::string(32, '\x01'));
  opened->set_share_enabled(true);
  std::string want =
      Hex("0a 31 0801 1209 313233343536373839 1a20") + std::string(32, '\x01') + Hex("2001");
  EXPECT_EQ(Encode(event), want);

  // Parses the expected bytes, not the encoder's output, so decoding is checked independently of
  // encoding.
  pb::ControlEvent back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.event_case(), pb::ControlEvent::kOpened);
  EXPECT_EQ(back.opened().share_id(), "123456789");
}

// A top-level message has no outer tag or length, so the bytes are just fields 1, 2 and 3, each a
// five-character string.
TEST(ControlWireTest, UpdateRequestEncodesByteForByte) {
  pb::DesktopUpdateRequest req;
  req.set_current_version("1.2.3");
  req.set_os("linux");
  req.set_arch("amd64");
  EXPECT_EQ(Encode(req), Hex("0a05312e322e33 12056c696e7578 1a05616d643634"));
}

// A zero-length body is enough to select a variant, so most cases need only a tag and 00. Unknown
// fields must neither fail the parse nor select or clear a variant.
TEST(ControlWireTest, EventVariantsDecodeByTag) {
  struct Case {
    std::string name;
    std::string hex;
    pb::ControlEvent::EventCase want;
  };
  // Tags above 127 are varints themselves: f8 01 is 120 + 128 = 248, which is field 31 with wire
  // type 0. 4a is field 9 with a length.
  const std::vector<Case> cases = {
      {"no variant", "", pb::ControlEvent::EVENT_NOT_SET},
      {"only an unknown field", "4a 03 0a0178", pb::ControlEvent::EVENT_NOT_SET},
      {"unknown varint field", "f8 01 07", pb::ControlEvent::EVENT_NOT_SET},
      {"share", "12 00", pb::ControlEvent::kShare},
      {"session", "1a 00", pb::ControlEvent::kSession},
      {"offer", "22 00", pb::ControlEvent::kOffer},
      {"plan", "2a 00", pb::ControlEvent::kPlan},
      {"lease", "32 00", pb::ControlEvent::kLease},
      {"error", "3a 00", pb::ControlEvent::kError},
      {"probe", "42 00", pb::ControlEvent::kProbe},
      {"unknown field beside a variant", "4a00 3a00", pb::ControlEvent::kError},
      {"the last variant on the wire wins", "0a00 2200", pb::ControlEvent::kOffer},
  };
  for (const auto& c : cases) {
    pb::ControlEvent event;
    // Stops at the first failed parse, as the case of a partly parsed event would say nothing.
    ASSERT_TRUE(event.ParseFromString(Hex(c.hex))) << c.name;
    EXPECT_EQ(event.event_case(), c.want) << c.name;
  }
}

// The tag 59 is field 11 as a fixed 64-bit value, so 0.5 appears as eight little-endian bytes
// ending in e03f. 82 01 is 130, field 16 with a length.
TEST(ControlWireTest, ProbeDecodesNestedRelays) {
  // probe { nodes { node_id "n1", cpu_usage 0.5, online true, protocol "tcp", field 40 unknown } }
  std::string inner = Hex("0a026e31 59000000000000e03f 7001 820103746370 c00201");
  // One byte can hold the length only while it is below 128; here inner is 24 bytes and nodes is
  // 26. A longer body would need a multi-byte varint.
  std::string nodes = Hex("0a") + std::string(1, static_cast<char>(inner.size())) + inner;
  std::string wire = Hex("42") + std::string(1, static_cast<char>(nodes.size())) + nodes;
  pb::ControlEvent event;
  ASSERT_TRUE(event.ParseFromString(wire));
  ASSERT_EQ(event.event_case(), pb::ControlEvent::kProbe);
  // Must hold before nodes(0) is read, as the index has to be in range.
  ASSERT_EQ(event.probe().nodes_size(), 1);
  const auto& node = event.probe().nodes(0);
  EXPECT_EQ(node.node_id(), "n1");
  EXPECT_DOUBLE_EQ(node.cpu_usage(), 0.5);
  EXPECT_TRUE(node.online());
  // Neither draining nor probe_endpoint is on the wire, so both read as their defaults.
  EXPECT_FALSE(node.draining());
  EXPECT_EQ(node.protocol(), "tcp");
  EXPECT_EQ(node.probe_endpoint(), "");
}

// A map travels as repeated entry messages with the key in field 1 and the value in field 2. The
// last entry, 1205, carries only a key, which must still appear in the map with the value false.
TEST(ControlWireTest, ShareStatusMapsDecodeAndEncode) {
  pb::RemoteShareStatuses statuses;
  ASSERT_TRUE(
      statuses.ParseFromString(Hex("0a07 0a03313131 1001  0a07 0a03323232 1000  1205 0a03313131")));
  ASSERT_EQ(statuses.enabled().size(), 2u);
  EXPECT_TRUE(statuses.enabled().at("111"));
  EXPECT_FALSE(statuses.enabled().at("222"));
  // Presence is asserted first because at() needs an existing key.
  ASSERT_EQ(statuses.online().count("111"), 1u);
  EXPECT_FALSE(statuses.online().at("111"));

  // One entry only: map order is not fixed, so several entries could not be compared byte for
  // byte.
  pb::RemoteShareStatuses one;
  (*one.mutable_online())["999"] = true;
  EXPECT_EQ(Encode(one), Hex("1207 0a03393939 1001"));
}

TEST(ControlWireTest, AbsentMessagesReadAsEmpty) {
  pb::TransportPlan plan;
  ASSERT_TRUE(plan.ParseFromString(Hex("0a0173 1203503250")));
  EXPECT_EQ(plan.transport(), "P2P");
  EXPECT_FALSE(plan.has_node());
  // Reading an unset submessage returns its default instance, so callers need no null check;
  // has_node() is what tells absent from empty.
  EXPECT_EQ(plan.node().endpoint(), "");
  EXPECT_EQ(plan.node().max_sessions(), 0u);
  EXPECT_EQ(plan.tickets_size(), 0);
  EXPECT_EQ(plan.peer_public_key(), "");
}

// Field numbers from 16 up need two tag bytes: a2 01 is 34 + 128 = 162, field 20 with a length,
// and the next three tags are fields 21 to 23.
TEST(ControlWireTest, SessionFieldNumbers) {
  // The tail of Session carries the fields most easily misnumbered.
  pb::Session s;
  s.set_relay_name("r");
  s.add_backup_relay_node_ids("b");
  s.set_virtual_network_prefix("v");
  s.set_transport_policy("t");
  EXPECT_EQ(Encode(s), Hex("a2010172 aa010162 b2010176 ba010174"));
}

// Every RPC with its full path, request, reply and streaming shape.
TEST(ControlServicesTest, MethodPathsAndTypes) {
  struct Rpc {
    std::string path;
    std::string request;
    std::string reply;
    // Stands for both directions at once, so an RPC streaming only one way would fail one of the
    // two checks below.
    bool streaming = false;
  };
  const std::vector<Rpc> rpcs = {
      {"/movra.control.v1.Identity/RegisterDevice", "RegisterDeviceRequest", "Empty"},
      {"/movra.control.v1.Identity/AuthChallenge", "AuthChallengeRequest", "Challenge"},
      {"/movra.control.v1.Identity/AuthenticateDevice", "AuthenticateDeviceRequest",
       "DeviceCredential"},
      {"/movra.control.v1.Identity/Control", "DeviceCommand", "ControlEvent", true},
      {"/movra.control.v1.Management/EnableShare", "EnableShareRequest", "Share"},
      {"/movra.control.v1.Management/DisableShare", "Empty", "Share"},
      {"/movra.control.v1.Management/UpdateShare", "EnableShareRequest", "Share"},
      {"/movra.control.v1.Management/GetShareState", "Empty", "Share"},
      {"/movra.control.v1.Management/QueryShare", "ShareRequest", "Share"},
      {"/movra.control.v1.Management/RegisterUser", "RegisterUserRequest", "User"},
      {"/movra.control.v1.Management/Login", "LoginRequest", "LoginSession"},
      {"/movra.control.v1.Management/RefreshToken", "RefreshTokenRequest", "LoginSession"},
      {"/movra.control.v1.Management/Logout", "Empty", "Empty"},
      {"/movra.control.v1.Management/GetUserInfo", "Empty", "User"},
      {"/movra.control.v1.Management/SetDeviceDisabled", "SetDeviceDisabledRequest", "Empty"},
      {"/movra.control.v1.Management/ConnectRequest", "ConnectRequest", "Session"},
      {"/movra.control.v1.Management/SessionClose", "SessionRequest", "Empty"},
      {"/movra.control.v1.Management/ListSessions", "Empty", "SessionList"},
      {"/movra.control.v1.Management/GetRelayNodes", "Empty", "RelayNodes"},
      {"/movra.control.v1.Management/GetRemoteShareStatuses", "RemoteShareStatusRequest",
       "RemoteShareStatuses"},
      {"/movra.control.v1.Management/SendRegistrationCode", "RegistrationCodeRequest", "Empty"},
      {"/movra.control.v1.Management/BeginGoogleLogin", "GoogleLoginStartRequest",
       "GoogleLoginChallenge"},
      {"/movra.control.v1.Management/FinishGoogleLogin", "GoogleLoginFinishRequest",
       "GoogleLoginResult"},
      {"/movra.control.v1.Management/SendPasswordResetCode", "PasswordResetCodeRequest", "Empty"},
      {"/movra.control.v1.Management/ResetPassword", "ResetPasswordRequest", "Empty"},
      {"/movra.control.v1.Management/ListRemoteConnections", "Empty", "RemoteConnectionList"},
      {"/movra.control.v1.Management/RemoveRemoteConnection", "ShareRequest", "Empty"},
      {"/movra.control.v1.Management/RenameRemoteConnection", "RenameRemoteConnectionRequest",
       "Empty"},
      {"/movra.control.v1.DesktopUpdate/GetUpdate", "DesktopUpdateRequest", "DesktopUpdateInfo"},
      {"/movra.control.v1.DesktopUpdate/GetNpcapDownload", "NpcapDownloadRequest",
       "NpcapDownloadInfo"},
      {"/movra.control.v1.RelayControl/RegisterRelay", "RelayNode", "RelayState"},
      {"/movra.control.v1.RelayControl/RelayHeartbeat", "RelayNode", "RelayState"},
      {"/movra.control.v1.RelayControl/ReportTraffic", "TrafficReport", "Empty"},
      {"/movra.control.v1.RelayControl/GetRelayConfig", "RelayConfigRequest", "RelayConfig"},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Make sure both files are linked in and registered.
  (void)pb::Empty::descriptor();
  (void)pb::DesktopUpdateInfo::descriptor();
  // The lookups below prove that each row exists in the schema; this total proves that the schema
  // has nothing more. Rows must stay distinct, as a repeated one could make up for a missing one.
  size_t method_count = 0;
  for (const char* service : {"Identity", "Management", "DesktopUpdate", "RelayControl"}) {
    const auto* s = pool->FindServiceByName(std::string("movra.control.v1.") + service);
    ASSERT_NE(s, nullptr) << service;
    method_count += static_cast<size_t>(s->method_count());
  }
  EXPECT_EQ(method_count, rpcs.size()) << "an RPC in the schema is missing from the table";
  for (const auto& rpc : rpcs) {
    // The pool wants dots where the path has slashes: "/movra.control.v1.Identity/Control" becomes
    // "movra.control.v1.Identity.Control".
    auto slash = rpc.path.rfind('/');
    std::string full = rpc.path.substr(1, slash - 1) + "." + rpc.path.substr(slash + 1);
    const auto* m = pool->FindMethodByName(full);
    ASSERT_NE(m, nullptr) << rpc.path;
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(), rpc.path);
    EXPECT_EQ(m->input_type()->full_name(), "movra.control.v1." + rpc.request) << rpc.path;
    EXPECT_EQ(m->output_type()->full_name(), "movra.control.v1." + rpc.reply) << rpc.path;
    EXPECT_EQ(m->client_streaming(), rpc.streaming) << rpc.path;
    EXPECT_EQ(m->server_streaming(), rpc.streaming) << rpc.path;
  }
}

// With no dependencies, neither file can use types from the other or from well-known protos, so
// Empty is the package's own message.
TEST(ControlServicesTest, SchemaHasNoEnumsAndTwoFiles) {
  const auto* control = pb::Empty::descriptor()->file();
  const auto* update = pb::DesktopUpdateInfo::descriptor()->file();
  EXPECT_EQ(control->name(), "control.proto");
  EXPECT_EQ(update->name(), "desktop_update.proto");
  for (const auto* f : {control, update}) {
    EXPECT_EQ(f->package(), "movra.control.v1");
    EXPECT_EQ(f->dependency_count(), 0);
    EXPECT_EQ(f->enum_type_count(), 0);
  }
  // The service counts, 1 and 3, match the four names that MethodPathsAndTypes visits; a service
  // added to the schema shows up here, since that test would not look it up.
  EXPECT_EQ(update->message_type_count(), 4);
  EXPECT_EQ(update->service_count(), 1);
  EXPECT_EQ(control->service_count(), 3);
}

// Codes 16 and 17 sit on either side of the table's end, where names give way to the numbered
// form.
TEST(StatusCodeNameTest, NamesAndUnknownCodes) {
  struct Case {
    int code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "OK"},
      {1, "Canceled"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {7, "PermissionDenied"},
      {12, "Unimplemented"},
      {14, "Unavailable"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {1000, "Code(1000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusCodeName(c.code), c.want) << c.code;
  // These go through the enum overload, while the loop above uses the int one.
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::FAILED_PRECONDITION), "FailedPrecondition");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::DATA_LOSS), "DataLoss");
}

}  // namespace
}  // namespace movra::controlpb
