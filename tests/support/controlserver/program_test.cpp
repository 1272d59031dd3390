// The standalone program: two instances on one machine, each printing its address (and CA file),
// each serving the project's device identity, and each stopping on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "managedtransport/managedtransport.h"

#include "core/files.h"
#include "net/io.h"
#include "tests/support/controlserver/flow.h"
#include "tests/support/controlserver/relay_dial.h"
#include "tests/support/controlserver/test_device.h"

extern char** environ;

namespace movra::controlserver {
namespace {

using testing::Device;
using testing::ReadFile;
namespace pb = ::movra::control::v1;
using namespace std::chrono_literals;

// One running program with its standard output read line by line.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    args.insert(args.begin(), MOVRA_CONTROL_PROGRAM);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, MOVRA_CONTROL_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // Reads "key=value" lines up to "ready" (or the end), within the timeout.
  std::map<std::string, std::string> ReadUntilReady(std::chrono::milliseconds timeout) {
    std::map<std::string, std::string> fields;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buf;
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "ready") return fields;
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fields;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return fields;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return fields;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the exit status, at most the timeout; -1 when it did not end.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/controlserver-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scope_ = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
  usersecret::Scope scope_;
};

TEST_F(ProgramTest, TwoInstancesServeDevicesAndStopOnSignal) {
  Program tls({"--ca-dir", root_.string()});
  Program plain({"--plain", "--listen", "127.0.0.1:0"});
  auto tls_fields = tls.ReadUntilReady(10s);
  auto plain_fields = plain.ReadUntilReady(10s);
  ASSERT_TRUE(tls_fields.contains("address"));
  ASSERT_TRUE(plain_fields.contains("address"));
  EXPECT_NE(tls_fields["address"], plain_fields["address"]);
  ASSERT_EQ(tls_fields["ca_file"], (root_ / "ca.pem").string());
  EXPECT_FALSE(plain_fields.contains("ca_file"));

  auto id = deviceidentity::Load(root_ / "id" / "device-identity.json", scope_);
  ASSERT_TRUE(id.has_value());
  struct Case {
    const char* name;
    std::string address;
    std::filesystem::path ca;
  };
  for (const Case& c : {Case{"tls", tls_fields["address"], tls_fields["ca_file"]},
                        Case{"plain", plain_fields["address"], ""}}) {
    Device dev(c.address, c.ca, *id);
    auto token = dev.Authenticate();
    ASSERT_TRUE(std::holds_alternative<std::string>(token))
        << c.name << ": " << std::get<grpc::Status>(token).error_message();
    grpc::ClientContext ctx;
    pb::ControlEvent first;
    auto stream = dev.Open(ctx, std::get<std::string>(token), &first);
    EXPECT_TRUE(first.has_opened()) << c.name;
    ctx.TryCancel();
    stream->Finish();
  }

  // A TLS client that does not trust the test CA is refused.
  {
    Device stranger(tls_fields["address"], root_ / "no-such-ca.pem", *id);
    pb::Challenge ch;
    EXPECT_FALSE(stranger.Challenge(&ch).ok());
  }

  tls.Signal(SIGTERM);
  plain.Signal(SIGINT);
  EXPECT_EQ(tls.Wait(10s), 0);
  EXPECT_EQ(plain.Wait(10s), 0);
}

// The development account: a fresh password each start, which signs in; a wrong one does not,
// and neither does the first server's password at a second server.
TEST_F(ProgramTest, DevelopmentAccountSignsInWithItsPrintedPassword) {
  Program first({"--plain", "--dev-user", "dev@movra.test"});
  Program second({"--plain", "--dev-user", "dev@movra.test"});
  auto f1 = first.ReadUntilReady(10s);
  auto f2 = second.ReadUntilReady(10s);
  ASSERT_EQ(f1["user"], "dev@movra.test");
  ASSERT_EQ(f1["password"].size(), 16u);
  ASSERT_EQ(f2["password"].size(), 16u);
  EXPECT_NE(f1["password"], f2["password"]);

  auto id = deviceidentity::Load(root_ / "id" / "device-identity.json", scope_);
  ASSERT_TRUE(id.has_value());
  Device dev(f1["address"], "", *id);
  auto token = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(token));
  struct Case {
    const char* name;
    std::string password;
    grpc::StatusCode want;
  };
  for (const Case& c : {Case{"printed", f1["password"], grpc::StatusCode::OK},
                        Case{"another server's", f2["password"], grpc::StatusCode::UNAUTHENTICATED},
                        Case{"empty", "", grpc::StatusCode::UNAUTHENTICATED}}) {
    pb::LoginRequest req;
    req.set_username("dev@movra.test");
    req.set_password(c.password);
    pb::LoginSession out;
    auto st = dev.Call(std::get<std::string>(token), "",
                       [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                         return m->Login(ctx, req, &out);
                       });
    EXPECT_EQ(st.error_code(), c.want) << c.name << ": " << st.error_message();
    if (c.want == grpc::StatusCode::OK) {
      EXPECT_FALSE(out.access_token().empty()) << c.name;
    }
  }

