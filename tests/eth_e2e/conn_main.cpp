// The connecting side of the end-to-end test, run inside the conn namespace:
//
//   eth_e2e_conn NETNS CA RELAY SESSION RECOVERY_MS RUN_ROOT
//
// An endpoint::Manager in client mode dials the relay RELAY ("host:port", TLS, the chain checked
// against the CA file CA and the host's IP address), joins SESSION and carries the segment on the
// platform adapter's real TAP device (set-up lock under RUN_ROOT).
//
// Standard output: a line per Manager event (driver_common.h). Standard input: "counts" prints
// {"event":"counts","drops"} (the process's dropped frames by place); "quit" or the end of input
// stops the run and exits 0; "die" ends the process at once with SIGKILL, leaving every
// clean-up to the kernel and the relay.
#include <signal.h>

#include <iostream>

#include "driver_common.h"
#include "endpoint/manager.h"
#include "netadapter/netadapter.h"
#include "segment.h"

namespace {

using namespace movra;
using namespace std::chrono_literals;

int Fail(const std::string& why) {
  std::cerr << "eth_e2e_conn: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return Fail("usage: eth_e2e_conn NETNS CA RELAY SESSION RECOVERY_MS RUN_ROOT");
  if (auto joined = ethe2e::EnterNetns(argv[1]); !joined) return Fail(joined.error().Text());
  const std::string relay_address = argv[3];

  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  tls->root_pems = {ethe2e::ReadFile(argv[2])};
  tls->server_name = relay_address.substr(0, relay_address.rfind(':'));
  tls->timings.close_notify_timeout = 200ms;

  netadapter::Options adapter_options = ethe2e::AdapterOptions();
  adapter_options.tap.lock.run_root = argv[6];
  auto adapter = netadapter::New(adapter_options);

  endpoint::Options options;
  options.TLSConfig = tls;
  options.RecoveryWindow = std::chrono::milliseconds(std::atoi(argv[5]));
  endpoint::Timings timings;
  // The relay pings every 500 ms: a link silent for 2 s is cut.
  timings.link_read = 2s;
  timings.first_backoff = 100ms;
  timings.max_backoff = 500ms;
  // Before the Manager: its run may still report while the Manager is being destroyed.
  ethe2e::Printer printer;
  printer.Print(ethe2e::StartLine());
  auto manager = endpoint::Manager::New(adapter, options, timings);
  manager->SetEventSink(
      [&printer](endpoint::Event event) { printer.Print(ethe2e::EventLine(event)); });

  int code = 0;
  if (auto started = manager->StartClient({relay_address, argv[4]}); !started.Status) {
    printer.Print({{"event", "error"}, {"message", started.Status.error().Text()}});
    code = 1;
  }
  std::string line;
  while (code == 0 && std::getline(std::cin, line)) {
    if (line == "die") ::raise(SIGKILL);
    if (line == "counts")
      printer.Print({{"event", "counts"}, {"drops", ethe2e::DropsJson(core::Drops())}});
    if (line == "quit") break;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  (void)manager->Shutdown(ctx);
  cancel();
  manager.reset();  // waits for the run's task, the last caller of the sink
  return code;
}
