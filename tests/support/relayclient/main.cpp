// movra_relayclient: one client connection to a relay as a process of its own, for multi-process
// tests.
//
//   movra_relayclient --connect 127.0.0.1:PORT --ca FILE
//
// It dials the relay over TLS (trusting only the CA certificate in FILE, server name 127.0.0.1)
// and then carries link frames both ways: every link frame read from its standard input goes to
// the relay, and every one the relay sends goes to its standard output, except "ping", which the
// client answers with "pong" itself, as a live client does. So a test speaks the relay protocol
// over the client's standard streams, and the client stays connected until it is killed,
// stopped for longer than the relay's idle limit, its input ends, or the relay closes the link.
// Malformed input ends the client. Exit codes: 0 when the relay closed the link or the input
// ended, 1 on a link or input failure, 2 on bad flags.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/files.h"
#include "net/socket_conn.h"
#include "net/tls.h"
#include "protocol/protocol.h"
#include "tests/support/relayclient/link_bridge.h"

namespace {

using namespace movra;

int Usage(const std::string& why) {
  std::fprintf(stderr, "movra_relayclient: %s\n", why.c_str());
  std::fprintf(stderr, "usage: movra_relayclient --connect 127.0.0.1:PORT --ca FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, ca_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + std::string(arg));
    if (arg == "--connect") {
      address = argv[++i];
    } else if (arg == "--ca") {
      ca_file = argv[++i];
    } else {
      return Usage("unknown flag " + std::string(arg));
    }
  }
  if (address.empty() || ca_file.empty()) return Usage("--connect and --ca are required");
  signal(SIGPIPE, SIG_IGN);

  auto ca = core::ReadFileLimited(ca_file, 1 << 20);
  if (!ca) return Usage(ca.error().Text());
  net::TLSConfig config;
  config.use_system_roots = false;
  config.root_pems = {*ca};
  config.server_name = "127.0.0.1";
  auto tls = net::DialTLS(core::Context::Background(), address, config);
  if (!tls) {
    std::fprintf(stderr, "movra_relayclient: %s\n", tls.error().Text().c_str());
    return 1;
  }
  // The standard streams as one stream: input is read, output written.
  const int in = dup(0), out = dup(1);
  auto local_in = net::AdoptStreamSocket(in, "stdio");
  auto local_out = net::AdoptStreamSocket(out, "stdio");
  if (!local_in || !local_out) return Usage("standard input and output must be sockets");

  return testing::BridgeLinks(*tls, *local_in, *local_out);
}
