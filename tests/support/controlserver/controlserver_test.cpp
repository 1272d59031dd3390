/*
 * Drives a control server over real gRPC on loopback and checks its answers as a device would see
 * them: registration, challenge sign-in, control streams, accounts, recorder, faults and size
 * limits. The fixtures give a test a temporary folder, identities stored in it and a movable clock
 * that the server reads for its expiries. A typical test starts the server, loads an identity,
 * lets a Device trade it for a device token, then opens a stream or makes Management calls with
 * that token. Expiry is tested by moving the clock's offset instead of sleeping, so tokens minted
 * against the system time match the server's time only while the offset is zero.
 */
#include "tests/support/controlserver/controlserver.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "controlauth/token.h"
#include "controlpb/control.grpc.pb.h"
#include "deviceidentity/deviceidentity.h"
#include "tests/support/control/token_signer.h"
#include "tests/support/controlserver/test_device.h"

namespace movra::controlserver {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::EventReader;
namespace pb = ::movra::control::v1;

// A clock the tests move forward.
struct TestClock {
  // Seconds added to the real time. It is atomic because the test thread changes it while the
  // server may read the clock on its own threads.
  std::atomic<int64_t> offset_s{0};
  // Time keeps running at its real pace; the offset only shifts it. With offset 61, a challenge
  // issued just before the shift is 61 seconds old.
  core::SysTime Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_s.load());
  }
};

