/*
 * Runs a table of addresses through the two validators, then dials real loopback listeners to
 * check plain, TLS and managed behaviour. The TLS cases against the test CA dial a server that
 * takes one connection on its own thread; its futures tell when the handshake ended and how many
 * bytes came after it, so a test waits on them rather than sleeping. Certificates and the overall
 * time limit are created once and shared between tests. Tests of refusals before any network use
 * pass a resolver that counts its lookups. The last test starts the installed openssl program as
 * its peer.
 */
#include "relaytransport/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/addr.h"
#include "net/resolver.h"
#include "net/wrapped_conn.h"
#include "testca/testca.h"

// POSIX leaves it to the program to declare this; posix_spawn gets it below so that the child
// inherits the environment.
extern char** environ;

namespace movra::relaytransport {
namespace {

using namespace std::chrono_literals;

// --- The address grammar. ---

TEST(AddressTest, Grammar) {
  struct Case {
    std::string address;
    bool tls;    // ValidTLSAddress
    bool plain;  // ValidAddress
  };
  const Case cases[] = {
      {"relay.example.com:9443", true, true},
      {"127.0.0.1:9443", true, true},
      {"[::1]:9443", true, true},
      {"[fe80::1%eth0]:443", true, true},
      {"relé.example:9443", true, true},               // nothing else about the host is checked
      {std::string("a\0b", 3) + ":9443", true, true},  // refused by the dial, not the grammar
      {"relay:1", true, true},
      {"relay:65535", true, true},
      {"relay:09443", true, true},
      {"tcp://relay.example.com:9443", false, true},
      {"tcp://127.0.0.1:9443", false, true},
      {"tcp://[::1]:9443", false, true},
      // No port, port out of range, not decimal digits.
      {"relay.example.com", false, false},
      {"relay:", false, false},
      {"relay:0", false, false},
      {"relay:65536", false, false},
      {"relay:99999999999", false, false},
      {"relay:abc", false, false},
      {"relay:+443", false, false},
      {"relay:-1", false, false},
      {"tcp://relay", false, false},
      {"[::1]", false, false},
      {"[::1]:", false, false},
      // Empty host, unbracketed colon, stray brackets.
      {":9443", false, false},
      {"[]:9443", false, false},
      {"tcp://:9443", false, false},
      {"::1:9443", false, false},
      {"a[b]:9443", false, false},
      {"", false, false},
      // The nine forbidden host characters.
      {"re@lay:9443", false, false},
      {"re?lay:9443", false, false},
      {"re#lay:9443", false, false},
      {"re/lay:9443", false, false},
      {"re\\lay:9443", false, false},
      {"re lay:9443", false, false},
      {"re\tlay:9443", false, false},
      {"re\rlay:9443", false, false},
      {"re\nlay:9443", false, false},
      {"user@relay:9443", false, false},
      {"tcp://re lay:9443", false, false},
      // Only the exact lower-case prefix, and only once.
      {"tcp://tcp://relay:9443", false, false},
      {"TCP://relay:9443", false, false},
      {"Tcp://relay:9443", false, false},
      {"tls://relay:9443", false, false},
      {"tcp:/relay:9443", false, false},
  };
  for (const Case& c : cases) {
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the address is
    // printed because the rows have no names.
    EXPECT_EQ(ValidTLSAddress(c.address), c.tls) << "ValidTLSAddress " << c.address;
    EXPECT_EQ(ValidAddress(c.address), c.plain) << "ValidAddress " << c.address;
  }
}

// --- Dialling against loopback servers. ---

struct TLSServerFixture {
  // Kept beside the configurations so that a test can issue further certificates that chain to the
  // same CA.
  testca::CA ca;
  net::TLSConfig server;  // a certificate for 127.0.0.1 from the test CA
  net::TLSConfig client;  // trusts only the test CA
};

// Built on the first call and never freed, so references to it stay valid for server threads until
// the process ends. A failed step aborts, because gtest's fatal assertions cannot be used in a
// function that returns a value.
const TLSServerFixture& Fixture() {
  static const TLSServerFixture* f = [] {
    auto ca = testca::CA::Create();
    if (!ca) std::abort();
    testca::LeafOptions leaf;
    leaf.ip_addresses = {"127.0.0.1"};
    auto issued = ca->Issue(leaf);
    if (!issued) std::abort();
    auto* out = new TLSServerFixture{*ca, {}, {}};
    auto cert = net::TLSCertificate::FromPEM(issued->chain_pem, issued->key_pem);
    if (!cert) std::abort();
    out->server.certificates = {*cert};
    out->client.use_system_roots = false;
    out->client.root_pems = {ca->CertPEM()};
    return out;
  }();
  return *f;
}

// Counts the bytes the server side reads from the network, to see what a client sends after
// the handshake.
class CountingConn final : public net::WrappedConn {
 public:
  explicit CountingConn(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  // Sits beneath the TLS layer, so it counts encrypted records as they arrive, alerts included,
  // and not the decrypted data. A failed read adds nothing.
  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n) read_ += *n;
    return n;
  }
  size_t BytesRead() const { return read_.load(); }

