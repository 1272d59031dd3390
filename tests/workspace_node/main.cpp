// movra_workspace_node: one workspace service as the program runs it, without a window, driven
// by JSON lines for tests that need whole workspaces as processes of their own.
//
//   movra_workspace_node --root DIR --control HOST:PORT [--netns NAME] [--plain] [--debug]
//                        [--machine-dir DIR --machine-run DIR [--as-user UID:GID
//                         --elevation STANDIN SOCKET] | --on-machine]
//   movra_workspace_node --j2534-host ...   (and the program's other helper modes)
//
// The program's helper modes are dispatched first, as the program does: the service starts its
// J2534 host (and its elevated registry sync) from its own executable, here this one.
//
// --netns joins that network namespace before anything else starts, so the service, its control
// connection, its share's capture and its sessions' TAPs all live there. --machine-dir and
// --machine-run give the node machine folders of its own: it runs again (the same process) in a
// mount namespace where they are /var/lib/movra and /run/movra (tests/j2534_e2e/machine_ns.h), so
// the J2534 drivers it lists and shares, the PassThru library its session facade installs, the
// client mappings' registrations and the sockets the diagnostic software reaches are that
// folder's, never the real machine's. With --as-user the node runs there as that user (an
// ordinary desktop user, whom the machine folders do not let change them), and --elevation puts
// the authorisation stand-in STANDIN at /usr/bin/pkexec there, which reaches the test's root
// side on SOCKET (tests/j2534_e2e/machine_ns.h). --on-machine says the node already runs there;
// only then is the older session facade (the J2534 installation) wired to the service, as the
// program wires it. The state file, the device identity, the autostart folder, the user-secret keys
// and the TAP lock folder (DIR/run, which the installed program has in /run/movra) are kept under
// DIR; the secret scope is this user's with a machine ID of the node's own. --plain turns the
// control TLS off (the service allows that only for a loopback control address); otherwise the
// control CA comes from MOVRA_CA_FILE as for the program.
//
// Standard input: one JSON object a line, {"id":N,"method":"GetAppState","args":[...]}, calling
// the page method of that name through the page's bridge (the same methods, argument checks and
// JSON records as the page). Each call answers with one line {"id":N,"result":...} or
// {"id":N,"error":"..."}, possibly out of order; a line that is no call is answered with an error
// (and its id, or null). The line "quit" (or the end of input) shuts the
// service down; the program then exits with 0.
//
// Standard output, besides the answers: {"event":"started","pid":N} once the service runs, and
// every page event of the service as {"event":NAME,"payload":...} (the payload as JSON where it is
// JSON). The service's log goes to standard error (from the debug level on with --debug).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/log.h"
#include "desktop/bridge.h"
#include "desktop/page_methods.h"
#include "harness.h"  // JoinNetns (tests/punch_nat)
#include "netadapter/netadapter.h"
#include "sessionfacade/session_service.h"
#include "startup/elevation.h"
#include "startup/run.h"
#include "tests/j2534_e2e/machine_ns.h"
#include "workspace/workspace.h"

namespace {

using namespace movra;

struct Args {
  std::filesystem::path root;
  std::string control;
  std::string netns;
  std::filesystem::path machine_dir, machine_run;
  std::string as_user;  // "UID:GID", or empty
  std::filesystem::path standin, elevation_socket;
  bool on_machine = false;
  bool plain = false;
  bool debug = false;
  // The arguments to run again with inside the machine folders' namespace.
  std::vector<std::string> again;
};

bool ParseArgs(int argc, char** argv, Args* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--netns" && has_value) {
      out->netns = argv[++i];
      continue;
    }
    if (a == "--machine-dir" && has_value) {
      out->machine_dir = argv[++i];
      continue;
    }
    if (a == "--machine-run" && has_value) {
      out->machine_run = argv[++i];
      continue;
    }
    if (a == "--as-user" && has_value) {
      out->as_user = argv[++i];
      continue;
    }
    if (a == "--elevation" && i + 2 < argc) {
      out->standin = argv[++i];
      out->elevation_socket = argv[++i];
      continue;
    }
    out->again.emplace_back(a);
    if (a == "--root" && has_value) {
      out->root = argv[++i];
    } else if (a == "--control" && has_value) {
      out->control = argv[++i];
    } else if (a == "--plain") {
      out->plain = true;
    } else if (a == "--debug") {
      out->debug = true;
    } else if (a == "--on-machine") {
      out->on_machine = true;
    } else {
      return false;
    }
    if (a == "--root" || a == "--control") out->again.emplace_back(argv[i]);
  }
  if (out->machine_dir.empty() != out->machine_run.empty()) return false;
  if ((!out->as_user.empty() || !out->standin.empty()) && out->machine_dir.empty()) return false;
  if (!out->machine_dir.empty()) out->again.emplace_back("--on-machine");
  return !out->root.empty() && !out->control.empty();
}