// Owns what a test's server and identities depend on. A server started here reads clock_ through a
// captured pointer to the fixture, so it must be gone before the fixture's members are: tests keep
// it in a local, and AccountTest in a member of the derived class, which is destroyed first.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/controlserver-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The same scope serves all identities of a test, so loading one name twice finds the same
    // device again.
    scope_ = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(root_, ec);
  }

  // Each name has its own folder under root_, so different names are different devices. Loading a
  // name a second time gives the same device UUID with a new instance ID, which stands for a
  // restart of the device.
  deviceidentity::Identity LoadIdentity(const std::string& name) {
    auto id = deviceidentity::Load(root_ / name / "device-identity.json", scope_);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    return std::move(*id);
  }

  // Returns null after a failed start, having recorded the failure, so callers check the pointer
  // with ASSERT_TRUE before using it.
  std::unique_ptr<ControlServer> StartServer(bool tls,
                                             const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.tls = tls;
    // The tweak runs before the clock is set, so it can change any option except the clock, which
    // is the fixture's in each server started here.
    if (tweak) tweak(o);
    o.clock = [this] { return clock_.Now(); };
    auto s = ControlServer::Start(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  std::filesystem::path root_;
  usersecret::Scope scope_;
  TestClock clock_;
};

// The parameter is the TLS mode, so one test body covers both plain and TLS servers.
class ControlServerModeTest : public ControlServerTest,
                              public ::testing::WithParamInterface<bool> {};

// The project's own identity registers, authenticates and holds a control stream; events pushed
// by the test arrive, commands are recorded with the stream's epoch, and a close with a status
// reaches the device as that status.
TEST_P(ControlServerModeTest, DeviceRegistersAuthenticatesAndHoldsTheStream) {
  auto server = StartServer(GetParam());
  ASSERT_TRUE(server);
  // The CA file exists exactly in TLS mode: with the parameter true, empty() must be false.
  EXPECT_EQ(server->CAFile().empty(), !GetParam());
  auto id = LoadIdentity("a");
  Device dev(*server, id);

  auto token = dev.Authenticate();
  // The text after << is evaluated only when the check fails, so the std::get of the status does
  // not throw while the variant holds a token.
  ASSERT_TRUE(std::holds_alternative<std::string>(token))
      << std::get<grpc::Status>(token).error_message();
  EXPECT_TRUE(server->DeviceRegistered(id.DeviceUUID()));

  grpc::ClientContext ctx;
  pb::ControlEvent first;
  auto stream = dev.Open(ctx, std::get<std::string>(token), &first);
  ASSERT_EQ(first.event_case(), pb::ControlEvent::kOpened);
  // Zero is not a valid epoch, so a value other than zero shows that the server really assigned
  // one.
  EXPECT_NE(first.opened().connection_epoch(), 0u);
  EXPECT_EQ(first.opened().share_id().size(), 9u);
  auto key = server->SigningPublicKey();
  EXPECT_EQ(first.opened().signing_public_key(), std::string(key.begin(), key.end()));
  // The device has already read `opened`; this checks that the server's own view of the stream
  // carries the same epoch.
  auto epoch = server->WaitForStream(id.DeviceUUID(), 2s);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(*epoch, first.opened().connection_epoch());

  // A plan with a session token that the device checks with the key `opened` announced.
  controlauth::Claims claims;
  claims.SessionID = "s-1";
  claims.DeviceUUID = id.DeviceUUID();
  claims.Role = "a";
  claims.Purpose = "session";
  // A session token is bound to the epoch of the connection it is pushed on. The device end reads
  // this value back after verifying the signature.
  claims.ConnectionEpoch = *epoch;
  claims.ExpiresAt = std::chrono::system_clock::now() + 1h;
  pb::ControlEvent plan;
  plan.mutable_plan()->set_session_id("s-1");
  plan.mutable_plan()->set_session_token(server->MintToken(claims));
  ASSERT_TRUE(server->Push(id.DeviceUUID(), plan).has_value());
  pb::ControlEvent got;
  ASSERT_TRUE(stream->Read(&got));
  ASSERT_EQ(got.event_case(), pb::ControlEvent::kPlan);
  // Protobuf keeps bytes in a std::string, while Verify takes a span of uint8_t, hence the cast.
  // The key comes from the `opened` event and not from the server object, so the check uses only
  // what a device would have.
  const auto& k = first.opened().signing_public_key();
  auto verified =
      controlauth::Verify(std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
                          got.plan().session_token(), std::chrono::system_clock::now());
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(verified->ConnectionEpoch, *epoch);

  pb::DeviceCommand hb;
  // Calling the mutable accessor is enough to select the heartbeat in the command, even though no
  // field of it is set.
  hb.mutable_heartbeat();
  ASSERT_TRUE(stream->Write(hb));
  // Write returns once gRPC has taken the message, not once the server has read it, so the test
  // waits for the recorder.
  auto seen = server->WaitForCommand(
      [](const RecordedCommand& c) { return c.command.has_heartbeat(); }, 2s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->device_uuid, id.DeviceUUID());
  EXPECT_EQ(seen->connection_epoch, *epoch);

  ASSERT_TRUE(server
                  ->Close(id.DeviceUUID(),
                          grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled"))
                  .has_value());
  // The plan was the only event queued and has been read, so the next read finds the end of the
  // stream. Finish then yields the status given to Close.
  EXPECT_FALSE(stream->Read(&got));
  auto st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "DeviceDisabled");

  // The next connection is a new stream with a new epoch; the device is known now.
  auto again = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  grpc::ClientContext ctx2;
  pb::ControlEvent first2;
  auto stream2 = dev.Open(ctx2, std::get<std::string>(again), &first2);
  ASSERT_EQ(first2.event_case(), pb::ControlEvent::kOpened);
  // Epochs grow from one connection to the next, so anything bound to the old epoch can be told
  // from the new one; the share ID belongs to the device and stays.
  EXPECT_GT(first2.opened().connection_epoch(), first.opened().connection_epoch());
  EXPECT_EQ(first2.opened().share_id(), first.opened().share_id());
  // The server would keep this stream open, and Finish waits for the stream's end, so the client
  // cancels first.
  ctx2.TryCancel();
  stream2->Finish();
  int registers = 0;
  // The comparison adds 1 for each match. Two Authenticate calls must leave one registration,
  // since the second finds the device known.
  for (const auto& c : server->Calls()) registers += c.method == "RegisterDevice";
  EXPECT_EQ(registers, 1);
}

// A client that dials the server by a further name (mapped to loopback) verifies the server's
// certificate for that name; a name the certificate does not carry fails the handshake.
TEST_F(ControlServerTest, TLSCertificateCarriesTheFurtherNames) {
  auto server = StartServer(true, [](Options& o) { o.dns_names = {"control.movra-test.example"}; });
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    bool handshake;
  };
  // The first name comes from dns_names, localhost is on the certificate without being asked for,
  // and the last name is on neither list.
  for (const Case& c : {Case{"control.movra-test.example", true}, Case{"localhost", true},
                        Case{"other.movra-test.example", false}}) {
    SCOPED_TRACE(c.name);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = server->CAPem();
    // The override changes the name that is checked against the certificate, while the channel
    // still dials the server's loopback address. No name resolution is needed for the made-up
    // names.
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(c.name);
    auto channel = grpc::CreateCustomChannel(server->Address(), grpc::SslCredentials(ssl), args);
    auto identity = pb::Identity::NewStub(channel);
    grpc::ClientContext ctx;
    Device::Deadline(ctx, 3s);
    pb::AuthChallengeRequest req;
    // A well-formed UUID that was never registered: reaching the server at all gives NotFound, so
    // no identity has to be set up for this test.
    req.set_device_uuid("00000000-0000-4000-8000-000000000000");
    pb::Challenge resp;
    const grpc::Status st = identity->AuthChallenge(&ctx, req, &resp);
    // A device the server does not know is its own answer; no answer at all is the handshake's.
    EXPECT_EQ(st.error_code() != grpc::StatusCode::UNAVAILABLE, c.handshake) << st.error_message();
  }
}

