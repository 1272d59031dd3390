// The TLS floor of the control connection and of the update and Npcap requests: a server that
// speaks TLS 1.2 at most is refused in the handshake, before any call or token leaves; the test
// control server in TLS mode (TLS 1.3) is reached with the configured authority and its name.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "endpoint/adapter.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/testca/testca.h"
#include "workspace/rpc_error.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static ControlOutcome Control(WorkspaceService& s, const core::Context& ctx) {
    return s.Control(ctx);
  }
};

namespace {

using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;

// A TLS server on 127.0.0.1 whose newest version is max_version, with a certificate for cert_ip
// from its own throw-away authority (written to ca_file). It counts the connections
// whose handshake passed and the bytes of application data it received.
class VersionedServer {
 public:
  static std::unique_ptr<VersionedServer> Start(net::TLSVersion max_version,
                                                const std::filesystem::path& ca_file,
                                                std::string cert_ip = "127.0.0.1") {
    auto s = std::unique_ptr<VersionedServer>(new VersionedServer);
    auto ca = testca::CA::Create();
    EXPECT_TRUE(ca.has_value());
    if (!ca) return nullptr;
    auto leaf = ca->Issue({.ip_addresses = {std::move(cert_ip)}});
    EXPECT_TRUE(leaf.has_value());
    if (!leaf) return nullptr;
    std::ofstream(ca_file) << ca->CertPEM();
    auto cert = net::TLSCertificate::FromPEM(leaf->chain_pem, leaf->key_pem);
    EXPECT_TRUE(cert.has_value());
    if (!cert) return nullptr;
    s->config_.certificates = {*cert};
    s->config_.min_version = net::TLSVersion::kTLS12;
    s->config_.max_version = max_version;
    s->config_.alpn = {"h2"};
    auto listener = net::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    if (!listener) return nullptr;
    s->listener_ = *listener;
    s->thread_ = std::thread([p = s.get()] { p->Serve(); });
    return s;
  }
  ~VersionedServer() {
    (void)listener_->Close();
    thread_.join();
  }
  std::string Address() const { return listener_->Address().String(); }
  int Handshakes() const { return handshakes_; }
  size_t Received() const { return received_; }
  int Accepted() const { return accepted_; }

 private:
  VersionedServer() = default;
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      ++accepted_;
      auto tls = net::TLSConn::Server(*conn, config_);
      if (!tls) continue;
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
      const bool ok = (*tls)->Handshake(ctx).has_value();
      cancel();
      if (ok) {
        ++handshakes_;
        (*tls)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
        std::array<uint8_t, 4096> buf;
        for (;;) {
          auto n = (*tls)->Read(buf);
          if (!n || *n == 0) break;
          received_ += *n;
        }
      }
      (void)(*tls)->Close();
    }
  }

  net::TLSConfig config_;
  std::shared_ptr<net::TCPListener> listener_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<size_t> received_{0};
};

class ControlTLSTest : public testing::ServiceOnServerTest<Access> {
 protected:
  // The service with TLS on, trusting the authority in ca_file, for the server at address.
  Options TLSOptions(const std::string& address, const std::filesystem::path& ca_file) {
    Options o = testing::LocalOptions(root_, address);
    o.getenv = [ca = ca_file.string()](const char* name) {
      const std::string_view n(name);
      if (n == "MOVRA_CONTROL_TLS") return std::string("1");
      if (n == "MOVRA_CA_FILE") return ca;
      return std::string();
    };
    o.timings.retry_initial = 50ms;
    return o;
  }
};