 private:
  std::atomic<size_t> read_{0};
};

// Accepts one connection, runs the TLS server handshake, then reads until the end of the stream.
// Reports the bytes read from the network after the handshake.
struct OneShotTLSServer {
  std::shared_ptr<net::TCPListener> listener;
  std::future<void> handshaken;  // ready once the server's handshake is over (or failed)
  // Made by std::async, so destroying it waits for the server thread. The deadlines in Start keep
  // that wait finite when a test returns early.
  std::future<core::Result<size_t>> after_handshake;

  // The thread holds config by reference, so config must outlive it; a configuration local to a
  // test could be gone while the handshake still runs.
  static OneShotTLSServer Start(const net::TLSConfig& config) {
    OneShotTLSServer s;
    // Port 0 lets the system pick a free port. Listening begins before the thread starts, so a
    // client may connect as soon as Start returns.
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l) std::abort();
    s.listener = *l;
    auto done = std::make_shared<std::promise<void>>();
    s.handshaken = done->get_future();
    s.after_handshake = std::async(
        std::launch::async, [listener = s.listener, &config, done]() -> core::Result<size_t> {
          // Fulfils the promise on each early return as well, so a test waiting on handshaken does
          // not hang when accepting or the handshake fails.
          struct Signal {
            std::shared_ptr<std::promise<void>> p;
            ~Signal() {
              if (p) p->set_value();
            }
          } signal{done};
          listener->SetDeadline(net::Clock::now() + 10s);
          auto raw = listener->Accept();
          if (!raw) return core::Fail(raw.error());
          // The same object is given to the TLS layer and kept here, since its count is read again
          // once TLS is done.
          auto counting = std::make_shared<CountingConn>(*raw);
          auto tls = net::TLSConn::Server(counting, config);
          if (!tls) return core::Fail(tls.error());
          auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
          auto st = (*tls)->Handshake(ctx);
          cancel();
          if (!st) return core::Fail(st.error());
          // The base for the final subtraction: if 1500 bytes have arrived here and 1524 by the
          // end, the result is 24.
          const size_t at_handshake = counting->BytesRead();
          signal.p->set_value();
          // Dropping the pointer keeps the destructor from setting the promise a second time,
          // which would throw out of a destructor and end the process.
          signal.p.reset();
          (*tls)->SetReadDeadline(net::Clock::now() + 10s);
          uint8_t buf[256];
          // Any read error ends the loop, whether the client sent close_notify, just closed TCP or
          // let the deadline pass. The kind of error is not reported; only the byte count tells
          // the cases apart.
          while (true) {
            auto n = (*tls)->Read(buf);
            if (!n) break;
          }
          (void)(*tls)->Close();
          return counting->BytesRead() - at_handshake;
        });
    return s;
  }
  std::string Address() const { return net::JoinHostPort("127.0.0.1", listener->Port()); }
};

core::Context TestContext() {
  // The 60 seconds start at the first call and are shared by all callers in the process, not
  // granted anew to each test. Being static, the pair also keeps the cancel function alive.
  static auto pair = core::WithTimeout(core::Context::Background(), 60s);
  return pair.first;
}

TEST(DialTest, PlainUnmanagedConnectsAndCloses) {
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto conn = Dial(TestContext(), "tcp://" + net::JoinHostPort("127.0.0.1", (*listener)->Port()),
                   nullptr, /*managed=*/false);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(dynamic_cast<net::TLSConn*>(conn->get()), nullptr);
  // The system completes a TCP connection while it waits in the listen queue, so one thread can
  // dial first and accept afterwards.
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(Close(*conn).has_value());
  (*accepted)->SetReadDeadline(net::Clock::now() + 5s);
  uint8_t b;
  auto n = (*accepted)->Read({&b, 1});
  // An end of stream at the peer shows that Close really shut the TCP connection; had it stayed
  // open, the read would end in a timeout.
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(core::ErrEOF())) << n.error().Text();
}

