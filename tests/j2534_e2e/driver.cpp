// j2534_e2e_driver: one side of a J2534 session in a process of its own, for the end-to-end tests
// and the benchmark. It is a session::Manager built with both bridges, whose machine functions
// (drivers, registry profile, pipe, device reservation, 32-bit host staging) all point at the
// roots given on the command line. The 32-bit host is staged by the program's own session facade
// from the image the program carries; with "--install 1" that facade also installs the PassThru
// library from the program's image before the driver is ready (a failure exits 2). With
// --sync-program the connecting side applies the sharer's registry profile as a desktop that may
// not change machine state: through the program's registry sync, whose elevated step is that
// program's "--j2534-sync-registry" run, which works on the machine's own folders (the road runs
// such a driver where its side's folders are the machine's, machine_ns.h).
//
//   j2534_e2e_driver --registry DIR --volatile DIR --run DIR --movra-dir DIR [--lib64 DIR]
//                    [--lib32 DIR] [--ca FILE] [--host PROGRAM] [--desktop-uid N]
//                    [--mapping ID] [--recovery-ms N] [--sync-program PROGRAM] [--install 1]
//
// Commands on standard input, one per line:
//   server <relay address> <driver ID>     StartServer
//   client <relay address> <session ID>    StartClient
//   drivers                                the drivers the sharing side would offer
//   stop                                   Stop
//   quit                                   Shutdown (at most 10 s) and exit 0
// End of input is "quit".
//
// Standard output carries one JSON object per line: {"event":"ready","bridges":B} once at
// start; {"event":"snapshot","snapshot":{...}} for every snapshot the sink gets (they may come
// out of order: "revision" tells the newer); {"event":"start","error":"...","snapshot":{...}}
// after a start command (error empty when it was accepted); {"event":"drivers","drivers":[...]};
// {"event":"error","error":"..."} for a command it did not understand.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "j2534/session/manager.h"
#include "j2534/winbackend/device_mutex.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/install.h"
#include "j2534/winbackend/pipe_listener.h"
#include "j2534/winbackend/profile_apply.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "sessionfacade/session_service.h"
#include "startup/registry_sync.h"

// The bridges are built in src/j2534/session; a tree without them still builds this program,
// which then says so in its "ready" line (the tests skip).
#if MOVRA_E2E_BRIDGES
#include "j2534/session/bridge_client.h"
#include "j2534/session/bridge_host.h"
#endif

namespace {

using namespace movra;
namespace fs = std::filesystem;

struct Flags {
  fs::path registry, volatile_root, run, movra_dir;
  fs::path lib64 = "/usr/lib/x86_64-linux-gnu", lib32 = "/usr/lib/i386-linux-gnu";
  fs::path ca, host, sync_program;
  std::string ca_pem;  // the relay's CA, read from `ca`
  std::optional<uid_t> desktop_uid;
  std::string mapping;
  long recovery_ms = 0;
  bool install = false;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "j2534_e2e_driver: %s\n", why.c_str());
  return 2;
}

std::optional<std::string> ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return "missing value for " + std::string(arg);
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--registry") {
      f.registry = value;
    } else if (arg == "--volatile") {
      f.volatile_root = value;
    } else if (arg == "--run") {
      f.run = value;
    } else if (arg == "--movra-dir") {
      f.movra_dir = value;
    } else if (arg == "--lib64") {
      f.lib64 = value;
    } else if (arg == "--lib32") {
      f.lib32 = value;
    } else if (arg == "--ca") {
      f.ca = value;
    } else if (arg == "--host") {
      f.host = value;
    } else if (arg == "--install") {
      f.install = value == "1";
    } else if (arg == "--sync-program") {
      f.sync_program = value;
    } else if (arg == "--mapping") {
      f.mapping = value;
    } else if (arg == "--desktop-uid") {
      const unsigned long uid = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0') return "invalid --desktop-uid " + value;
      f.desktop_uid = static_cast<uid_t>(uid);
    } else if (arg == "--recovery-ms") {
      f.recovery_ms = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || f.recovery_ms < 0) return "invalid --recovery-ms " + value;
    } else {
      return "unknown flag " + std::string(arg);
    }
  }
  if (f.registry.empty() || f.volatile_root.empty() || f.run.empty() || f.movra_dir.empty())
    return "--registry, --volatile, --run and --movra-dir are required";
  if (!f.ca.empty()) {
    auto pem = core::ReadFileLimited(f.ca, 1 << 20);
    if (!pem) return "--ca: " + pem.error().Text();
    f.ca_pem = std::move(*pem);
  }
  return std::nullopt;
}