  // An account name that is no e-mail address is refused before anything listens.
  Program bad({"--plain", "--dev-user", "nobody"});
  EXPECT_FALSE(bad.ReadUntilReady(5s).contains("address"));
  EXPECT_EQ(bad.Wait(5s), 2);
}

// --state: a restart keeps the CA, the signing key, the device's share ID, the account and its
// sign-ins, and gives the development account a new password; --reset starts afresh; a damaged
// state file stops the start with a clear error instead of being overwritten.
TEST_F(ProgramTest, KeptStateOutlivesARestart) {
  const std::string state = (root_ / "state").string();
  auto id = deviceidentity::Load(root_ / "id" / "device-identity.json", scope_);
  ASSERT_TRUE(id.has_value());
  struct Seen {
    std::string ca, share_id, signing_key, password;
    uint64_t epoch = 0;
  };
  // One start: the device signs in (or refreshes its kept sign-in) and opens its stream.
  const auto run = [&](std::vector<std::string> extra, std::string* refresh, bool* refreshed) {
    std::vector<std::string> args = {"--state", state, "--dev-user", "dev@movra.test"};
    args.insert(args.end(), extra.begin(), extra.end());
    Program p(args);
    auto fields = p.ReadUntilReady(10s);
    Seen seen;
    EXPECT_EQ(fields["ca_file"], state + "/ca.pem");
    seen.ca = ReadFile(fields["ca_file"]);
    seen.password = fields["password"];
    Device dev(fields["address"], fields["ca_file"], *id);
    auto token = dev.Authenticate();
    EXPECT_TRUE(std::holds_alternative<std::string>(token));
    if (!std::holds_alternative<std::string>(token)) return seen;
    const std::string device_token = std::get<std::string>(token);
    {
      grpc::ClientContext ctx;
      pb::ControlEvent first;
      auto stream = dev.Open(ctx, device_token, &first);
      seen.share_id = first.opened().share_id();
      seen.signing_key = first.opened().signing_public_key();
      seen.epoch = first.opened().connection_epoch();
      ctx.TryCancel();
      stream->Finish();
    }
    pb::LoginSession out;
    grpc::Status st;
    if (!refresh->empty()) {
      pb::RefreshTokenRequest req;
      req.set_refresh_token(*refresh);
      st = dev.Call(device_token, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
        return m->RefreshToken(ctx, req, &out);
      });
      *refreshed = st.ok();
    }
    if (refresh->empty() || !st.ok()) {
      pb::LoginRequest req;
      req.set_username("dev@movra.test");
      req.set_password(seen.password);
      st = dev.Call(device_token, "", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
        return m->Login(ctx, req, &out);
      });
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    *refresh = out.refresh_token();
    // The refresh rotates the token: the state on disk must have the new one when the server
    // stops.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    return seen;
  };

  std::string refresh;
  bool refreshed = false;
  Seen first = run({}, &refresh, &refreshed);
  ASSERT_FALSE(first.share_id.empty());
  EXPECT_EQ(std::filesystem::status(root_ / "state" / "state.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(root_ / "state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(ReadFile(root_ / "state" / "state.json").find(first.password), std::string::npos);

  Seen second = run({}, &refresh, &refreshed);
  EXPECT_EQ(second.ca, first.ca);
  EXPECT_EQ(second.share_id, first.share_id);
  EXPECT_EQ(second.signing_key, first.signing_key);
  EXPECT_GT(second.epoch, first.epoch);
  EXPECT_NE(second.password, first.password);
  EXPECT_TRUE(refreshed) << "the sign-in was not kept";

  refreshed = false;
  Seen fresh = run({"--reset"}, &refresh, &refreshed);
  EXPECT_NE(fresh.ca, first.ca);
  EXPECT_NE(fresh.signing_key, first.signing_key);
  EXPECT_FALSE(refreshed) << "a reset kept the sign-in";

  // A damaged state file is neither served nor overwritten.
  const std::string damaged = "{\"version\": 1, \"devices\": 7}";
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "state" / "state.json", damaged));
  Program bad({"--state", state});
  EXPECT_FALSE(bad.ReadUntilReady(5s).contains("address"));
  EXPECT_EQ(bad.Wait(5s), 1);
  EXPECT_EQ(ReadFile(root_ / "state" / "state.json"), damaged);
  // --reset needs a state folder.
  Program reset_alone({"--plain", "--reset"});
  EXPECT_EQ(reset_alone.Wait(5s), 2);
}