TEST(DialTest, ManagedPlainFailsWithoutTouchingTheNetwork) {
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto resolver = std::make_shared<net::StaticResolver>();
  // The second address uses this name, so a lookup made before the managed check would succeed and
  // be counted.
  resolver->Add("relay.test", {"127.0.0.1"});
  net::Dialer dialer;
  dialer.resolver = resolver;
  for (std::string address : {"tcp://" + net::JoinHostPort("127.0.0.1", (*listener)->Port()),
                              "tcp://relay.test:" + std::to_string((*listener)->Port())}) {
    auto conn = Dial(TestContext(), address, nullptr, /*managed=*/true, dialer);
    ASSERT_FALSE(conn.has_value()) << address;
    EXPECT_TRUE(conn.error().Is(ErrManagedRequiresTLS()));
    EXPECT_EQ(conn.error().Text(), "managed relay requires TLS");
  }
  EXPECT_EQ(resolver->Lookups(), 0);
  (*listener)->SetDeadline(net::Clock::now() + 100ms);
  // A connection opened by either dial would already be queued and be accepted at once, so running
  // into the short deadline shows that none was made.
  auto accepted = (*listener)->Accept();
  ASSERT_FALSE(accepted.has_value()) << "a connection was opened";
  EXPECT_TRUE(accepted.error().Is(core::ErrTimeout())) << accepted.error().Text();
}

TEST(DialTest, ManagedDialVerifiesEvenWhenTheCallerSkipsVerification) {
  // The server's certificate comes from a CA that nobody trusts.
  net::TLSConfig skip;
  // Verification is skipped and no roots are configured, so the handshake can succeed only while
  // skipping stays in force.
  skip.insecure_skip_verify = true;
  skip.use_system_roots = false;

  struct Case {
    bool managed;
    bool connects;
  };
  // With managed set, Dial verifies through a copy and finds no root to trust; without it, the
  // skip setting applies and the same server is accepted.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    auto server = OneShotTLSServer::Start(Fixture().server);
    auto conn = Dial(TestContext(), server.Address(), &skip, c.managed);
    EXPECT_TRUE(skip.insecure_skip_verify) << "the caller's settings were changed";
    ASSERT_EQ(conn.has_value(), c.connects) << "managed " << c.managed;
    if (conn) {
      EXPECT_NE(dynamic_cast<net::TLSConn*>(conn->get()), nullptr);
      ASSERT_TRUE(Close(*conn).has_value());
    } else {
      EXPECT_TRUE(conn.error().Is(net::ErrCertificateVerification())) << conn.error().Text();
    }
    (void)server.after_handshake.get();
  }
}

TEST(DialTest, TLSWithAndWithoutSettings) {
  {
    // Our own roots: the handshake completes.
    auto server = OneShotTLSServer::Start(Fixture().server);
    auto conn = DialTLS(TestContext(), server.Address(), &Fixture().client);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    EXPECT_TRUE((*conn)->HandshakeComplete());
    ASSERT_TRUE(Close(*conn).has_value());
    // A value here means that the server's side of the handshake succeeded too, not just the
    // client's.
    ASSERT_TRUE(server.after_handshake.get().has_value());
  }
  {
    // No settings: the system's roots, which do not hold the test CA.
    auto server = OneShotTLSServer::Start(Fixture().server);
    auto conn = DialTLS(TestContext(), server.Address(), nullptr);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Is(net::ErrCertificateVerification())) << conn.error().Text();
    (void)server.after_handshake.get();
  }
}

TEST(DialTest, CloseSendsNoCloseNotify) {
  struct Case {
    const char* name;
    bool relay_close;  // relaytransport::Close, or the connection's own Close
    bool expect_bytes;
  };
  // The second row is the control: the connection's own Close does send bytes, which proves that
  // the counter would notice an alert in the first row.
  for (const Case c : {Case{"Close", true, false}, Case{"TLSConn::Close", false, true}}) {
    auto server = OneShotTLSServer::Start(Fixture().server);
    auto conn = Dial(TestContext(), server.Address(), &Fixture().client, /*managed=*/true);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    // Close only once the server has read the whole handshake, so that anything counted later
    // was sent by the close itself.
    server.handshaken.wait();
    auto st = c.relay_close ? Close(*conn) : (*conn)->Close();
    EXPECT_TRUE(st.has_value()) << c.name;
    auto after = server.after_handshake.get();
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    EXPECT_EQ(*after > 0, c.expect_bytes) << c.name << ": " << *after << " bytes after handshake";
  }
}