// The generator replaces the parameter's index in the test names, so a failing run shows as Plain
// or TLS.
INSTANTIATE_TEST_SUITE_P(Modes, ControlServerModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// Answers the server must refuse, each with its code word.
TEST_F(ControlServerTest, RefusesBadChallengeAnswers) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto id = LoadIdentity("a");
  auto other = LoadIdentity("b");
  Device dev(*server, id);
  // Only registers. The cases below ask for their own challenges and answer them in their own way.
  ASSERT_TRUE(dev.Register().ok());

  // The answer is a function so that its challenge is requested when the case runs and not when
  // the table is built; otherwise the clock change of one case could age the challenge of another.
  struct Case {
    const char* name;
    std::function<grpc::Status()> answer;
    const char* word;
  };
  std::vector<Case> cases = {
      {"signature of another key",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
         std::string t;
         // The challenge was issued to this device, but the signature is made with the other
         // identity's key.
         return dev.Answer(c, other, &t);
       },
       "InvalidSignature"},
      {"replayed challenge",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
         std::string t;
         // The first answer is correct and uses the challenge up, so the same correct answer sent
         // again must fail.
         EXPECT_TRUE(dev.Answer(c, id, &t).ok());
         return dev.Answer(c, id, &t);
       },
       "ChallengeInvalid"},
      {"challenge retried after a wrong answer",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
         std::string t;
         // A wrong answer uses the challenge up as well. The correct key afterwards gets
         // ChallengeInvalid, so one challenge allows a single try at a signature.
         EXPECT_FALSE(dev.Answer(c, other, &t).ok());
         return dev.Answer(c, id, &t);
       },
       "ChallengeInvalid"},
      {"expired challenge",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
         // Challenges live 60 seconds by default, so 61 is just past the end. The offset goes back
         // to zero before the case returns, which keeps the following cases on real time.
         clock_.offset_s += 61;
         std::string t;
         auto st = dev.Answer(c, id, &t);
         clock_.offset_s = 0;
         return st;
       },
       "ChallengeInvalid"},
      {"unknown challenge",
       [&] {
         pb::Challenge c;
         c.set_id("0011");
         c.set_nonce("x");
         std::string t;
         return dev.Answer(c, id, &t);
       },
       "ChallengeInvalid"},
  };
  for (const auto& c : cases) {
    auto st = c.answer();
    // The cases share one status code, so a device can tell them apart only by the code word.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_EQ(st.error_message(), c.word) << c.name;
  }

  // A challenge is bound to the instance that asked for it.
  pb::Challenge c;
  ASSERT_TRUE(dev.Challenge(&c).ok());
  auto restarted = LoadIdentity("a");  // same device, new instance ID
  ASSERT_EQ(restarted.DeviceUUID(), id.DeviceUUID());
  Device dev2(*server, restarted);
  std::string t;
  // The key and the device UUID are both right here; only the instance ID differs from the one the
  // challenge was issued to.
  auto st = dev2.Answer(c, restarted, &t);
  EXPECT_EQ(st.error_message(), "ChallengeInvalid");

  // A second key may not take a registered UUID over.
  pb::RegisterDeviceRequest req;
  req.set_device_uuid(id.DeviceUUID());
  // Any value other than the registered key will do. The stub is called directly so that the
  // request can pair this key with the UUID of the registered device.
  req.set_public_key(std::string(32, 'k'));
  pb::Empty out;
  grpc::ClientContext ctx;
  st = dev.identity_->RegisterDevice(&ctx, req, &out);
  EXPECT_EQ(st.error_message(), "DeviceKeyMismatch");
}

// Device tokens that must not open a stream or make a Management call.
TEST_F(ControlServerTest, RefusesForeignExpiredAndMisusedDeviceTokens) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto id = LoadIdentity("a");
  Device dev(*server, id);
  auto good = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(good));

  // Valid claims for a registered device. Each variant below changes one thing, so a refusal can
  // be traced to that one cause.
  controlauth::Claims claims;
  claims.DeviceUUID = id.DeviceUUID();
  claims.SessionID = id.InstanceID();
  claims.Purpose = "device";
  claims.ExpiresAt = std::chrono::system_clock::now() + 1h;
  // Signs with a key of its own, so the claims are good and only the signature is not this
  // server's.
  testsupport::ControlSigner foreign;
  auto expired = claims;
  expired.ExpiresAt = std::chrono::system_clock::now() - 1s;
  auto session = claims;
  session.Purpose = "session";
  // Signed by the right key with the right purpose, but for a device that never registered: a
  // valid signature alone is not enough.
  auto unknown = claims;
  unknown.DeviceUUID = "00000000-0000-4000-8000-000000000000";

  struct Case {
    const char* name;
    std::string token;
  };
  std::vector<Case> cases = {
      {"signed by another key", foreign.SignToken(claims)},
      {"expired", server->MintToken(expired)},
      {"not a device token", server->MintToken(session)},
      {"unknown device", server->MintToken(unknown)},
      {"garbage", "abc"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    pb::ControlEvent first;
    auto stream = dev.Open(ctx, c.token, &first);
    // A refused opening still returns a stream, but no first event arrives on it; the reason comes
    // with Finish.
    EXPECT_EQ(first.event_case(), pb::ControlEvent::EVENT_NOT_SET) << c.name;
    auto st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_EQ(st.error_message(), "InvalidDeviceToken") << c.name;

    // The same tokens are tried on a Management call, which has to refuse them with the same code
    // word as the stream.
    auto call = dev.Call(c.token, "", [](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::RegistrationCodeRequest req;
      req.set_email("x@example.com");
      pb::Empty out;
      return m->SendRegistrationCode(ctx, req, &out);
    });
    EXPECT_EQ(call.error_message(), "InvalidDeviceToken") << c.name;
  }

  // A good token stops working once time passes its expiry.
  clock_.offset_s += 3601;
  // Device tokens last 3600 seconds by default, so an offset of 3601 puts the server's clock just
  // past the expiry of the token issued above.
  grpc::ClientContext ctx;
  pb::ControlEvent first;
  auto stream = dev.Open(ctx, std::get<std::string>(good), &first);
  EXPECT_EQ(stream->Finish().error_message(), "InvalidDeviceToken");
}

