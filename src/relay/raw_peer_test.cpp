// Raw bytes against a relay on a loopback listener: what a broken or hostile client sends costs
// the relay nothing beyond that client. Debian's socat is the independent client; the tests skip
// when it is missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/select.h"
#include "net/io.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/wrapped_conn.h"
#include "protocol/memory_stream.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"
#include "tests/support/slack.h"

extern char** environ;

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Message;
using testing::Create;
using testing::Kind;
using testing::TestPeer;

constexpr const char* kSocat = "/usr/bin/socat";

std::vector<uint8_t> Header(uint8_t version, uint8_t type, uint32_t length) {
  return {version,        type, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
          uint8_t(length)};
}

std::vector<uint8_t> Encode(const std::vector<Message>& messages) {
  auto sink = std::make_shared<protocol::testing::MemoryStream>();
  protocol::Conn conn(sink);
  for (const auto& m : messages) EXPECT_TRUE(conn.Write(m));
  return sink->Written();
}

std::vector<Message> Decode(std::vector<uint8_t> bytes) {
  protocol::Conn conn(std::make_shared<protocol::testing::MemoryStream>(std::move(bytes)));
  std::vector<Message> out;
  while (auto m = conn.Read()) out.push_back(std::move(*m));
  return out;
}

// A socat child with its standard input and output on pipes.
class Socat {
 public:
  static std::unique_ptr<Socat> Start(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    args.insert(args.begin(), kSocat);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, kSocat, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return nullptr;
    }
    return std::unique_ptr<Socat>(new Socat(pid, in[1], out[0]));
  }

  ~Socat() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  bool Send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Collects standard output until socat exits or timeout passes; true when it exited.
  bool ExitsWithin(std::chrono::milliseconds timeout) { return Collect(timeout, SIZE_MAX); }

  // Collects standard output until it holds at least bytes, socat exits or timeout passes.
  bool Collect(std::chrono::milliseconds timeout, size_t bytes) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) {
        output.insert(output.end(), buf, buf + n);
        if (output.size() >= bytes) return false;
        continue;
      }
      // End of output: socat has closed its side.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return true;
    }
  }

  std::vector<uint8_t> output;

 private:
  Socat(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
};

// The first message gets longer, so that a link cut at once stands out from one cut at the limit.
Timings RawTimings() {
  Timings t = testing::FastTimings();
  t.first_message = 2500ms;
  // The healthy session only speaks when a case checks it, and a case that waits for the
  // first-message limit takes that long again with its client's start: a loaded machine must not
  // see the healthy peer as idle.
  t.idle_limit = 30s;
  t.write = 500ms;
  t.terminal_write = 500ms;
  return t;
}

// A relay serving a TLS (or plain TCP) listener on 127.0.0.1, with one healthy session of its own
// attached over a pipe.
class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    signal(SIGPIPE, SIG_IGN);
    auto s = Server::New(10s, nullptr, "", nullptr, false, RawTimings());
    ASSERT_TRUE(s);
    server_ = *s;
    auto [ours, theirs] = net::BufferedPipe(1 << 20);
    ASSERT_TRUE(server_->Attach(theirs));
    healthy_ = std::make_unique<TestPeer>(ours);
    ASSERT_TRUE(healthy_->Send(Create()));
    ASSERT_TRUE(healthy_->Expect("created"));
  }

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    if (serving_.joinable()) serving_.join();
  }

  void Serve(bool tls) {
    auto tcp = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp);
    port_ = (*tcp)->Port();
    net::ListenerPtr listener = *tcp;
    if (tls) {
      listener = std::make_shared<net::TLSListener>(
          *tcp, std::make_shared<const net::TLSConfig>(testing::TestTLS().server.Clone()));
    }
    serving_ = std::thread([s = server_, listener] { EXPECT_TRUE(s->Serve(listener)); });
  }

  std::unique_ptr<Socat> Client(bool tls, bool read_back = true) {
    // -t: once the relay has closed the connection, socat exits soon after.
    std::vector<std::string> args = {"-t", "0.2"};
    if (!read_back) args.insert(args.begin(), "-u");
    args.push_back(read_back ? "STDIO" : "STDIN");
    args.push_back(tls ? "OPENSSL:127.0.0.1:" + std::to_string(port_) + ",verify=0"
                       : "TCP:127.0.0.1:" + std::to_string(port_));
    auto c = Socat::Start(args);
    EXPECT_TRUE(c) << "socat did not start";
    return c;
  }

  // An independent client's handshake, answered and refused.
  void Handshake(bool tls);

  // The healthy session still answers, quickly.
  void ExpectHealthy() {
    const auto sent = Clock::now();
    ASSERT_TRUE(healthy_->Send(Kind("ping")));
    auto pong = healthy_->Await("pong", "", 3000ms);
    ASSERT_TRUE(pong) << pong.error().Text();
    EXPECT_LT(Clock::now() - sent, 1500ms);
  }

  std::shared_ptr<Server> server_;
  std::thread serving_;
  std::unique_ptr<TestPeer> healthy_;
  uint16_t port_ = 0;
};

