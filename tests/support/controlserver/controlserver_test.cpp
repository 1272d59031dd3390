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

namespace movra::controlserver {
namespace {

namespace pb = ::movra::control::v1;
using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A clock the tests move forward.
struct TestClock {
  std::atomic<int64_t> offset_s{0};
  core::SysTime Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_s.load());
  }
};

// Reads a Control stream on its own thread so that tests can wait for events with a bound.
class EventReader {
 public:
  explicit EventReader(grpc::ClientReaderWriter<pb::DeviceCommand, pb::ControlEvent>* stream)
      : thread_([this, stream] {
          pb::ControlEvent ev;
          while (stream->Read(&ev)) {
            std::lock_guard lock(mu_);
            events_.push_back(ev);
            cv_.notify_all();
          }
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  ~EventReader() { thread_.join(); }

  std::optional<pb::ControlEvent> Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
    if (events_.empty()) return std::nullopt;
    auto ev = events_.front();
    events_.pop_front();
    return ev;
  }
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::ControlEvent> events_;
  bool ended_ = false;
  std::thread thread_;
};

// The device side as the control connection does it: challenge (registering first when the
// server does not know the device), signed answer, device token, then the Control stream.
class Device {
 public:
  Device(const ControlServer& server, const deviceidentity::Identity& id) : id_(id) {
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (server.TLS()) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = ReadFile(server.CAFile());  // what MOVRA_CA_FILE names
      creds = grpc::SslCredentials(ssl);
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
    channel_ = grpc::CreateCustomChannel(server.Address(), creds, args);
    identity_ = pb::Identity::NewStub(channel_);
    management_ = pb::Management::NewStub(channel_);
  }

  static void Deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d = 6s) {
    ctx.set_deadline(std::chrono::system_clock::now() + d);
  }

  grpc::Status Challenge(pb::Challenge* out) {
    pb::AuthChallengeRequest req;
    req.set_device_uuid(id_.DeviceUUID());
    req.set_instance_id(id_.InstanceID());
    grpc::ClientContext ctx;
    Deadline(ctx);
    return identity_->AuthChallenge(&ctx, req, out);
  }

  grpc::Status Register() {
    pb::RegisterDeviceRequest req;
    req.set_device_uuid(id_.DeviceUUID());
    auto key = id_.PublicKey();
    req.set_public_key(std::string(key.begin(), key.end()));
    req.set_device_name("test-host");
    pb::Empty out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    return identity_->RegisterDevice(&ctx, req, &out);
  }

  grpc::Status Answer(const pb::Challenge& c, const deviceidentity::Identity& signer,
                      std::string* token) {
    pb::AuthenticateDeviceRequest req;
    req.set_device_uuid(id_.DeviceUUID());
    req.set_instance_id(id_.InstanceID());
    req.set_challenge_id(c.id());
    auto sig = signer.SignChallenge(
        c.id(), std::span(reinterpret_cast<const uint8_t*>(c.nonce().data()), c.nonce().size()));
    req.set_signature(std::string(sig.begin(), sig.end()));
    pb::DeviceCredential out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = identity_->AuthenticateDevice(&ctx, req, &out);
    *token = out.device_token();
    return st;
  }

  // The whole authentication; the device token, or the failing status.
  std::variant<std::string, grpc::Status> Authenticate() {
    pb::Challenge c;
    auto st = Challenge(&c);
    if (st.error_code() == grpc::StatusCode::NOT_FOUND || st.error_message() == "DeviceNotFound") {
      if (auto r = Register(); !r.ok()) return r;
      st = Challenge(&c);
    }
    if (!st.ok()) return st;
    std::string token;
    st = Answer(c, id_, &token);
    if (!st.ok()) return st;
    return token;
  }

  // Opens the Control stream with the token and reads the first event.
  std::unique_ptr<grpc::ClientReaderWriter<pb::DeviceCommand, pb::ControlEvent>> Open(
      grpc::ClientContext& ctx, const std::string& token, pb::ControlEvent* first) {
    auto stream = identity_->Control(&ctx);
    pb::DeviceCommand open;
    open.mutable_open()->set_device_token(token);
    EXPECT_TRUE(stream->Write(open));
    if (!stream->Read(first)) first->Clear();
    return stream;
  }