// The push API: a stalled stream holds events and commands back, a dropped one is cancelled,
// a device's newer stream replaces its older one.
TEST_F(ControlServerTest, StreamsStallDropAndReplace) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto id = LoadIdentity("a");
  Device dev(*server, id);
  auto token = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(token));

  grpc::ClientContext ctx;
  pb::ControlEvent first;
  auto stream = dev.Open(ctx, std::get<std::string>(token), &first);
  ASSERT_TRUE(first.has_opened());
  {
    EventReader reader(stream.get());
    ASSERT_TRUE(server->Stall(id.DeviceUUID(), true).has_value());
    pb::ControlEvent err;
    err.mutable_error()->set_code("SessionExpired");
    ASSERT_TRUE(server->Push(id.DeviceUUID(), err).has_value());
    // Push succeeded although the stream is stalled: the event waits in the queue, so nothing may
    // arrive within this time.
    EXPECT_FALSE(reader.Next(300ms).has_value());
    ASSERT_TRUE(server->Stall(id.DeviceUUID(), false).has_value());
    // The event pushed during the stall is delivered after the resume, not lost.
    auto ev = reader.Next(2s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->error().code(), "SessionExpired");

    ASSERT_TRUE(server->Drop(id.DeviceUUID()).has_value());
    EXPECT_TRUE(reader.WaitEnded(2s));
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The dropped stream is gone from the server's view.
  EXPECT_FALSE(server->WaitForStream(id.DeviceUUID(), 500ms).has_value());
  // The content of the event does not matter here; the push fails because the device has no
  // current stream.
  EXPECT_FALSE(server->Push(id.DeviceUUID(), first).has_value());

  auto t2 = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(t2));
  grpc::ClientContext c1, c2;
  pb::ControlEvent f1, f2;
  auto s1 = dev.Open(c1, std::get<std::string>(t2), &f1);
  ASSERT_TRUE(f1.has_opened());
  // A device token is good for more than one opening until it expires, so both streams use the
  // same one.
  auto s2 = dev.Open(c2, std::get<std::string>(t2), &f2);
  ASSERT_TRUE(f2.has_opened());
  // The older stream is ended by the server with a code word of its own, so the device can tell
  // this from a lost connection. The newer one goes on and is the one WaitForStream reports.
  EXPECT_EQ(s1->Finish().error_message(), "ControlReplaced");
  auto epoch = server->WaitForStream(id.DeviceUUID(), 2s);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(*epoch, f2.opened().connection_epoch());
  // Stop is called with a stream still open, to show that the device gets a status and is not left
  // waiting.
  server->Stop();
  EXPECT_EQ(s2->Finish().error_message(), "ServerStopping");
}

// Account calls as the account code makes them: the device token on every call, the bearer
// token on account calls.
class AccountTest : public ControlServerTest {
 protected:
  // Two hours, in seconds. LapsedSignInDoesNotHoldTheAccount moves the clock by this much, so the
  // device token lifetime is set to ten times as long, 72000 seconds, and the device tokens
  // outlive the sign-in.
  static constexpr std::chrono::seconds kRefreshLifetime{7200};

  void SetUp() override {
    // The base comes first: it creates the folder the identities are stored in.
    ControlServerTest::SetUp();
    server_ = StartServer(true, [](Options& o) {
      o.refresh_token_lifetime = kRefreshLifetime;
      o.device_token_lifetime = 10 * kRefreshLifetime;
    });
    ASSERT_TRUE(server_);
    id_a_.emplace(LoadIdentity("a"));
    id_b_.emplace(LoadIdentity("b"));
    a_.emplace(*server_, *id_a_);
    b_.emplace(*server_, *id_b_);
    auto ta = a_->Authenticate();
    auto tb = b_->Authenticate();
    ASSERT_TRUE(std::holds_alternative<std::string>(ta));
    ASSERT_TRUE(std::holds_alternative<std::string>(tb));
    token_a_ = std::get<std::string>(ta);
    token_b_ = std::get<std::string>(tb);
  }