TEST(DialTest, HostWithControlBytesIsRefusedBeforeAnyLookup) {
  auto resolver = std::make_shared<net::StaticResolver>();
  net::Dialer dialer;
  dialer.resolver = resolver;
  // Explicit lengths keep the NUL bytes: "relay", NUL and ".test" make 11, and ":9443" brings it
  // to 16. The first address takes Dial's plain path and the other two go through DialTLS, so both
  // paths are checked.
  for (std::string address :
       {"tcp://" + std::string("relay\0.test", 11) + ":9443", std::string("relay\0.test:9443", 16),
        std::string("relay\x01.test:9443")}) {
    auto conn = Dial(TestContext(), address, &Fixture().client, /*managed=*/false, dialer);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Is(net::ErrInvalidHost())) << conn.error().Text();
  }
  EXPECT_EQ(resolver->Lookups(), 0);
}

// --- An independent peer: Debian's openssl s_server speaking only TLS 1.1. ---

std::string FindOpenSSL() {
  // Returns the first path that is executable, or an empty string, which makes the test below
  // skip.
  for (const char* p : {"/usr/bin/openssl", "/bin/openssl", "/usr/local/bin/openssl"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

TEST(DialTest, DefaultSettingsRefuseATLS11OnlyServer) {
  const std::string openssl = FindOpenSSL();
  if (openssl.empty()) GTEST_SKIP() << "openssl not installed";
  auto issued = Fixture().ca.Issue({.ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(issued.has_value());
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("movra-relaytransport-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl is started to read it.
  std::ofstream(dir / "cert.pem") << issued->cert_pem;
  std::ofstream(dir / "key.pem") << issued->key_pem;
  uint16_t port = 0;
  {
    // Listens only to learn a free port number; the inner scope lets go of the listener before
    // s_server has to bind that port.
    auto probe = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->Port();
  }
  // "-tls1_1" limits the server to that version, and SECLEVEL=0 is needed because recent OpenSSL
  // releases refuse TLS 1.1 at higher security levels. Without it the server itself could cause
  // the failure, and the client's minimum would go untested.
  std::vector<std::string> argv = {openssl,
                                   "s_server",
                                   "-quiet",
                                   "-accept",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-tls1_1",
                                   "-cipher",
                                   "DEFAULT:@SECLEVEL=0",
                                   "-cert",
                                   (dir / "cert.pem").string(),
                                   "-key",
                                   (dir / "key.pem").string()};
  // Holds pointers into the strings of argv, so argv must not change before the spawn. The list
  // ends with a null pointer, as posix_spawn requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, openssl.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly. This check must precede the Reaper: with pid
  // still -1, kill would signal every process the user may signal.
  ASSERT_EQ(rc, 0);
  // Cleans up on each later way out, failed assertions included. The child is stopped and waited
  // for before its certificate directory is removed, and the wait leaves no zombie behind.
  struct Reaper {
    pid_t pid;
    std::filesystem::path dir;
    ~Reaper() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
    }
  } reaper{pid, dir};

  const std::string address = net::JoinHostPort("127.0.0.1", port);
  bool up = false;
  // The child needs time to start listening, so connecting is retried every 20 ms for up to 10
  // seconds. The probe that succeeds is closed without a handshake, and s_server goes on to accept
  // the real dial.
  for (auto until = net::Clock::now() + 10s; !up && net::Clock::now() < until;) {
    auto probe = net::DialTCP(TestContext(), address);
    up = probe.has_value();
    if (up)
      (void)(*probe)->Close();
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << "s_server did not start";

  // Without settings the minimum is TLS 1.2. The test CA is not among the system's roots, so a
  // handshake that got as far as the certificate would fail on it instead: the error tells which.
  auto conn = DialTLS(TestContext(), address, nullptr);
  ASSERT_FALSE(conn.has_value()) << "negotiated " << net::TLSVersionName((*conn)->Version());
  EXPECT_FALSE(conn.error().Is(net::ErrCertificateVerification())) << conn.error().Text();
  // Together with the check above, this ties the failure to version negotiation and not to some
  // other error such as a refused connection.
  EXPECT_NE(conn.error().Text().find("protocol"), std::string::npos) << conn.error().Text();
}

}  // namespace
}  // namespace movra::relaytransport
