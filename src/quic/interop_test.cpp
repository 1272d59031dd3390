// Handshakes with an independent QUIC peer: the HTTP/3 example client and server of Debian's
// ngtcp2-client and ngtcp2-server packages, on loopback. scripts/deps.sh unpacks the server's
// program into a folder of the tests' own (installing the package would start its daemon).
// Skipped where they are not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quic/peers_for_test.h"
#include "quic/quic.h"

extern char** environ;

namespace movra::quic {
namespace {

using namespace std::chrono_literals;

constexpr char kClient[] = "/usr/bin/gtlsclient";
constexpr const char* kServers[] = {"/opt/movra-test/ngtcp2-server/usr/sbin/gtlsserver",
                                     "/usr/sbin/gtlsserver"};

// The first server program that is there, or the first place it is looked for.
const char* ServerProgram() {
  for (const char* s : kServers) {
    if (access(s, X_OK) == 0) return s;
  }
  return kServers[0];
}

// A child process, terminated and reaped when this goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The example peers speak HTTP/3: ALPN "h3" and three unidirectional control streams each way.
Config H3(Config c) {
  c.tls.alpn = {"h3"};
  c.max_incoming_uni_streams = 3;
  return c;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::NewIdentity();
    auto c = testing::NewIdentity();
    ASSERT_TRUE(s && c);
    server_id_ = *s;
    client_id_ = *c;
    auto e = testing::NewEndpoint();
    ASSERT_TRUE(e);
    ours_ = *e;
  }
  void TearDown() override {
    if (ours_.transport) (void)ours_.transport->Close();
    if (ours_.socket) (void)ours_.socket->Close();
    for (const auto& f : files_) std::remove(f.c_str());
  }
  std::string TempFile(const std::string& content) {
    char name[] = "/tmp/movra-quic-interop-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    files_.push_back(name);
    return name;
  }

  testing::Identity server_id_, client_id_;
  testing::Endpoint ours_;
  std::vector<std::string> files_;
};

TEST_F(InteropTest, TheirClientOurServer) {
  if (access(kClient, X_OK) != 0) GTEST_SKIP() << kClient << " is not installed";
  Config config = H3(testing::PinnedConfig(server_id_, client_id_, true));
  config.tls.client_auth = net::ClientAuth::kNone;  // the example client has no certificate
  auto listener = ours_.transport->Listen(config);
  ASSERT_TRUE(listener);
  std::string port = std::to_string(ours_.socket->LocalAddr().Port());
  Child client({kClient, "-q", "--timeout=5s", "127.0.0.1", port, "https://127.0.0.1/"});
  ASSERT_TRUE(client.Started());

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto conn = (*listener)->Accept(ctx);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->TLSState().alpn, "h3");
  // The request arrives on a bidirectional stream: an HTTP/3 HEADERS frame (type 0x01).
  auto stream = (*conn)->AcceptStream(ctx);
  ASSERT_TRUE(stream) << stream.error().Text();
  uint8_t type = 0;
  ASSERT_TRUE((*stream)->Read({&type, 1}));
  EXPECT_EQ(type, 0x01);
  cancel();
  EXPECT_TRUE((*conn)->CloseWithError(0x100, ""));  // H3_NO_ERROR
}

TEST_F(InteropTest, OurClientTheirServer) {
  const char* server_program = ServerProgram();
  if (access(server_program, X_OK) != 0) {
    GTEST_SKIP() << server_program << " is not there (scripts/deps.sh unpacks it)";
  }
  // A port that was free a moment ago.
  uint16_t port;
  {
    auto probe = net::UDPConn::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe);
    port = (*probe)->LocalAddr().Port();
    (void)(*probe)->Close();
  }
  std::string key = TempFile(server_id_.issued.key_pem);
  std::string cert = TempFile(server_id_.issued.cert_pem);
  Child server({server_program, "-q", "127.0.0.1", std::to_string(port), key, cert});
  ASSERT_TRUE(server.Started());

  Config config = H3(testing::PinnedConfig(client_id_, server_id_, false));
  auto to = net::SockAddr::FromIP("127.0.0.1", port);
  ASSERT_TRUE(to);
  // The server needs a moment to bind: a few short attempts.
  core::Result<std::shared_ptr<Connection>> conn = core::Fail("not dialled");
  for (int attempt = 0; attempt < 20 && !conn; ++attempt) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 500ms);
    conn = ours_.transport->Dial(ctx, *to, config);
    cancel();
  }
  ASSERT_TRUE(conn) << conn.error().Text();
  net::TLSConnectionState tls = (*conn)->TLSState();
  EXPECT_EQ(tls.alpn, "h3");
  ASSERT_EQ(tls.peer_certificates.size(), 1u);
  EXPECT_EQ(tls.peer_certificates[0], server_id_.issued.cert_der);
  EXPECT_TRUE((*conn)->GetStats().has_rtt);
  EXPECT_TRUE((*conn)->CloseWithError(0x100, ""));
}

}  // namespace
}  // namespace movra::quic