  // The empty second argument means that no bearer token is sent, as nobody is signed in yet. The
  // accept-language metadata is there for RecorderAndFaults to find in the recorded call.
  grpc::Status SendCode(const std::string& email) {
    return a_->Call(token_a_, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      ctx->AddMetadata("accept-language", "en-US");
      pb::RegistrationCodeRequest req;
      req.set_email(email);
      pb::Empty out;
      return m->SendRegistrationCode(ctx, req, &out);
    });
  }
  grpc::Status Register(const std::string& name, const std::string& email, const std::string& pw,
                        const std::string& code) {
    return a_->Call(token_a_, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::RegisterUserRequest req;
      req.set_username(name);
      req.set_email(email);
      req.set_password(pw);
      req.set_verification_code(code);
      pb::User out;
      return m->RegisterUser(ctx, req, &out);
    });
  }
  // With replace false, the sign-in is refused while another device holds the account; with true,
  // it ends the other device's sign-in.
  grpc::Status Login(Device& d, const std::string& token, const std::string& user,
                     const std::string& pw, bool replace, pb::LoginSession* out) {
    return d.Call(token, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::LoginRequest req;
      req.set_username(user);
      req.set_password(pw);
      req.set_replace_existing(replace);
      return m->Login(ctx, req, out);
    });
  }
  // Sends no bearer token, so a renewal works after the access token has expired. What counts is
  // the refresh token together with the device making the call.
  grpc::Status Refresh(Device& d, const std::string& token, const std::string& refresh,
                       pb::LoginSession* out) {
    return d.Call(token, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::RefreshTokenRequest req;
      req.set_refresh_token(refresh);
      return m->RefreshToken(ctx, req, out);
    });
  }
  grpc::Status UserInfo(Device& d, const std::string& token, const std::string& bearer,
                        pb::User* out) {
    return d.Call(token, bearer, [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->GetUserInfo(ctx, pb::Empty(), out);
    });
  }
  grpc::Status Logout(Device& d, const std::string& token, const std::string& bearer) {
    return d.Call(token, bearer, [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::Empty out;
      return m->Logout(ctx, pb::Empty(), &out);
    });
  }

  // Registers user "ann" with the mailed code.
  void RegisterAnn() {
    // The address is sent in mixed case and the code is read back in lower case: the server treats
    // both as the same address.
    ASSERT_TRUE(SendCode("Ann@Example.com").ok());
    auto code = server_->MailedCode("ann@example.com");
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u);
    ASSERT_TRUE(Register("ann", "Ann@Example.com", "pw-one-1", *code).ok());
  }

  // Members are destroyed from the last to the first, so the devices go before the identities and
  // the server they were made from.
  std::unique_ptr<ControlServer> server_;
  std::optional<deviceidentity::Identity> id_a_, id_b_;
  std::optional<Device> a_, b_;
  std::string token_a_, token_b_;
};

TEST_F(AccountTest, RegisterSignInRefreshSignOut) {
  // Without the mailed code, or with a wrong one, there is no account.
  ASSERT_TRUE(SendCode("ann@example.com").ok());
  auto code = server_->MailedCode("ann@example.com");
  ASSERT_TRUE(code.has_value());
  std::string wrong = *code;
  // Changes the first digit, with 9 wrapping to 0: 412345 becomes 512345, and 912345 becomes
  // 012345. The result is still six digits and cannot equal the real code.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  EXPECT_EQ(Register("ann", "ann@example.com", "pw-one-1", wrong).error_message(),
            "InvalidVerificationCode");
  // The wrong try above did not use the code up.
  ASSERT_TRUE(Register("ann", "ann@example.com", "pw-one-1", *code).ok());
  // The code is used up, and the address taken.
  EXPECT_EQ(Register("ann2", "ann@example.com", "pw", *code).error_message(),
            "InvalidVerificationCode");
  // The spelling in capitals is found to be taken, so the check ignores case. No code is mailed
  // for such an address.
  EXPECT_EQ(SendCode("ANN@example.com").error_message(), "EmailAlreadyRegistered");

  pb::LoginSession login;
  EXPECT_EQ(Login(*a_, token_a_, "ann", "pw-wrong", false, &login).error_message(),
            "InvalidCredentials");
  // An unknown user name gets the same answer as a wrong password, so the answer does not tell
  // which names exist.
  EXPECT_EQ(Login(*a_, token_a_, "nobody", "pw-one-1", false, &login).error_message(),
            "InvalidCredentials");
  // The e-mail address is accepted in the user name field.
  ASSERT_TRUE(Login(*a_, token_a_, "ann@example.com", "pw-one-1", false, &login).ok());
  EXPECT_EQ(login.user().username(), "ann");
  EXPECT_FALSE(login.login_session_id().empty());
  EXPECT_GT(login.access_expires_at(), 0);

  pb::User user;
  ASSERT_TRUE(UserInfo(*a_, token_a_, login.access_token(), &user).ok());
  EXPECT_EQ(user.email(), "ann@example.com");

  pb::LoginSession renewed;
  ASSERT_TRUE(Refresh(*a_, token_a_, login.refresh_token(), &renewed).ok());
  // A renewal continues the same sign-in, hence the same login session ID, but hands out a new
  // refresh token that takes the place of the old one.
  EXPECT_EQ(renewed.login_session_id(), login.login_session_id());
  EXPECT_NE(renewed.refresh_token(), login.refresh_token());
  // The old refresh token was replaced; another device cannot use the new one.
  pb::LoginSession again;
  EXPECT_EQ(Refresh(*a_, token_a_, login.refresh_token(), &again).error_message(),
            "InvalidRefreshToken");
  // The token is current at this point, so only the calling device can be the reason for the
  // refusal.
  EXPECT_EQ(Refresh(*b_, token_b_, renewed.refresh_token(), &again).error_message(),
            "InvalidRefreshToken");

  // A refused refresh token is told from an absent server by GetShareState, which still answers.
  pb::Share share;
  auto st = a_->Call(token_a_, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
    return m->GetShareState(ctx, pb::Empty(), &share);
  });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(share.share_id().size(), 9u);

  // Signing out ends both tokens at once, although neither has reached its expiry.
  ASSERT_TRUE(Logout(*a_, token_a_, renewed.access_token()).ok());
  EXPECT_EQ(UserInfo(*a_, token_a_, renewed.access_token(), &user).error_message(),
            "AuthenticationRequired");
  EXPECT_EQ(Refresh(*a_, token_a_, renewed.refresh_token(), &again).error_message(),
            "InvalidRefreshToken");
}