TEST_F(RawPeerTest, BrokenInputCutsOffOnlyItsSender) {
  Serve(true);
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    bool cut_at_once;  // else at the first-message limit
  };
  const std::string text = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
  const std::vector<Case> cases = {
      {"text instead of frames", std::vector<uint8_t>(text.begin(), text.end()), true},
      {"truncated header", {1, 1, 0}, false},
      {"nothing at all", {}, false},
      {"control length of 4 GiB", Header(1, 1, 0xFFFFFFFF), true},
      {"control length over the request limit", Header(1, 1, 32769), true},
      {"Ethernet length of 65,536", Header(1, 2, 65536), true},
      {"J2534 length of 16 MiB", Header(1, 3, 16 << 20), true},
      {"unknown frame type", Header(1, 9, 10), true},
      {"body shorter than its length",
       [] {
         auto h = Header(1, 1, 100);
         h.insert(h.end(), {'{', '"'});
         return h;
       }(),
       false},
      {"JSON that is not a message",
       [] {
         auto h = Header(1, 1, 4);
         h.insert(h.end(), {'[', '1', ']', ' '});
         return h;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client(true);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.input));
    const auto start = Clock::now();
    ASSERT_TRUE(client->ExitsWithin(5000ms)) << "the relay never closed the connection";
    const auto took = Clock::now() - start;
    EXPECT_TRUE(client->output.empty()) << "no reply to a broken first message";
    if (c.cut_at_once) {
      EXPECT_LT(took, 2000ms);
    } else {
      EXPECT_GE(took, 2000ms);
    }
    ExpectHealthy();
  }
}

void RawPeerTest::Handshake(bool tls) {
  Serve(tls);
  // A valid "create" and a "ping" are answered; garbage afterwards ends the link.
  auto client = Client(tls);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(Encode({Create(), Kind("ping")})));
  // The answers' exact size: a session ID has 26 characters, a token 43.
  Message created = Kind("created");
  created.SessionID = std::string(26, 'A');
  created.ResumeToken = std::string(43, 'A');
  Message snapshot = Kind("members");
  snapshot.MembersEvent = "snapshot";
  client->Collect(3000ms, Encode({created, snapshot, Kind("pong")}).size());
  std::vector<std::string> kinds;
  for (const auto& m : Decode(client->output)) {
    if (m.Kind != "ping") kinds.push_back(m.Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "members", "pong"}));
  ASSERT_TRUE(client->Send({0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}));
  EXPECT_TRUE(client->ExitsWithin(2000ms));

  // A refused handshake: "error" with its code, then the connection closes.
  auto refused = Client(tls);
  ASSERT_TRUE(refused);
  Message key = Create();
  key.RelayKey = "0123456789abcdef";
  ASSERT_TRUE(refused->Send(Encode({key})));
  ASSERT_TRUE(refused->ExitsWithin(5000ms));
  auto got = Decode(refused->output);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "error");
  EXPECT_EQ(got[0].Code, "invalid_relay_key");
  ExpectHealthy();
}