// Lines of standard output come from the input loop, the bridge's call tasks and the service's
// event callback; each is written whole.
class Output {
 public:
  void Line(const core::Json& j) {
    const std::string text = j.dump();
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

core::Json Payload(std::string_view payload) {
  if (payload.empty()) return nullptr;
  auto parsed = core::ParseJson(payload);
  return parsed ? *parsed : core::Json(std::string(payload));
}

// One input line as the bridge's call message; an error text when it is not a call.
core::Result<core::Json> CallMessage(const std::string& line) {
  auto parsed = core::ParseJson(line);
  if (!parsed || !parsed->is_object()) return core::Fail("not a JSON object");
  const core::Json* id = core::JsonFind(*parsed, "id");
  const core::Json* method = core::JsonFind(*parsed, "method");
  if (id == nullptr || method == nullptr || !method->is_string()) {
    return core::Fail("a call needs an id and a method");
  }
  const core::Json* args = core::JsonFind(*parsed, "args");
  const std::string name = method->get<std::string>();
  // Window methods have no window here.
  if (name.starts_with("shell:")) return core::Fail("no window in this program");
  return core::Json{{"type", "call"},
                    {"id", *id},
                    {"method", std::string(desktop::kServicePrefix) + "." + name},
                    {"args", args != nullptr ? *args : core::Json::array()}};
}

int Run(const Args& args) {
  // Only the fixed seams of a test machine differ from the program: where the files live and
  // whose secrets protect them. Everything the service reaches of the machine is the system's.
  const std::string machine_id = "5a0d1e0c0de5a0d1e0c0de5a0d1e0c0d";
  netadapter::Options adapter_options;
  adapter_options.tap.lock.run_root = args.root / "run";
  // A node run as an ordinary user gets the network helper's place from its starter
  // (tests/punch_nat/unprivileged.h); the program finds it beside itself.
  if (const char* helper = std::getenv("MOVRA_NETHELPER"))
    adapter_options.helper.executable = helper;
  std::error_code ec;
  std::filesystem::create_directories(adapter_options.tap.lock.run_root, ec);
  auto adapter = netadapter::New(std::move(adapter_options));
  workspace::Options o;
  o.configured_path = (args.root / "cfg" / "workspace.yaml").string();
  o.control_address = args.control;
  const bool plain = args.plain;
  o.getenv = [plain](const char* name) -> std::string {
    if (plain && std::string_view(name) == "MOVRA_CONTROL_TLS") return "0";
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  o.secret_scope =
      usersecret::Scope{args.root / "keys", static_cast<uint32_t>(::getuid()), machine_id};
  o.autostart_dir = (args.root / "autostart").string();
  o.devices.adapter = adapter;
  o.paths.adapter = adapter;
  o.share.adapter = adapter;
  o.logger = std::make_shared<core::Logger>(core::LoggerOptions{
      .sink = core::StderrSink(),
      .level =
          std::make_shared<core::LevelVar>(args.debug ? core::Level::kDebug : core::Level::kInfo)});
  // On machine folders of its own the node reaches the J2534 installation as the program does:
  // its session facade on the machine's paths, its registry sync, and itself as the J2534 host.
  std::unique_ptr<sessionfacade::SessionService> facade;
  if (args.on_machine) {
    auto self = startup::ExecutablePath();
    if (!self) {
      std::fprintf(stderr, "no executable path: %s\n", self.error().Text().c_str());
      return 1;
    }
    o.executable = self->string();
    sessionfacade::Options facade_options;
    facade_options.executable = *self;
    facade_options.getenv = o.getenv;
    auto sync = startup::MachineRegistrySync(o.executable);
    facade_options.sync_client_registry = sync;
    facade_options.elevated_change = startup::MachineElevatedChanges(o.executable);
    facade = sessionfacade::NewSessionService(std::move(facade_options));
    startup::ConnectJ2534Facade(o, facade.get(), sync, o.executable);
  }

  Output out;
  auto built = workspace::WorkspaceService::New(std::move(o));
  if (!built) {
    out.Line({{"event", "failed"}, {"error", built.error().Text()}});
    return 1;
  }
  std::unique_ptr<workspace::WorkspaceService> service = std::move(*built);
  service->SetEmit([&out](std::string_view name, std::string_view payload) {
    out.Line({{"event", std::string(name)}, {"payload", Payload(payload)}});
  });
  desktop::Bridge bridge;
  if (auto st = desktop::BindService(bridge, *service); !st) {
    out.Line({{"event", "failed"}, {"error", st.error().Text()}});
    return 1;
  }
  std::thread runner([&service] { service->Run(); });
  out.Line({{"event", "started"}, {"pid", static_cast<int64_t>(::getpid())}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.empty()) continue;
    auto message = CallMessage(line);
    if (!message) {
      // The id, when the line had one, so that the caller waiting for it hears of the refusal.
      auto parsed = core::ParseJson(line);
      const core::Json* id =
          parsed && parsed->is_object() ? core::JsonFind(*parsed, "id") : nullptr;
      out.Line(
          {{"id", id != nullptr ? *id : core::Json(nullptr)}, {"error", message.error().Text()}});
      continue;
    }
    const core::Json id = (*message)["id"];
    bridge.Handle(message->dump(), [&out, id](core::Result<core::Json> answer) {
      if (answer) {
        out.Line({{"id", id}, {"result", *answer}});
      } else {
        out.Line({{"id", id}, {"error", answer.error().Text()}});
      }
    });
  }
  bridge.Close();
  service->Shutdown();
  runner.join();
  if (facade) {
    auto [quit_ctx, quit_cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)facade->Shutdown(quit_ctx);
    quit_cancel();
  }
  out.Line({{"event", "stopped"}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = movra::startup::RunHelperMode(all)) return *code;
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    std::fprintf(stderr,
                 "usage: movra_workspace_node --root DIR --control HOST:PORT [--netns NAME] "
                 "[--plain] [--debug] [--machine-dir DIR --machine-run DIR | --on-machine]\n");
    return 2;
  }
  // Before any thread exists: every thread of the service starts in the namespace.
  if (!args.netns.empty()) {
    if (auto st = movra::punchnat::JoinNetns(args.netns); !st) {
      std::fprintf(stderr, "join %s: %s\n", args.netns.c_str(), st.error().Text().c_str());
      return 1;
    }
  }
  // The network namespace stays across the exec; the mount namespace hides /run (and so the
  // namespace names), which is why it is joined first.
  if (!args.machine_dir.empty()) {
    auto self = movra::startup::ExecutablePath();
    if (!self) {
      std::fprintf(stderr, "no executable path: %s\n", self.error().Text().c_str());
      return 1;
    }
    std::filesystem::path program = *self;
    std::vector<std::string> again = args.again;
    if (!args.as_user.empty()) {
      const auto colon = args.as_user.find(':');
      if (colon == std::string::npos) return 2;
      again.insert(again.begin(),
                   {"--reuid=" + args.as_user.substr(0, colon),
                    "--regid=" + args.as_user.substr(colon + 1), "--clear-groups", self->string()});
      program = "/usr/bin/setpriv";
    }
    const auto spawn =
        movra::j2534_e2e::ProgramOnMachine(program, args.machine_dir, args.machine_run, again, {},
                                           {args.standin, args.elevation_socket});
    std::vector<char*> exec_args;
    std::vector<std::string> words = {spawn.executable.string()};
    words.insert(words.end(), spawn.args.begin(), spawn.args.end());
    for (auto& w : words) exec_args.push_back(w.data());
    exec_args.push_back(nullptr);
    ::execv(spawn.executable.c_str(), exec_args.data());
    std::fprintf(stderr, "exec %s: %s\n", spawn.executable.c_str(), std::strerror(errno));
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(args.root, ec);
  return Run(args);
}
