// The device TLS layer against the openssl command line, in both roles: it is standard TLS 1.3
// with Ed25519 certificates and the device ALPN, and the connection check holds against a peer
// this program did not build.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "controlauth/ed25519.h"
#include "deviceidentity/certificate.h"
#include "managedtransport/internal.h"
#include "net/io.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "tests/support/control/external_tool.h"

namespace movra::managedtransport {
namespace {

using namespace std::chrono_literals;

// One test identity in the three forms the tests need: the raw public key to pin, the certificate
// with its key as the program takes it, and the paths of the same pair as PEM files for the tool.
struct Device {
  std::vector<uint8_t> pub;
  deviceidentity::TLSCertificate cert;
  std::string cert_file, key_file;
};

// Makes an identity from a random seed and writes it to dir as name.crt and name.key, so that the
// program and the command line can present the same one. Names must differ within a directory, or
// a later device overwrites the files of an earlier one.
Device MakeDevice(const std::filesystem::path& dir, const std::string& name) {
  std::array<uint8_t, 32> seed{};
  RAND_bytes(seed.data(), 32);
  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  EXPECT_TRUE(pub);
  Device d;
  d.pub.assign(pub->begin(), pub->end());
  // The 64-byte private key is the seed followed by its public key. OpenSSL's raw Ed25519 key is
  // the seed alone, which is why only 32 bytes go into it below.
  std::copy(seed.begin(), seed.end(), d.cert.private_key.begin());
  std::copy(pub->begin(), pub->end(), d.cert.private_key.begin() + 32);
  auto der =
      deviceidentity::SelfSignedCertificate(d.cert.private_key, std::chrono::system_clock::now());
  EXPECT_TRUE(der);
  d.cert.chain = {*der};

  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy.
  const uint8_t* p = der->data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  d.cert_file = (dir / (name + ".crt")).string();
  d.key_file = (dir / (name + ".key")).string();
  FILE* f = std::fopen(d.cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  // No cipher and no passphrase: the tool must load the key without a prompt.
  f = std::fopen(d.key_file.c_str(), "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(k);
  return d;
}

class OpenSSLInteropTest : public ::testing::Test {
 protected:
  // A skip or a failed mkdtemp returns from here with dir_ still empty, which TearDown checks
  // before it removes anything.
  void SetUp() override {
    if (auto why = testsupport::OpenSSLMissing()) GTEST_SKIP() << *why;
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/movra-mt-interop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    me_ = MakeDevice(dir_, "me");
    tool_ = MakeDevice(dir_, "tool");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Binding port 0 lets the system choose the number. The listener is closed again before the
  // return, because s_server has to bind that port itself.
  static uint16_t FreePort() {
    auto l = net::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    const uint16_t port = (*l)->Port();
    (void)(*l)->Close();
    return port;
  }

  std::filesystem::path dir_;
  Device me_, tool_;
};

// Our side is the TLS client (role "b"); s_server answers each line reversed.
TEST_F(OpenSSLInteropTest, ClientRoleAgainstOpenSSLServer) {
  const uint16_t port = FreePort();
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // The -naccept count equals the number of cases below: s_server ends by itself after the second
  // connection, and Wait relies on that. A further case needs a higher count. -Verify makes the
  // server ask for our certificate, which the checks on its output need.
  auto server = testsupport::StartTool(
      {testsupport::kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       tool_.cert_file, "-key", tool_.key_file, "-tls1_3", "-alpn", std::string(kDeviceALPN),
       "-Verify", "1", "-naccept", "2", "-rev"},
      in[0]);
  close(in[0]);
  ASSERT_TRUE(server);

  struct Case {
    const char* name;
    const std::vector<uint8_t>* pinned;
    bool ok;
  };
  const Device stranger = MakeDevice(dir_, "stranger");
  // Both cases dial the same server with the same certificate of ours and differ only in the
  // pinned key, so the refusal in the second comes from the pin.
  for (const Case& c : {Case{"pinned to the tool's key", &tool_.pub, true},
                        Case{"pinned to another key", &stranger.pub, false}}) {
    SCOPED_TRACE(c.name);
    // Starts as a failure so that the loop condition lets the first attempt run.
    core::Result<net::ConnPtr> tcp = core::Fail("not dialled");
    // s_server needs a moment before it listens. The loop makes up to 100 attempts with 30 ms
    // between them, about 3 s of waiting.
    for (int i = 0; i < 100 && !tcp; ++i) {
      tcp = net::DialTCP(core::Context::Background(), "127.0.0.1:" + std::to_string(port));
      if (!tcp) std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(tcp) << tcp.error().Text();
    auto config = internal::deviceTLSConfig("b", *c.pinned, me_.cert);
    ASSERT_TRUE(config);
    auto tls = net::TLSConn::Client(*tcp, *config);
    ASSERT_TRUE(tls);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    auto hs = (*tls)->Handshake(ctx);
    cancel();
    if (!c.ok) {
      ASSERT_FALSE(hs);
      // The error returned by verify_connection must come out of the handshake still recognisable,
      // not as a general TLS failure.
      EXPECT_TRUE(hs.error().Is(ErrPeerIdentity())) << hs.error().Text();
      continue;
    }
    ASSERT_TRUE(hs) << hs.error().Text();
    EXPECT_EQ((*tls)->NegotiatedProtocol(), kDeviceALPN);
    EXPECT_EQ((*tls)->Version(), net::TLSVersion::kTLS13);
    const std::string line = "device tls\n";
    ASSERT_TRUE(net::WriteAll(
        **tls, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
    std::string got(line.size(), '\0');
    (*tls)->SetReadDeadline(net::Clock::now() + 5s);
    ASSERT_TRUE(
        net::ReadFull(**tls, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    // -rev turns the text of the line round and leaves the newline at the end, so the answer has
    // as many bytes as the line sent.
    EXPECT_EQ(got, "slt ecived\n");
    (void)(*tls)->Close();
  }
  close(in[1]);
  // The refused handshake was the second accepted connection, so the server is ending by now and
  // its output covers both cases.
  auto result = server->Wait();
  // s_server saw our certificate, an Ed25519 one, and TLS 1.3.
  EXPECT_NE(result.output.find("Peer certificate:"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Signature type: ed25519"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Protocol version: TLSv1.3"), std::string::npos) << result.output;
}

// Our side is the TLS server (role "a"); s_client sends a line and prints what we answer.
TEST_F(OpenSSLInteropTest, ServerRoleAgainstOpenSSLClient) {
  // The listener is bound before the client starts, so no retry loop is needed here.
  auto listener = net::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // -ign_eof keeps s_client running after its input ends; without it the client could leave before
  // our answer arrives.
  auto client = testsupport::StartTool(
      {testsupport::kOpenSSL, "s_client", "-connect",
       "127.0.0.1:" + std::to_string((*listener)->Port()), "-cert", tool_.cert_file, "-key",
       tool_.key_file, "-tls1_3", "-alpn", std::string(kDeviceALPN), "-noservername", "-ign_eof"},
      in[0]);
  close(in[0]);
  ASSERT_TRUE(client);
  const std::string ping = "ping from openssl\n";
  // The short line fits in the pipe's buffer, so this write does not wait for the client to read
  // it.
  ASSERT_EQ(write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  close(in[1]);

  (*listener)->SetDeadline(net::Clock::now() + 5s);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  // In role "a" the configuration demands a client certificate, and the pinned key is the tool's.
  auto config = internal::deviceTLSConfig("a", tool_.pub, me_.cert);
  ASSERT_TRUE(config);
  auto tls = net::TLSConn::Server(*accepted, *config);
  ASSERT_TRUE(tls);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  auto hs = (*tls)->Handshake(ctx);
  cancel();
  ASSERT_TRUE(hs) << hs.error().Text();
  EXPECT_EQ((*tls)->NegotiatedProtocol(), kDeviceALPN);
  std::string got(ping.size(), '\0');
  (*tls)->SetReadDeadline(net::Clock::now() + 5s);
  ASSERT_TRUE(net::ReadFull(**tls, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, ping);
  const std::string pong = "pong from the device\n";
  ASSERT_TRUE(
      net::WriteAll(**tls, std::span(reinterpret_cast<const uint8_t*>(pong.data()), pong.size())));
  (void)(*tls)->Close();
  // s_client ignores the end of its input, so it is the close of our side that ends it and lets
  // Wait return.
  auto result = client->Wait();
  EXPECT_NE(result.output.find(pong), std::string::npos) << result.output;
  // The protocol name is spelled out here while the client was given kDeviceALPN, so a changed
  // constant fails this check.
  EXPECT_NE(result.output.find("ALPN protocol: movra-device/1"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("TLSv1.3"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Peer signature type: ed25519"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace movra::managedtransport