// --relay: the admission relay runs in the program on that address, the server lists it to
// devices, it answers the probe that devices measure relays with, and it carries a session.
TEST_F(ProgramTest, RelayOnLoopbackIsListedAndCarriesSessions) {
  Program p({"--plain", "--dev-user", "dev@movra.test", "--relay", "127.0.0.1:0"});
  auto fields = p.ReadUntilReady(10s);
  ASSERT_TRUE(fields.contains("relay"));
  ASSERT_TRUE(fields["relay"].starts_with("127.0.0.1:"));
  ASSERT_TRUE(fields["rendezvous"].starts_with("127.0.0.1:"));
  EXPECT_NE(fields["relay"], "127.0.0.1:0");

  auto id = deviceidentity::Load(root_ / "id" / "device-identity.json", scope_);
  ASSERT_TRUE(id.has_value());
  Device dev(fields["address"], "", *id);
  auto token = dev.Authenticate();
  ASSERT_TRUE(std::holds_alternative<std::string>(token));
  pb::RelayNodes listed;
  auto st = dev.Call(std::get<std::string>(token), "",
                     [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                       return m->GetRelayNodes(ctx, pb::Empty(), &listed);
                     });
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(listed.nodes_size(), 1);
  EXPECT_TRUE(listed.nodes(0).online());
  EXPECT_EQ(listed.nodes(0).endpoint(), fields["relay"]);
  EXPECT_EQ(listed.nodes(0).punch_address(), fields["rendezvous"]);

  const std::vector<pb::RelayNode> nodes(listed.nodes().begin(), listed.nodes().end());
  auto measured = managedtransport::ProbeRelays(core::Context::Background(), nodes, 1, 1,
                                                managedtransport::RelayTLSConfig());
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_TRUE(measured[0].reachable());

  // Two devices of the development account meet through it: a share, a connection with its
  // password, plans through the relay, and a byte carried under the device TLS.
  auto ida = deviceidentity::Load(root_ / "a" / "device-identity.json", scope_);
  auto idb = deviceidentity::Load(root_ / "b" / "device-identity.json", scope_);
  ASSERT_TRUE(ida && idb);
  testing::TwoDeviceFlow flow;
  ASSERT_TRUE(
      flow.Start(fields["address"], "", *ida, *idb, fields["user"], fields["password"], "246810"));
  pb::TransportPlan plan_a, plan_b;
  // "Automatic" goes direct first here (the rendezvous beside the relay punches), so the
  // connection asks for the relay.
  ASSERT_TRUE(flow.ToPlans("246810", &plan_a, &plan_b, "relay_only"));
  ASSERT_EQ(plan_a.transport(), "relay");
  EXPECT_EQ(plan_a.node().endpoint(), fields["relay"]);
  auto [sa, sb] = testing::DialBothThroughRelay(plan_a, plan_b, *ida, *idb);
  ASSERT_TRUE(sa) << sa.error().Text();
  ASSERT_TRUE(sb) << sb.error().Text();
  uint8_t one = 1, got = 0;
  ASSERT_TRUE(net::WriteAll(**sa, std::span(&one, 1)));
  (*sb)->SetDeadline(net::Clock::now() + 5s);
  ASSERT_TRUE(net::ReadFull(**sb, std::span(&got, 1)));
  EXPECT_EQ(got, 1);
  flow = {};

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// Off loopback, for the control server's address and the relay's alike (the relay listens on
// IPv4 only, so a loopback name or IPv6 address is refused for it too), nothing starts.
TEST_F(ProgramTest, RefusesAddressesOffLoopback) {
  struct Case {
    const char* option;
    const char* address;
  };
  for (const Case& c : {Case{"--listen", "0.0.0.0:0"}, Case{"--listen", "[::]:0"},
                        Case{"--listen", "192.0.2.1:5000"}, Case{"--listen", "example.com:1"},
                        Case{"--relay", "0.0.0.0:0"}, Case{"--relay", "192.0.2.1:5000"},
                        Case{"--relay", "localhost:1"}, Case{"--relay", "[::1]:0"},
                        Case{"--relay", "127.0.0.1:70000"}}) {
    Program p({"--plain", c.option, c.address});
    auto fields = p.ReadUntilReady(5s);
    EXPECT_FALSE(fields.contains("address")) << c.option << " " << c.address;
    EXPECT_EQ(p.Wait(5s), 2) << c.option << " " << c.address;
  }
}

}  // namespace
}  // namespace movra::controlserver