  grpc::Status Call(
      const std::string& device_token, const std::string& bearer,
      const std::function<grpc::Status(grpc::ClientContext*, pb::Management::Stub*)>& body) {
    grpc::ClientContext ctx;
    Deadline(ctx);
    if (!device_token.empty()) ctx.AddMetadata("device-token", device_token);
    if (!bearer.empty()) ctx.AddMetadata("authorization", "Bearer " + bearer);
    return body(&ctx, management_.get());
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Identity::Stub> identity_;
  std::unique_ptr<pb::Management::Stub> management_;
  const deviceidentity::Identity& id_;
};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/controlserver-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scope_ = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  deviceidentity::Identity LoadIdentity(const std::string& name) {
    auto id = deviceidentity::Load(root_ / name / "device-identity.json", scope_);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    return std::move(*id);
  }

  std::unique_ptr<ControlServer> StartServer(bool tls) {
    Options o;
    o.tls = tls;
    o.clock = [this] { return clock_.Now(); };
    auto s = ControlServer::Start(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  std::filesystem::path root_;
  usersecret::Scope scope_;
  TestClock clock_;
};

class ControlServerModeTest : public ControlServerTest,
                              public ::testing::WithParamInterface<bool> {};

// The project's own identity registers, authenticates and holds a control stream; events pushed
// by the test arrive, commands are recorded with the stream's epoch, and a close with a status
// reaches the device as that status.
TEST_P(ControlServerModeTest, DeviceRegistersAuthenticatesAndHoldsTheStream) {
  auto server = StartServer(GetParam());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->CAFile().empty(), !GetParam());
  auto id = LoadIdentity("a");
  Device dev(*server, id);

  auto token = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(token))
      << std::get<grpc::Status>(token).error_message();
  EXPECT_TRUE(server->DeviceRegistered(id.DeviceUUID()));

  grpc::ClientContext ctx;
  pb::ControlEvent first;
  auto stream = dev.Open(ctx, std::get<std::string>(token), &first);
  ASSERT_EQ(first.event_case(), pb::ControlEvent::kOpened);
  EXPECT_NE(first.opened().connection_epoch(), 0u);
  EXPECT_EQ(first.opened().share_id().size(), 9u);
  auto key = server->SigningPublicKey();
  EXPECT_EQ(first.opened().signing_public_key(), std::string(key.begin(), key.end()));
  auto epoch = server->WaitForStream(id.DeviceUUID(), 2s);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(*epoch, first.opened().connection_epoch());

  // A plan with a session token that the device checks with the key `opened` announced.
  controlauth::Claims claims;
  claims.SessionID = "s-1";
  claims.DeviceUUID = id.DeviceUUID();
  claims.Role = "a";
  claims.Purpose = "session";
  claims.ConnectionEpoch = *epoch;
  claims.ExpiresAt = std::chrono::system_clock::now() + 1h;
  pb::ControlEvent plan;
  plan.mutable_plan()->set_session_id("s-1");
  plan.mutable_plan()->set_session_token(server->MintToken(claims));
  ASSERT_TRUE(server->Push(id.DeviceUUID(), plan).has_value());
  pb::ControlEvent got;
  ASSERT_TRUE(stream->Read(&got));
  ASSERT_EQ(got.event_case(), pb::ControlEvent::kPlan);
  const auto& k = first.opened().signing_public_key();
  auto verified =
      controlauth::Verify(std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
                          got.plan().session_token(), std::chrono::system_clock::now());
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(verified->ConnectionEpoch, *epoch);

  pb::DeviceCommand hb;
  hb.mutable_heartbeat();
  ASSERT_TRUE(stream->Write(hb));
  auto seen = server->WaitForCommand(
      [](const RecordedCommand& c) { return c.command.has_heartbeat(); }, 2s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->device_uuid, id.DeviceUUID());
  EXPECT_EQ(seen->connection_epoch, *epoch);