TEST_F(AccountTest, RefusesForeignExpiredAndMisplacedAccessTokens) {
  RegisterAnn();
  pb::LoginSession login;
  ASSERT_TRUE(Login(*a_, token_a_, "ann", "pw-one-1", false, &login).ok());
  // Takes the claims out of a real access token so that the foreign signer can sign the very same
  // ones; that case then differs in nothing but the signature.
  auto claims = controlauth::Verify(server_->SigningPublicKey(), login.access_token(),
                                    std::chrono::system_clock::now());
  ASSERT_TRUE(claims.has_value());
  testsupport::ControlSigner foreign;
  struct Case {
    const char* name;
    Device* device;
    std::string device_token;
    std::string bearer;
    const char* word;
  };
  // Each case has one thing wrong with an otherwise good call. The device token as bearer is
  // signed by the server and unexpired, so its purpose has to be checked. Without a device token
  // the answer is InvalidDeviceToken, even though the bearer is good.
  std::vector<Case> cases = {
      {"signed by another key", &*a_, token_a_, foreign.SignToken(*claims),
       "AuthenticationRequired"},
      {"another device's call", &*b_, token_b_, login.access_token(), "AuthenticationRequired"},
      {"the device token as bearer", &*a_, token_a_, token_a_, "AuthenticationRequired"},
      {"no bearer", &*a_, token_a_, "", "AuthenticationRequired"},
      {"no device token", &*a_, "", login.access_token(), "InvalidDeviceToken"},
  };
  for (const auto& c : cases) {
    pb::User user;
    auto st = UserInfo(*c.device, c.device_token, c.bearer, &user);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_EQ(st.error_message(), c.word) << c.name;
  }
  pb::User user;
  clock_.offset_s += 901;
  // Access tokens last 900 seconds by default and the clock has moved by 901. The refresh token,
  // at 7200 seconds, and the device token are both still good.
  EXPECT_EQ(UserInfo(*a_, token_a_, login.access_token(), &user).error_message(),
            "AuthenticationRequired");
  // The refresh token still renews an expired access token.
  pb::LoginSession renewed;
  ASSERT_TRUE(Refresh(*a_, token_a_, login.refresh_token(), &renewed).ok());
  EXPECT_TRUE(UserInfo(*a_, token_a_, renewed.access_token(), &user).ok());
}

TEST_F(AccountTest, SignInElsewhereAndPasswordReset) {
  RegisterAnn();
  pb::LoginSession on_a, on_b;
  ASSERT_TRUE(Login(*a_, token_a_, "ann", "pw-one-1", false, &on_a).ok());
  EXPECT_EQ(Login(*b_, token_b_, "ann", "pw-one-1", false, &on_b).error_message(),
            "AccountAlreadyLoggedIn");
  // The same sign-in with replace set succeeds and pushes device a out.
  ASSERT_TRUE(Login(*b_, token_b_, "ann", "pw-one-1", true, &on_b).ok());
  // The replaced sign-in learns why at its next renewal.
  pb::LoginSession renewed;
  auto st = Refresh(*a_, token_a_, on_a.refresh_token(), &renewed);
  // The answer is not InvalidRefreshToken, so the device can tell its user that the account is in
  // use elsewhere.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "AccountAlreadyLoggedIn");

  // An unknown address gets the same answer and no mail.
  auto reset_code = [&](const std::string& email) {
    return a_->Call(token_a_, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::PasswordResetCodeRequest req;
      req.set_email(email);
      pb::Empty out;
      return m->SendPasswordResetCode(ctx, req, &out);
    });
  };
  auto reset = [&](const std::string& code, const std::string& pw) {
    return a_->Call(token_a_, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::ResetPasswordRequest req;
      req.set_email("ann@example.com");
      req.set_verification_code(code);
      req.set_new_password(pw);
      pb::Empty out;
      return m->ResetPassword(ctx, req, &out);
    });
  };
  EXPECT_TRUE(reset_code("bob@example.com").ok());
  // The call above succeeded all the same; only the missing mail shows that there is no such
  // account.
  EXPECT_FALSE(server_->MailedCode("bob@example.com").has_value());
  ASSERT_TRUE(reset_code("ann@example.com").ok());
  auto code = server_->MailedCode("ann@example.com");
  ASSERT_TRUE(code.has_value());
  // Picks a code that is certainly wrong: six zeros, or six ones should the real code happen to be
  // six zeros.
  EXPECT_EQ(reset("000000" == *code ? "111111" : "000000", "pw-two-2").error_message(),
            "InvalidVerificationCode");
  ASSERT_TRUE(reset(*code, "pw-two-2").ok());
  // A new password ends the sign-ins; the old password no longer works.
  pb::User user;
  // The access token of device b has not expired; it is the reset that ended the sign-in.
  EXPECT_EQ(UserInfo(*b_, token_b_, on_b.access_token(), &user).error_message(),
            "AuthenticationRequired");
  pb::LoginSession next;
  EXPECT_EQ(Login(*a_, token_a_, "ann", "pw-one-1", false, &next).error_message(),
            "InvalidCredentials");
  // Replace is false here, so this also shows that device b no longer holds the account after the
  // reset.
  EXPECT_TRUE(Login(*a_, token_a_, "ann", "pw-two-2", false, &next).ok());
}

