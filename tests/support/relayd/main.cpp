// movra_relayd: a relay on a loopback TLS listener, for multi-process tests.
//
//   movra_relayd [--listen 127.0.0.1:0] [--cert FILE --key FILE] [--write-ca FILE]
//                [--recovery-ms N] [--scale F] [--plain] [--provider SESSION_ID]
//                [--max-handshaking N] [--max-peers N]
//
// Without --cert and --key it makes a throw-away CA and a certificate for 127.0.0.1, ::1 and
// localhost, and writes the CA's certificate to the --write-ca file so that clients can trust it.
// --scale multiplies every timing of the relay (0.01 makes the 10 s ping 100 ms); --recovery-ms
// sets the recovery window (default: the relay's own). --plain serves plain TCP instead of TLS.
// --max-handshaking and --max-peers set the relay's caps on connections (default: its own).
//
// --provider attaches an Ethernet owner in-process, as a share does: one end of an in-memory pipe
// whose other end is carried to the program's standard input and output (which must then be one
// socket) as link frames; pings on it are answered by the program. The test behind those streams
// sends the provider's "create" with SESSION_ID, and members join that session over the
// listener. The provider's attachment ends the program when it ends.
//
// Once listening it prints the listener's address ("127.0.0.1:40123") as the first line of its
// standard output (before any link frame of the provider). SIGTERM, SIGINT or SIGHUP close the
// relay (every peer gets "stopped" with "server_stopping") and the program exits with 0. Only
// loopback addresses may be listened on. Started with Process's watch_parent, it ends with the
// process that started it, however that ends.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "net/addr.h"
#include "net/pipe.h"
#include "net/socket_conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "platform/process.h"
#include "relay/server.h"
#include "testca/testca.h"
#include "tests/support/relayclient/link_bridge.h"

namespace {

using namespace movra;

struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string cert_file;
  std::string key_file;
  std::string write_ca;
  std::optional<long> recovery_ms;
  double scale = 1.0;
  bool plain = false;
  std::string provider;
  std::optional<size_t> max_handshaking;
  std::optional<size_t> max_peers;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "movra_relayd: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: movra_relayd [--listen 127.0.0.1:0] [--cert FILE --key FILE] "
               "[--write-ca FILE] [--recovery-ms N] [--scale F] [--plain] [--provider ID] "
               "[--max-handshaking N] [--max-peers N]\n");
  return 2;
}

std::optional<std::string> ParseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--plain") {
      flags.plain = true;
      continue;
    }
    if (arg != "--listen" && arg != "--cert" && arg != "--key" && arg != "--write-ca" &&
        arg != "--recovery-ms" && arg != "--scale" && arg != "--provider" &&
        arg != "--max-handshaking" && arg != "--max-peers") {
      return "unknown flag " + std::string(arg);
    }
    if (!(v = value())) return "missing value for " + std::string(arg);
    char* end = nullptr;
    if (arg == "--listen") {
      flags.listen = *v;
    } else if (arg == "--cert") {
      flags.cert_file = *v;
    } else if (arg == "--key") {
      flags.key_file = *v;
    } else if (arg == "--write-ca") {
      flags.write_ca = *v;
    } else if (arg == "--provider") {
      flags.provider = *v;
    } else if (arg == "--recovery-ms") {
      const long ms = std::strtol(v->c_str(), &end, 10);
      if (*end != '\0' || ms <= 0) return "invalid --recovery-ms " + *v;
      flags.recovery_ms = ms;
    } else if (arg == "--max-handshaking" || arg == "--max-peers") {
      const long n = std::strtol(v->c_str(), &end, 10);
      if (*end != '\0' || n <= 0) return "invalid " + std::string(arg) + " " + *v;
      (arg == "--max-peers" ? flags.max_peers : flags.max_handshaking) = static_cast<size_t>(n);
    } else {
      flags.scale = std::strtod(v->c_str(), &end);
      if (*end != '\0' || !(flags.scale > 0 && flags.scale <= 1)) return "invalid --scale " + *v;
    }
  }
  if (flags.cert_file.empty() != flags.key_file.empty()) return "--cert and --key go together";
  auto hostport = net::SplitHostPort(flags.listen);
  if (!hostport) return hostport.error().Text();
  const std::string& host = hostport->first;
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    return "only loopback addresses may be listened on";
  }
  return std::nullopt;
}

