// movra-test-control: the test control server as a program, for running devices against it on
// one machine.
//
//   movra-test-control [--plain] [--listen HOST:PORT] [--ca-dir DIR] [--dev-user EMAIL]
//
// Listens on a loopback address only (default 127.0.0.1 with any free port), in TLS mode unless
// --plain. Prints "address=HOST:PORT" and, in TLS mode, "ca_file=PATH" (for MOVRA_CA_FILE), one
// line each; with --dev-user it makes an account for that e-mail address with a fresh random
// password and prints "user=EMAIL" and "password=PASSWORD" (the password lives as long as the
// server: nothing is stored). Then it prints "ready", and runs until SIGINT or SIGTERM, or until
// its standard input reaches its end when started with --stdin-stop.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/random.h"
#include "tests/support/controlserver/controlserver.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: movra-test-control [--plain] [--listen HOST:PORT] [--ca-dir DIR] "
               "[--stdin-stop] [--dev-user EMAIL]\n");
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
  std::string dev_user;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--stdin-stop") {
      stdin_stop = true;
    } else if ((arg == "--listen" || arg == "--ca-dir" || arg == "--dev-user") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--dev-user") {
        if (value.find('@') == std::string_view::npos) return Usage();
        dev_user = std::string(value);
      } else if (arg == "--ca-dir") {
        options.ca_dir = std::string(value);
      } else if (!SplitHostPort(value, &options.host, &options.port)) {
        std::fprintf(stderr, "movra-test-control: bad address %.*s\n",
                     static_cast<int>(value.size()), value.data());
        return 2;
      }
    } else {
      return Usage();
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
    if (auto added = (*server)->AddUser("", dev_user, password); !added) {
      std::fprintf(stderr, "movra-test-control: account %s: %s\n", dev_user.c_str(),
                   added.error().Text().c_str());
      return 1;
    }
    std::printf("user=%s\npassword=%s\n", dev_user.c_str(), password.c_str());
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
  (*server)->Stop();
  std::printf("stopped\n");
  return 0;
}