// A sign-in whose refresh token has run out no longer holds the account.
TEST_F(AccountTest, LapsedSignInDoesNotHoldTheAccount) {
  RegisterAnn();
  pb::LoginSession on_a, on_b;
  ASSERT_TRUE(Login(*a_, token_a_, "ann", "pw-one-1", false, &on_a).ok());
  clock_.offset_s += kRefreshLifetime.count();
  // The sign-in on device a was made a little earlier, so moving the clock by its full lifetime
  // puts it at or past its expiry. Replace is false: the account must be free without pushing
  // anyone out.
  ASSERT_TRUE(Login(*b_, token_b_, "ann", "pw-one-1", false, &on_b).ok());
  pb::LoginSession renewed;
  EXPECT_EQ(Refresh(*a_, token_a_, on_a.refresh_token(), &renewed).error_message(),
            "InvalidRefreshToken");
}

// Every call is recorded with its metadata, secrets left out; faults delay, fail and drop.
TEST_F(AccountTest, RecorderAndFaults) {
  RegisterAnn();
  bool saw_language = false;
  for (const auto& c : server_->Calls()) {
    // Checked for all methods, since the password could turn up in any recorded request that
    // carried it.
    EXPECT_EQ(c.request.find("pw-one-1"), std::string::npos) << c.method;
    if (c.method == "SendRegistrationCode") {
      auto it = c.metadata.find("accept-language");
      // RegisterAnn makes a single SendRegistrationCode call, so this assignment cannot be
      // overwritten by a later one.
      saw_language = it != c.metadata.end() && it->second == "en-US";
      EXPECT_EQ(c.metadata.count("device-token"), 1u);
    }
    if (c.method == "RegisterUser") {
      EXPECT_EQ(c.code, grpc::StatusCode::OK);
      EXPECT_NE(c.request.find("Ann@Example.com"), std::string::npos);
      // The recorded request keeps the address as it was typed but not the code. MailedCode still
      // returns the last code after it has been used, which is what makes this comparison
      // possible.
      EXPECT_EQ(c.request.find(*server_->MailedCode("ann@example.com")), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_language);

  // Fail once, then work again.
  server_->SetFault("SendPasswordResetCode",
                    {.fail = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), .times = 1});
  auto reset_code = [&] {
    return a_->Call(token_a_, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      pb::PasswordResetCodeRequest req;
      req.set_email("ann@example.com");
      pb::Empty out;
      return m->SendPasswordResetCode(ctx, req, &out);
    });
  };
  // With times at 1, the fault applies to the first call only, and the second one does its normal
  // work without ClearFaults.
  EXPECT_EQ(reset_code().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(reset_code().ok());
  // Calls are recorded in order, so the last entry is the successful second try.
  EXPECT_EQ(server_->Calls().back().method, "SendPasswordResetCode");
  EXPECT_EQ(server_->Calls().back().code, grpc::StatusCode::OK);

  // A delay past the caller's deadline.
  server_->SetFault("AuthChallenge", {.delay = 400ms});
  pb::AuthChallengeRequest req;
  req.set_device_uuid(id_a_->DeviceUUID());
  req.set_instance_id(id_a_->InstanceID());
  pb::Challenge ch;
  grpc::ClientContext ctx;
  // The caller gives up after 100 ms while the server holds the answer for 400 ms, so the deadline
  // is certain to pass first.
  Device::Deadline(ctx, 100ms);
  EXPECT_EQ(a_->identity_->AuthChallenge(&ctx, req, &ch).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // The delay was set without a count, so it would stay in force for later challenges until
  // cleared.
  server_->ClearFaults();

  // A stream dropped right after it opened.
  server_->SetFault("Control", {.drop_stream = true, .times = 1});
  {
    grpc::ClientContext sctx;
    pb::ControlEvent first;
    auto stream = a_->Open(sctx, token_a_, &first);
    pb::ControlEvent more;
    // Reads until the stream ends. Whether `opened` still got through before the cancellation is
    // left open, so the first event is not checked.
    while (stream->Read(&more)) {
    }
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // A stream refused with a status.
  server_->SetFault("Control", {.fail = grpc::Status(grpc::StatusCode::UNAVAILABLE, "Busy")});
  {
    grpc::ClientContext sctx;
    pb::ControlEvent first;
    auto stream = a_->Open(sctx, token_a_, &first);
    // The failure takes the place of the opening: there is no `opened` event, and Finish carries
    // the status of the fault.
    EXPECT_FALSE(first.has_opened());
    EXPECT_EQ(stream->Finish().error_message(), "Busy");
  }
}

// Pushes from several threads at once while the device sends heartbeats: every event arrives
// once, in each thread's order, and every command is recorded.
TEST_F(ControlServerTest, ConcurrentPushesArriveInOrder) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto id = LoadIdentity("a");
  Device dev(*server, id);
  auto token = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(token));
  grpc::ClientContext ctx;
  pb::ControlEvent first;
  auto stream = dev.Open(ctx, std::get<std::string>(token), &first);
  ASSERT_TRUE(first.has_opened());

  // 4 threads with 200 events each make 800 events to read, against 50 heartbeats going the other
  // way.
  constexpr int kThreads = 4, kEach = 200, kBeats = 50;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the server, the
    // identity and the test's other locals outlive the thread and are captured by reference.
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        pb::ControlEvent ev;
        // Each event names its origin: the code holds the thread, such as E2, and the session ID
        // the position within that thread.
        ev.mutable_error()->set_code("E" + std::to_string(t));
        ev.mutable_error()->set_session_id(std::to_string(i));
        EXPECT_TRUE(server->Push(id.DeviceUUID(), ev).has_value());
      }
    });
  }
  // gRPC allows one reader and one writer at a time on a stream. This thread is the only writer
  // and the test's own thread the only reader, so no lock is needed.
  std::thread beats([&] {
    pb::DeviceCommand hb;
    hb.mutable_heartbeat();
    for (int i = 0; i < kBeats; ++i) {
      EXPECT_TRUE(stream->Write(hb));
    }
  });
  // The position expected next from each thread. Events of different threads may mix freely; only
  // the order within a thread is checked.
  std::vector<int> next(kThreads, 0);
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  pb::ControlEvent ev;
  while (got < kThreads * kEach && std::chrono::steady_clock::now() < deadline &&
         stream->Read(&ev)) {
    // Drops the letter and reads the rest as a number: E2 gives thread 2.
    int t = std::stoi(ev.error().code().substr(1));
    EXPECT_EQ(std::stoi(ev.error().session_id()), next[t]) << "thread " << t;
    // Continues from what arrived and not from what was expected. If 7 comes where 5 was due, that
    // is one failure, and 8 is expected next, so a single gap does not fail all later events.
    next[t] = std::stoi(ev.error().session_id()) + 1;
    ++got;
  }
  for (auto& p : pushers) p.join();
  // The writer has to be done before the stream is cancelled below, or its writes would fail.
  beats.join();
  EXPECT_EQ(got, kThreads * kEach);
  auto beats_seen = [&] {
    int n = 0;
    for (const auto& c : server->Commands()) n += c.command.has_heartbeat();
    return n;
  };
  // The writes may have returned before the server read the commands, so this polls for up to 200
  // times 10 ms, about two seconds, and stops early once all have been recorded.
  for (int i = 0; i < 200 && beats_seen() < kBeats; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(beats_seen(), kBeats);
  ctx.TryCancel();
  stream->Finish();
}