TEST_F(ControlTLSTest, TLS12ServerIsRefusedBeforeAnyCall) {
  const auto ca_file = root_ / "ca.pem";
  auto server = VersionedServer::Start(net::TLSVersion::kTLS12, ca_file);
  ASSERT_NE(server, nullptr);
  Build(TLSOptions(server->Address(), ca_file));

  const ControlOutcome outcome = Access::Control(*service_, core::Context::Background());
  EXPECT_FALSE(outcome.opened);
  ASSERT_TRUE(outcome.error.has_value());
  // The handshake's own error, not a status of the server's.
  EXPECT_EQ(outcome.error->As<ControlStatus>(), nullptr) << outcome.error->Text();
  EXPECT_NE(outcome.error->Text().find("protocol version"), std::string::npos)
      << outcome.error->Text();
  EXPECT_EQ(RpcError(*outcome.error).Text(), outcome.error->Text());
  // A refused version is no untrusted certificate.
  EXPECT_EQ(ControlLinkError(*outcome.error).Text(), outcome.error->Text());

  // The update check and the Npcap request keep the same floor.
  auto update = service_->CheckForUpdates(core::Context::Background());
  ASSERT_FALSE(update.has_value());
  EXPECT_NE(update.error().Text().find("protocol version"), std::string::npos)
      << update.error().Text();
  auto npcap = service_->NpcapDownloadURL(core::Context::Background());
  ASSERT_FALSE(npcap.has_value());
  const auto* op = npcap.error().As<endpoint::OperationError>();
  ASSERT_NE(op, nullptr) << npcap.error().Text();
  EXPECT_EQ(op->Code, kNpcapDownloadUnavailable);

  EXPECT_EQ(server->Accepted(), 3);
  EXPECT_EQ(server->Handshakes(), 0);
  EXPECT_EQ(server->Received(), 0u);
}

// The same server allowed TLS 1.3 takes the handshake: the floor, not the server, refused.
TEST_F(ControlTLSTest, TLS13ServerOfTheSameKindTakesTheHandshake) {
  const auto ca_file = root_ / "ca.pem";
  auto server = VersionedServer::Start(net::TLSVersion::kTLS13, ca_file);
  ASSERT_NE(server, nullptr);
  Build(TLSOptions(server->Address(), ca_file));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1s);
  const ControlOutcome outcome = Access::Control(*service_, ctx);
  cancel();
  EXPECT_FALSE(outcome.opened);
  EXPECT_EQ(server->Handshakes(), 1);
  // The first call went out over it (the HTTP/2 preface at least).
  EXPECT_GT(server->Received(), 0u);
}

// An authority the service was not given, or an address the certificate does not name, is
// refused.
TEST_F(ControlTLSTest, UnknownAuthorityAndWrongNameAreRefused) {
  auto other = testca::CA::Create("Other CA");
  ASSERT_TRUE(other.has_value());
  std::ofstream(root_ / "other.pem") << other->CertPEM();
  struct Case {
    std::string name, cert_ip, ca;
  };
  for (const Case& c : {Case{"unknown authority", "127.0.0.1", "other.pem"},
                        Case{"address not in the certificate", "127.0.0.9", "ca.pem"}}) {
    SCOPED_TRACE(c.name);
    auto server = VersionedServer::Start(net::TLSVersion::kTLS13, root_ / "ca.pem", c.cert_ip);
    ASSERT_NE(server, nullptr);
    Build(TLSOptions(server->Address(), root_ / c.ca));
    const ControlOutcome outcome = Access::Control(*service_, core::Context::Background());
    EXPECT_FALSE(outcome.opened);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->Is(net::ErrCertificateVerification())) << outcome.error->Text();
    // The word the page's footer names an untrusted server by.
    EXPECT_EQ(ControlLinkError(*outcome.error).Text(), kControlCertificateUntrusted);
    EXPECT_EQ(server->Received(), 0u);
    service_->Shutdown();
    service_.reset();
  }
}

// The test control server in TLS mode: the stream opens, and the update check is answered.
TEST_F(ControlTLSTest, TLSControlServerWorks) {
  server_->Stop();
  auto tls = controlserver::ControlServer::Start({.tls = true});
  ASSERT_TRUE(tls.has_value()) << tls.error().Text();
  server_ = std::move(*tls);
  Connect(TLSOptions(server_->Address(), server_->CAFile()));
  EXPECT_TRUE(Access::Connected(*service_));
  auto update = service_->CheckForUpdates(core::Context::Background());
  EXPECT_TRUE(update.has_value()) << update.error().Text();
}

}  // namespace
}  // namespace movra::workspace