  ASSERT_TRUE(server
                  ->Close(id.DeviceUUID(),
                          grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled"))
                  .has_value());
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
  EXPECT_GT(first2.opened().connection_epoch(), first.opened().connection_epoch());
  EXPECT_EQ(first2.opened().share_id(), first.opened().share_id());
  ctx2.TryCancel();
  stream2->Finish();
  int registers = 0;
  for (const auto& c : server->Calls()) registers += c.method == "RegisterDevice";
  EXPECT_EQ(registers, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ControlServerModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// Answers the server must refuse, each with its code word.
TEST_F(ControlServerTest, RefusesBadChallengeAnswers) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto id = LoadIdentity("a");
  auto other = LoadIdentity("b");
  Device dev(*server, id);
  ASSERT_TRUE(dev.Register().ok());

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
         return dev.Answer(c, other, &t);
       },
       "InvalidSignature"},
      {"replayed challenge",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
         std::string t;
         EXPECT_TRUE(dev.Answer(c, id, &t).ok());
         return dev.Answer(c, id, &t);
       },
       "ChallengeInvalid"},
      {"challenge retried after a wrong answer",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
         std::string t;
         EXPECT_FALSE(dev.Answer(c, other, &t).ok());
         return dev.Answer(c, id, &t);
       },
       "ChallengeInvalid"},
      {"expired challenge",
       [&] {
         pb::Challenge c;
         EXPECT_TRUE(dev.Challenge(&c).ok());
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
  auto st = dev2.Answer(c, restarted, &t);
  EXPECT_EQ(st.error_message(), "ChallengeInvalid");

  // A second key may not take a registered UUID over.
  pb::RegisterDeviceRequest req;
  req.set_device_uuid(id.DeviceUUID());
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

  controlauth::Claims claims;
  claims.DeviceUUID = id.DeviceUUID();
  claims.SessionID = id.InstanceID();
  claims.Purpose = "device";
  claims.ExpiresAt = std::chrono::system_clock::now() + 1h;
  testsupport::ControlSigner foreign;
  auto expired = claims;
  expired.ExpiresAt = std::chrono::system_clock::now() - 1s;
  auto session = claims;
  session.Purpose = "session";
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
    EXPECT_EQ(first.event_case(), pb::ControlEvent::EVENT_NOT_SET) << c.name;
    auto st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_EQ(st.error_message(), "InvalidDeviceToken") << c.name;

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
    EXPECT_FALSE(reader.Next(300ms).has_value());
    ASSERT_TRUE(server->Stall(id.DeviceUUID(), false).has_value());
    auto ev = reader.Next(2s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->error().code(), "SessionExpired");

    ASSERT_TRUE(server->Drop(id.DeviceUUID()).has_value());
    EXPECT_TRUE(reader.WaitEnded(2s));
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The dropped stream is gone from the server's view.
  EXPECT_FALSE(server->WaitForStream(id.DeviceUUID(), 500ms).has_value());
  EXPECT_FALSE(server->Push(id.DeviceUUID(), first).has_value());

  auto t2 = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(t2));
  grpc::ClientContext c1, c2;
  pb::ControlEvent f1, f2;
  auto s1 = dev.Open(c1, std::get<std::string>(t2), &f1);
  ASSERT_TRUE(f1.has_opened());
  auto s2 = dev.Open(c2, std::get<std::string>(t2), &f2);
  ASSERT_TRUE(f2.has_opened());
  EXPECT_EQ(s1->Finish().error_message(), "ControlReplaced");
  auto epoch = server->WaitForStream(id.DeviceUUID(), 2s);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(*epoch, f2.opened().connection_epoch());
  server->Stop();
  EXPECT_EQ(s2->Finish().error_message(), "ServerStopping");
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
  Options o;
  o.host = "0.0.0.0";
  EXPECT_FALSE(ControlServer::Start(o).has_value());
}

}  // namespace
}  // namespace movra::controlserver