TEST_F(RawPeerTest, HandshakeOverTCP) { Handshake(false); }
TEST_F(RawPeerTest, HandshakeOverTLS) { Handshake(true); }

TEST_F(RawPeerTest, ClientThatNeverReadsIsCutOff) {
  Serve(true);
  // socat -u only forwards its input and never reads the relay's answers. Every "ping" earns a
  // "pong" that nobody takes, until the relay's writes stall and it gives up on this client.
  auto client = Client(true, /*read_back=*/false);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(Encode({Create()})));
  const auto pings = Encode(std::vector<Message>(10000, Kind("ping")));
  const auto start = Clock::now();
  bool cut = false;
  for (int round = 0; round < 100 && !cut; ++round) {
    // A write fails once socat has exited after the relay dropped it.
    if (!client->Send(pings)) break;
    ExpectHealthy();
    cut = client->ExitsWithin(1ms);
  }
  EXPECT_TRUE(cut || client->ExitsWithin(5000ms));
  // The writes stall only once the relay's own send buffer is full, which the kernel grows to
  // its limit (4 MiB here) first: well over a hundred thousand answers, which a sanitized relay
  // on two cores needs most of a minute to make.
  EXPECT_LT(Clock::now() - start, testtime::Slack(20s));
  ExpectHealthy();
}

// Records every byte read from the stream below it.
class Recording final : public net::WrappedConn {
 public:
  explicit Recording(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n) {
      std::lock_guard lock(mu_);
      seen_.insert(seen_.end(), buf.begin(), buf.begin() + long(*n));
    }
    return n;
  }

  // The content types of the TLS records read so far.
  std::vector<uint8_t> RecordTypes() const {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> types;
    for (size_t at = 0; at + 5 <= seen_.size();) {
      types.push_back(seen_[at]);
      at += 5 + ((size_t(seen_[at + 3]) << 8) | seen_[at + 4]);
    }
    return types;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> seen_;
};

TEST(RelayTLS, CutOffWithoutClosingAlert) {
  // TLS 1.2 leaves record types in the clear, so an alert (21) would show.
  constexpr uint8_t kAlert = 21;
  net::TLSConfig server_config = testing::TestTLS().server.Clone();
  server_config.max_version = net::TLSVersion::kTLS12;

  struct Case {
    std::string name;
    bool through_relay;  // else a plain TLS server that closes politely
    bool want_alert;
  };
  for (const Case& c : {Case{"relay refusing a handshake", true, false},
                        Case{"polite close, for contrast", false, true}}) {
    SCOPED_TRACE(c.name);
    auto pair = net::BufferedPipe(1 << 16);
    auto recording = std::make_shared<Recording>(pair.first);
    auto client = net::TLSConn::Client(recording, testing::TestTLS().client);
    auto server_side = net::TLSConn::Server(pair.second, server_config);
    ASSERT_TRUE(client && server_side);
    std::shared_ptr<Server> relay;
    std::thread polite;
    if (c.through_relay) {
      relay = *Server::New(10s, nullptr, "", nullptr, false, RawTimings());
      ASSERT_TRUE(relay->Attach(*server_side));
    } else {
      polite = std::thread([s = *server_side] {
        uint8_t b[64];
        (void)s->Read(b);
        (void)s->Close();
      });
    }
    TestPeer peer(*client);
    Message key = Create();
    key.RelayKey = "0123456789abcdef";
    ASSERT_TRUE(peer.Send(key));
    EXPECT_TRUE(peer.ClosedWithin(3000ms));
    if (polite.joinable()) polite.join();
    const auto types = recording->RecordTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), kAlert) > 0, c.want_alert);
    if (relay) {
      EXPECT_TRUE(relay->Close());
    }
  }
}

}  // namespace
}  // namespace movra::relay