// A request is bounded twice: by the message size of the whole call, and by each field's length.
TEST_F(ControlServerTest, BoundsRequestSizes) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto id = LoadIdentity("a");
  Device dev(*server, id);
  struct Case {
    size_t name_size;
    grpc::StatusCode code;
  };
  for (const Case& c :
       {Case{256, grpc::StatusCode::OK}, Case{257, grpc::StatusCode::INVALID_ARGUMENT},
        Case{100 * 1024, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    pb::RegisterDeviceRequest req;
    req.set_device_uuid(id.DeviceUUID());
    auto key = id.PublicKey();
    // The identity's real key is sent, so the length of the name is the only thing that changes
    // between the cases.
    req.set_public_key(std::string(key.begin(), key.end()));
    req.set_device_name(std::string(c.name_size, 'n'));
    pb::Empty out;
    grpc::ClientContext ctx;
    Device::Deadline(ctx);
    EXPECT_EQ(dev.identity_->RegisterDevice(&ctx, req, &out).error_code(), c.code) << c.name_size;
  }
}

TEST(IsLoopbackHost, AcceptsOnlyLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c : std::initializer_list<Case>{{"127.0.0.1", true},
                                                   {"127.9.8.7", true},
                                                   {"::1", true},
                                                   {"[::1]", true},
                                                   {"localhost", true},
                                                   {"0.0.0.0", false},
                                                   {"::", false},
                                                   {"192.0.2.1", false},
                                                   {"128.0.0.1", false},
                                                   {"example.com", false},
                                                   {"", false}}) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
  // The same rule holds where it matters: Start returns an error for such a host and no server
  // comes up.
  Options o;
  o.host = "0.0.0.0";
  EXPECT_FALSE(ControlServer::Start(o).has_value());
}

}  // namespace
}  // namespace movra::controlserver