// One writer for standard output: lines of concurrent sink calls never mix.
class Out {
 public:
  void Line(const core::Json& object) {
    const std::string text = core::DumpJson(object) + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

winbackend::InstallEnv MakeInstallEnv(const Flags& f) {
  winbackend::InstallEnv env;
  env.machine.registry = platform::Registry({f.registry, f.volatile_root, ""});
  env.machine.lib_dir_64 = f.lib64;
  env.machine.lib_dir_32 = f.lib32;
  env.movra_dir = f.movra_dir;
  env.mutexes.run_root = f.run;
  return env;
}

session::Options MakeOptions(const Flags& f, const winbackend::InstallEnv& env) {
  session::Options o;
  o.HostExecutable = f.host;
  o.Drivers = [env] { return winbackend::ListDrivers(env.machine); };
  o.ReadRegistryProfile =
      [env](const winbackend::Driver& driver) -> core::Result<j2534::RegistryProfilePtr> {
    auto read = winbackend::ReadRegistryProfile(env.machine, driver);
    if (!read) return core::Fail(read.error());
    if (!*read) return j2534::RegistryProfilePtr();
    return std::make_shared<const j2534::RegistryProfile>(std::move(**read));
  };
  // The sharer's profile goes onto the program's own entry; a mapping's device was registered
  // by the caller and keeps the generic form.
  if (f.mapping.empty() && !f.sync_program.empty()) {
    winbackend::InstallEnv desktop = env;
    desktop.may_change_machine = []() -> core::Result<bool> { return false; };
    startup::RegistrySyncEnv sync;
    sync.apply = [desktop](const j2534::RegistryProfile* p) {
      return winbackend::ApplyRegistryProfile(desktop, p);
    };
    sync.admin_required = &winbackend::ErrAdminRequired();
    sync.is_admin = [] { return false; };
    sync.launch = [program = f.sync_program](const std::vector<std::string>& args) {
      platform::SpawnOptions spawn;
      spawn.executable = program;
      spawn.args = args;
      spawn.stdin_mode = platform::Stdio::kNull;
      spawn.stdout_mode = platform::Stdio::kNull;
      spawn.stderr_mode = platform::Stdio::kInherit;
      return platform::Process::Spawn(spawn);
    };
    o.ApplyRegistryProfile = [sync](const core::Context& ctx,
                                    const j2534::RegistryProfilePtr& profile) {
      return startup::SyncClientRegistry(ctx, profile.get(), sync);
    };
  } else if (f.mapping.empty()) {
    o.ApplyRegistryProfile = [env](const core::Context&, const j2534::RegistryProfilePtr& profile) {
      return winbackend::ApplyRegistryProfile(env, profile.get());
    };
  }
  winbackend::PipeOptions pipe{f.run, f.desktop_uid};
  o.ListenPipe = [pipe, mapping = f.mapping]() -> core::Result<net::ListenerPtr> {
    auto listener = mapping.empty() ? winbackend::ListenPipe(pipe)
                                    : winbackend::ListenSessionPipe(mapping, pipe);
    if (!listener) return core::Fail(listener.error());
    return net::ListenerPtr(*listener);
  };
  o.AcquireDevice = [run = f.run] {
    return winbackend::AcquireDevice(platform::NamedMutexOptions{run});
  };
  o.HostExecutableX86 = [env] { return sessionfacade::PrepareJ2534HostX86(env); };
  if (!f.ca_pem.empty()) {
    auto tls = std::make_shared<net::TLSConfig>();
    tls->use_system_roots = false;
    tls->root_pems = {f.ca_pem};
    o.TLSConfig = tls;
  }
  if (f.recovery_ms > 0) o.RecoveryWindow = std::chrono::milliseconds(f.recovery_ms);
  return o;
}

session::Bridges MakeBridges() {
#if MOVRA_E2E_BRIDGES
  // The plain forms (both bridges also have overloads taking their own timings).
  using Serve = core::Status (*)(session::SessionRun&, session::RelayLink&, const core::Ticker&);
  return session::Bridges{static_cast<Serve>(session::ServeHost),
                          static_cast<Serve>(session::ServePipes)};
#else
  return {};
#endif
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (auto why = ParseFlags(argc, argv, flags)) return Usage(*why);
  platform::IgnoreSigpipe();
  const winbackend::InstallEnv env = MakeInstallEnv(flags);
  if (flags.install) {
    sessionfacade::Options facade;
    facade.executable = flags.host;
    facade.install = env;
    facade.getenv = [](const char*) { return std::string(); };
    auto installed = sessionfacade::NewSessionService(std::move(facade))->InstallJ2534();
    if (!installed) return Usage("install: " + installed.error().Text());
  }
  const session::Bridges bridges = MakeBridges();
  const bool have_bridges = static_cast<bool>(bridges.Host) && static_cast<bool>(bridges.Pipes);

  session::Timings timings;
  timings.first_backoff = std::chrono::milliseconds(50);
  timings.max_backoff = std::chrono::milliseconds(400);
  timings.traffic = std::chrono::milliseconds(100);
  auto manager = session::Manager::New(MakeOptions(flags, env), timings, bridges);

  Out out;
  manager->SetSink([&out](session::Snapshot s) {
    out.Line({{"event", "snapshot"}, {"snapshot", session::SnapshotToJson(s)}});
  });
  out.Line({{"event", "ready"}, {"bridges", have_bridges}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, first, second;
    words >> command >> first >> second;
    if (command == "server" || command == "client") {
      session::StartResult r = command == "server" ? manager->StartServer({first, second})
                                                   : manager->StartClient({first, second});
      out.Line({{"event", "start"},
                {"error", r.Status ? std::string() : r.Status.error().Text()},
                {"snapshot", session::SnapshotToJson(r.Snapshot)}});
    } else if (command == "stop") {
      manager->Stop();
    } else if (command == "drivers") {
      auto drivers = winbackend::ListDrivers(env.machine);
      core::Json list = core::Json::array();
      if (drivers)
        for (const auto& d : *drivers) list.push_back(winbackend::ToJson(d));
      out.Line({{"event", "drivers"},
                {"error", drivers ? std::string() : drivers.error().Text()},
                {"drivers", list}});
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      out.Line({{"event", "error"}, {"error", "unknown command " + command}});
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  const core::Status shut = manager->Shutdown(ctx);
  cancel();
  manager->SetSink({});
  out.Line({{"event", "shutdown"}, {"error", shut ? std::string() : shut.error().Text()}});
  return 0;
}