relay::Timings Scaled(double scale) {
  relay::Timings t;
  auto s = [scale](core::Duration& d) {
    d = std::chrono::duration_cast<core::Duration>(d * scale);
  };
  s(t.default_recovery);
  s(t.first_message);
  s(t.inactive_limit);
  s(t.idle_limit);
  s(t.write);
  s(t.terminal_write);
  s(t.ping);
  s(t.traffic_report);
  s(t.admission);
  s(t.session_check);
  return t;
}

core::Result<net::TLSCertificate> Certificate(const Flags& flags) {
  if (!flags.cert_file.empty()) {
    auto cert = core::ReadFileLimited(flags.cert_file, 1 << 20);
    if (!cert) return core::Fail(cert.error());
    auto key = core::ReadFileLimited(flags.key_file, 1 << 20);
    if (!key) return core::Fail(key.error());
    return net::TLSCertificate::FromPEM(*cert, *key);
  }
  auto ca = testca::CA::Create("movra_relayd test CA");
  if (!ca) return core::Fail(ca.error());
  testca::LeafOptions leaf;
  leaf.common_name = "movra_relayd";
  leaf.dns_names = {"localhost"};
  leaf.ip_addresses = {"127.0.0.1", "::1"};
  auto issued = ca->Issue(leaf);
  if (!issued) return core::Fail(issued.error());
  if (!flags.write_ca.empty()) {
    if (auto s = core::WriteFileAtomic(flags.write_ca, ca->CertPEM(), 0644); !s) {
      return core::Fail(s.error());
    }
  }
  return net::TLSCertificate::FromPEM(issued->chain_pem, issued->key_pem);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (auto why = ParseFlags(argc, argv, flags)) return Usage(*why);

  // The signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // After the mask: the watching thread must not take the stop signals.
  if (std::getenv(platform::kParentPidfdEnv) != nullptr) {
    if (auto s = platform::DieWithParent(); !s) return Usage(s.error().Text());
  }

  auto tcp = net::ListenTCP(flags.listen);
  if (!tcp) return Usage(tcp.error().Text());
  net::ListenerPtr listener = *tcp;
  if (!flags.plain) {
    auto cert = Certificate(flags);
    if (!cert) return Usage(cert.error().Text());
    auto config = std::make_shared<net::TLSConfig>();
    config->certificates = {*cert};
    listener = std::make_shared<net::TLSListener>(*tcp, config);
  }

  relay::Timings timings = Scaled(flags.scale);
  if (flags.max_handshaking) timings.max_handshaking = *flags.max_handshaking;
  if (flags.max_peers) timings.max_peers = *flags.max_peers;
  const core::Duration recovery =
      flags.recovery_ms ? core::Duration(std::chrono::milliseconds(*flags.recovery_ms))
                        : core::Duration::zero();
  // Standard error gets why each connection ended.
  auto server = relay::Server::New(recovery, core::DefaultLogger(), "", nullptr, false, timings);
  if (!server) return Usage(server.error().Text());

  std::printf("%s\n", (*tcp)->Address().address.c_str());
  std::fflush(stdout);

  int exit_code = 0;
  std::thread serving([&] {
    if (auto s = (*server)->Serve(listener); !s) {
      std::fprintf(stderr, "movra_relayd: %s\n", s.error().Text().c_str());
      exit_code = 1;
      kill(getpid(), SIGTERM);
    }
  });
  std::thread provider;
  if (!flags.provider.empty()) {
    auto [ours, relays] = net::BufferedPipe(256 * 1024);
    auto attached = (*server)->AttachLocal(relays, {flags.provider, "ethernet", true, ""});
    auto in = net::AdoptStreamSocket(dup(0), "stdio");
    auto out = net::AdoptStreamSocket(dup(1), "stdio");
    if (!attached || !in || !out) {
      std::fprintf(stderr, "movra_relayd: cannot attach the provider\n");
      return 1;
    }
    provider = std::thread([ours = ours, in = *in, out = *out] {
      (void)testing::BridgeLinks(ours, in, out);
      kill(getpid(), SIGTERM);
    });
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (void)(*server)->Close();
  serving.join();
  if (provider.joinable()) provider.join();
  return exit_code;
}
