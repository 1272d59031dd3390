// movra-test-control: the test control server as a program, for running devices against it on
// one machine.
//
//   movra-test-control [--plain] [--listen HOST:PORT] [--ca-dir DIR] [--state DIR [--reset]]
//                      [--dev-user EMAIL] [--relay HOST:PORT]
//
// Listens on a loopback address only (default 127.0.0.1 with any free port), in TLS mode unless
// --plain. Prints "address=HOST:PORT" and, in TLS mode, "ca_file=PATH" (for MOVRA_CA_FILE), one
// line each. With --state it keeps its CA, keys, devices (and their share IDs), accounts and
// sign-ins in DIR across restarts (and writes ca.pem there); --reset throws the kept state away
// first. With --dev-user it makes an account for that e-mail address, or takes the kept one, with
// a fresh random password and prints "user=EMAIL" and "password=PASSWORD": the password is kept
// only as a digest, so every start gives a new one, and the sign-ins made with an earlier one
// stay. With --relay it also runs the test admission relay on that IPv4
// loopback address (port 0: any free one), admitting relay tickets through this server's own ticket
// check, and lists it among the server's relays so that sessions are planned through it; it prints
// "relay=HOST:PORT". Beside the relay runs a hole-punching rendezvous on the same host, which the
// relay's entry names as its punching address, so that "P2P only" sessions are planned too, and
// "Automatic" ones peer to peer first (through the relay when that fails); it prints
// "rendezvous=HOST:PORT". Then it prints "ready", and runs until SIGINT or SIGTERM, or until its
// standard input reaches its end when started with --stdin-stop.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admitrelay/admitrelay.h"
#include "core/random.h"
#include "rendezvous/rendezvous.h"
#include "tests/support/controlserver/controlserver.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: movra-test-control [--plain] [--listen HOST:PORT] [--ca-dir DIR] "
               "[--state DIR [--reset]] [--stdin-stop] [--dev-user EMAIL] "
               "[--relay HOST:PORT]\n");
  return 2;
}

// Splits "host:port", "[v6]:port" or a bare host.
bool SplitHostPort(std::string_view text, std::string* host, uint16_t* port) {
  std::string_view h = text, p;
  if (!text.empty() && text.front() == '[') {
    auto end = text.find(']');
    if (end == std::string_view::npos) return false;
    h = text.substr(1, end - 1);
    auto rest = text.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  *host = std::string(h);
  *port = 0;
  if (!p.empty()) {
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned long v = std::stoul(std::string(p));
    if (v > 65535) return false;
    *port = static_cast<uint16_t>(v);
  }
  return !host->empty();
}

// A password of 16 letters and digits (no look-alikes such as l, 1, O and 0).
std::string RandomPassword() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(kAlphabet[movra::core::RandomIntN(kAlphabet.size())]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  movra::controlserver::Options options;
  options.tls = true;
  bool stdin_stop = false;
  bool reset = false;
  std::string dev_user;
  std::optional<movra::admitrelay::Options> relay_options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--stdin-stop") {
      stdin_stop = true;
    } else if (arg == "--reset") {
      reset = true;
    } else if ((arg == "--listen" || arg == "--ca-dir" || arg == "--state" || arg == "--dev-user" ||
                arg == "--relay") &&
               i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--relay") {
        // The relay listens on IPv4 only, so a loopback name or an IPv6 address does not do.
        movra::admitrelay::Options ro;
        in_addr v4{};
        if (!SplitHostPort(value, &ro.host, &ro.port) ||
            inet_pton(AF_INET, ro.host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) {
          std::fprintf(stderr,
                       "movra-test-control: the relay needs an IPv4 loopback address, not %.*s\n",
                       static_cast<int>(value.size()), value.data());
          return 2;
        }
        relay_options = std::move(ro);
      } else if (arg == "--dev-user") {
        if (value.find('@') == std::string_view::npos) return Usage();
        dev_user = std::string(value);
      } else if (arg == "--ca-dir") {
        options.ca_dir = std::string(value);
      } else if (arg == "--state") {
        options.state_dir = std::string(value);
      } else if (!SplitHostPort(value, &options.host, &options.port)) {
        std::fprintf(stderr, "movra-test-control: bad address %.*s\n",
                     static_cast<int>(value.size()), value.data());
        return 2;
      }
    } else {
      return Usage();
    }
  }
  if (reset && options.state_dir.empty()) return Usage();
  options.auto_tries_p2p = relay_options.has_value();
  if (reset) {
    std::error_code ec;
    std::filesystem::remove(options.state_dir / "state.json", ec);
    if (ec) {
      std::fprintf(stderr, "movra-test-control: cannot reset %s: %s\n", options.state_dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  if (!movra::controlserver::IsLoopbackHost(options.host)) {
    std::fprintf(stderr, "movra-test-control: refusing non-loopback address %s\n",
                 options.host.c_str());
    return 2;
  }

  // The signals are taken synchronously, so they are blocked before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = movra::controlserver::ControlServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "movra-test-control: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("address=%s\n", (*server)->Address().c_str());
  if ((*server)->TLS()) std::printf("ca_file=%s\n", (*server)->CAFile().c_str());
  if (!dev_user.empty()) {
    const std::string password = RandomPassword();
    // A kept account gets the new password; otherwise it is made.
    auto added = (*server)->SetUserPassword(dev_user, password);
    if (!added) added = (*server)->AddUser("", dev_user, password);
    if (!added) {
      std::fprintf(stderr, "movra-test-control: account %s: %s\n", dev_user.c_str(),
                   added.error().Text().c_str());
      return 1;
    }
    std::printf("user=%s\npassword=%s\n", dev_user.c_str(), password.c_str());
  }
  std::unique_ptr<movra::admitrelay::AdmitRelay> relay;
  std::unique_ptr<movra::rendezvous::FakeRendezvous> rendezvous;
  if (relay_options) {
    auto rv = movra::rendezvous::FakeRendezvous::Start({.host = relay_options->host});
    if (!rv) {
      std::fprintf(stderr, "movra-test-control: rendezvous: %s\n", rv.error().Text().c_str());
      return 1;
    }
    rendezvous = std::move(*rv);
    static constexpr std::string_view kRelayNode = "dev-relay";
    relay_options->directory = (*server)->DirectoryFor(std::string(kRelayNode));
    auto started = movra::admitrelay::AdmitRelay::Start(*relay_options);
    if (!started) {
      std::fprintf(stderr, "movra-test-control: relay: %s\n", started.error().Text().c_str());
      return 1;
    }
    relay = std::move(*started);
    movra::control::v1::RelayNode node;
    node.set_node_id(std::string(kRelayNode));
    node.set_name("Development relay");
    node.set_endpoint(relay->Address());
    node.set_protocol("tcp");
    node.set_punch_address(rendezvous->PunchAddress());
    (*server)->AddRelay(node);
    std::printf("relay=%s\n", relay->Address().c_str());
    std::printf("rendezvous=%s\n", rendezvous->PunchAddress().c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (stdin_stop) {
    // Polls standard input, and checks the blocked signals between polls.
    for (;;) {
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      int n = poll(&pfd, 1, 200);
      if (n > 0) {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
      timespec zero{0, 0};
      if (sigtimedwait(&stop_signals, nullptr, &zero) > 0) break;
    }
  } else {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  // The relay asks the server about every admission, so it stops first.
  if (relay) relay->Close();
  if (rendezvous) rendezvous->Stop();
  (*server)->Stop();
  std::printf("stopped\n");
  return 0;
}
