/*
 * Builds a network of workspace PCs in one network namespace and lets a test open sessions, watch
 * for the devices they produce and run diagnostic programs against them. Build has to bring up the
 * control server before the relay and before any PC, since both are handed that server. Sharing
 * and connecting PCs go through the same StartPC, which returns only once the node has a share ID,
 * and OpenSession joins two PCs by those IDs. Devices, SocketOf and WaitServed look into the
 * connecting PC's folders from this process, so machine paths are translated first, while Diagnose
 * hands them over untranslated.
 */
#include "road.h"

#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "j2534/winbackend/install.h"
#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/pipe_listener.h"
#include "j2534/winbackend/session_mapping.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/j2534_e2e/machine_ns.h"
#include "tests/support/passthru_sim/seed.h"
#include "workspace_eth_e2e/road.h"  // InNetns

namespace movra::wsj2534 {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using workspacenode::Text;

namespace {

constexpr char kRelayNode[] = "relay-j2534";

// A missing key and a value of another type, such as the string "true", both count as false.
bool IsTrue(const core::Json& j, const char* key) {
  const core::Json* v = core::JsonFind(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

core::Status MakeDirs(std::initializer_list<fs::path> dirs) {
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::Fail("make " + dir.string() + ": " + ec.message());
  }
  return core::Ok();
}

// The path inside a PC's machine folders as this process reaches it.
fs::path Outside(const PC& pc, const fs::path& inside) {
  // The translation is purely lexical and touches no file. With the machine folder at
  // /var/lib/movra, /var/lib/movra/a/b becomes a/b and lands in pc.movra()/a/b. A path elsewhere
  // yields a relative path starting with "..", so it is tried against the run folder next and
  // returned unchanged if that does not hold it either.
  const fs::path rel_movra = inside.lexically_relative(j2534_e2e::kMachineDir);
  if (!rel_movra.empty() && *rel_movra.begin() != "..") return pc.movra() / rel_movra;
  const fs::path rel_run = inside.lexically_relative(j2534_e2e::kMachineRun);
  if (!rel_run.empty() && *rel_run.begin() != "..") return pc.run() / rel_run;
  return inside;
}

}  // namespace

// There are three outcomes: an error, a null road with the skip reason set, or a finished road.
// When Build fails halfway, the local pointer destroys the partly built road, so the destructor
// has to cope with members that were never set.
core::Result<std::unique_ptr<Road>> Road::Make(std::string* skip_reason, RoadOptions options) {
  if (::geteuid() != 0) {
    *skip_reason = "needs root (network and mount namespaces)";
    return std::unique_ptr<Road>();
  }
  std::unique_ptr<Road> road(new Road());
  road->options_ = options;
  if (auto st = road->Build(); !st) return core::Fail(st.error());
  return road;
}

// The order matters: the nodes quit while the relay, the server and the namespace still exist, and
// the folder tree goes last because the nodes' folders lie in it. The broker is a member that
// outlives this body, so an elevated step asked for while a node quits can still be answered.
Road::~Road() {
  (void)QuitAll();
  if (relay_) relay_->Close();
  relay_.reset();
  if (server_) server_->Stop();
  server_.reset();
  ns_.reset();
  if (!root_.empty()) winbackend::fixture::RemoveTree(root_);
}

core::Status Road::Build() {
  char tmpl[] = "/tmp/movra-wsj2534-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return core::Fail("mkdtemp failed");
  root_ = tmpl;
  // An ordinary desktop user reaches its own folders below it.
  if (::chmod(root_.c_str(), 0755) != 0) return core::Fail("chmod " + root_.string());
  ns_ = j2534_e2e::Namespace::Make();
  if (!ns_) return core::Fail("cannot make a network namespace");

  core::Status started = core::Ok();
  auto joined = wse2e::InNetns(ns_->name(), [&] {
    controlserver::Options so;
    so.tls = false;
    so.host = "127.0.0.1";
    auto server = controlserver::ControlServer::Start(std::move(so));
    if (!server) {
      started = core::Fail(server.error());
      return;
    }
    server_ = std::move(*server);
  });
  // Both results need testing: started is Ok from the beginning, so after a failed join it alone
  // would let the code go on to a null server_.
  if (!joined) return joined;
  if (!started) return started;
  auto relay = wse2e::StartManagedRelay(*server_, ns_->name(), "127.0.0.1", kRelayNode);
  if (!relay) return core::Fail(relay.error());
  relay_ = std::move(*relay);
  return core::Ok();
}

// Lays out the folders, prepares the user and broker or the vendor entry if asked, then starts the
// node and waits for it to register. The PC belongs to this call until it is returned, so a
// failure on the way drops it and the caller stores nothing.
core::Result<std::unique_ptr<PC>> Road::StartPC(const std::string& name, bool sharing,
                                                bool as_user) {
  auto pc = std::make_unique<PC>();
  pc->dir = root_ / name;
  if (auto st = MakeDirs(
          {pc->movra() / "registry", pc->run() / "registry", pc->dir / "node", pc->dir / "home"});
      !st) {
    return core::Fail(st.error());
  }
  std::vector<std::string> extra = {"--machine-dir", pc->movra().string(), "--machine-run",
                                    pc->run().string()};
  if (as_user) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return core::Fail("no user \"nobody\" on this machine");
    // Set before the broker starts, because its callback reads user_ through this. Diagnose later
    // uses the same ids for the diagnostic program.
    user_ = {nobody->pw_uid, nobody->pw_gid};
    // The user's own folders and the run folder, where its sockets go; the machine folders and
    // the volatile registry in the run folder stay root's, as the installation lays them out.
    for (const fs::path& dir : {pc->dir / "node", pc->dir / "home", pc->run()})
      if (::chown(dir.c_str(), user_.first, user_.second) != 0)
        return core::Fail("chown " + dir.string());
    const fs::path socket = root_ / "elevate.sock";
    // The folder paths are captured by value, so the callback does not depend on the local pc. It
    // does depend on this road, which owns the broker.
    auto broker = j2534_e2e::ElevationBroker::Start(
        socket, user_.first, MOVRA_WORKSPACE_NODE,
        {{"--j2534-install", 0},
         {"--j2534-sync-registry", 1},
         {"--j2534-register-mapping", 3},
         {"--j2534-remove-mapping", 2}},
        [this, movra = pc->movra(), run = pc->run()](const std::vector<std::string>& args) {
          // As pkexec runs it: root, with the user who asked.
          platform::SpawnOptions spawn =
              j2534_e2e::ProgramOnMachine(MOVRA_WORKSPACE_NODE, movra, run, args);
          spawn.env = {"PKEXEC_UID=" + std::to_string(user_.first)};
          auto child = platform::Process::Spawn(spawn);
          if (!child) return 127;
          auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
          auto status = (*child)->Wait(ctx);
          cancel();
          (*child)->Close();
          // Only a program that exited by itself passes its own code on: exit code 1 stays 1. A
          // program ended by a signal, or one with no status within the 20 seconds, is reported as
          // 127, the same as one that could not be spawned.
          return status && status->signal == 0 ? status->code : 127;
        });
    if (!broker) return core::Fail(broker.error());
    broker_ = std::move(*broker);
    extra.insert(extra.end(),
                 {"--as-user", std::to_string(user_.first) + ":" + std::to_string(user_.second),
                  "--elevation", MOVRA_WSJ2534_PKEXEC_STANDIN, socket.string()});
  }
  // The vendor is seeded before the node starts, so the entry is already in the registry folders
  // when the node first looks there.
  if (sharing) {
    passthru_sim::VendorEntry vendor;
    vendor.function_library = j2534_e2e::Files().sim.string();
    vendor.name = "PTSIM Bench Device";
    platform::Registry registry({pc->movra() / "registry", pc->run() / "registry", ""});
    if (auto st = passthru_sim::SeedVendor(registry, vendor); !st) return core::Fail(st.error());
  }
  auto node = Node::Start(MOVRA_WORKSPACE_NODE, (pc->dir / "node").string(), server_->Address(),
                          ns_->name(), extra);
  if (!node) return core::Fail(node.error());
  pc->node = std::move(*node);
  // Both conditions are needed: OpenSession names the PC by its share ID, and the server can reach
  // the node only while it is connected.
  auto state = pc->node->Until(
      "GetAppState",
      [](const core::Json& s) {
        return IsTrue(s, "controlConnected") && !Text(s, "shareId").empty();
      },
      20s);
  if (!state) return core::Fail(state.error().Text() + pc->node->Dump());
  pc->share_id = Text(*state, "shareId");
  return pc;
}

// The PC joins sharing_ only once its share is online. After a failure the size is unchanged, so
// the next attempt uses the same name and folder, for instance share0 again. The vector holds
// pointers, so a reference from Sharing(i) survives later additions.
core::Result<size_t> Road::AddSharing() {
  auto pc = StartPC("share" + std::to_string(sharing_.size()), true);
  if (!pc) return core::Fail(pc.error());
  Node& node = *(*pc)->node;
  // The page lists the drivers and shares the simulated vendor's by its ID.
  auto drivers = node.Call("ListJ2534Devices", core::Json::array());
  if (!drivers) return core::Fail(drivers.error().Text() + node.Dump());
  std::string id;
  if (drivers->is_array()) {
    for (const auto& d : *drivers)
      if (Text(d, "vendor") == "PTSIM Vendor") id = Text(d, "id");
  }
  if (id.empty()) return core::Fail("the simulated vendor is not listed: " + drivers->dump());
  core::Json config{{"j2534DeviceId", id}, {"maxConnections", 4}};
  if (auto st = node.Call("StartShare", core::Json::array({config})); !st) {
    return core::Fail(st.error().Text() + node.Dump());
  }
  auto online = node.Until(
      "GetShareState", [](const core::Json& s) { return IsTrue(s, "shareOnline"); }, 20s);
  if (!online) return core::Fail(online.error().Text() + node.Dump());
  sharing_.push_back(std::move(*pc));
  return sharing_.size() - 1;
}

// A failed start leaves connecting_ null, so the next call tries again. The returned pointer stays
// owned by the road.
core::Result<PC*> Road::Connecting() {
  if (!connecting_) {
    auto pc = StartPC("connect", false, options_.connecting_user);
    if (!pc) return core::Fail(pc.error());
    connecting_ = std::move(*pc);
  }
  return connecting_.get();
}

// The timeout covers only the wait for "Connected"; starting the connecting PC on first use takes
// its own time on top. The index must come from AddSharing, since Sharing(i) throws on one out of
// range.
core::Result<std::string> Road::OpenSession(size_t i, std::chrono::milliseconds timeout) {
  auto b = Connecting();
  if (!b) return core::Fail(b.error());
  auto session = server_->OpenSession((*b)->share_id, Sharing(i).share_id, "relay_only");
  if (!session) return core::Fail(session.error());
  const std::string id = session->session_id();
  if (auto connected = server_->WaitForSessionStatus(id, "Connected", timeout); !connected) {
    auto now = server_->SessionOf(id);
    return core::Fail("session " + id + " not connected: " +
                      (now ? now->ShortDebugString() : std::string("gone")) + (*b)->node->Dump());
  }
  return id;
}

// With no connecting PC, or no PassThru key yet, the list is empty rather than an error, which
// lets WaitServed poll from the start. Entries lacking a Name or FunctionLibrary are left out.
std::vector<ListedDevice> Road::Devices() {
  std::vector<ListedDevice> out;
  if (!connecting_) return out;
  const platform::Registry registry(
      {connecting_->movra() / "registry", connecting_->run() / "registry", ""});
  auto root = registry.OpenKey(platform::RegistryView::k64, "SOFTWARE\\PassThruSupport.04.04",
                               platform::kKeyRead);
  if (!root) return out;
  auto names = root->SubkeyNames();
  if (!names) return out;
  for (const auto& key_name : *names) {
    auto key = root->OpenSubkey(key_name, platform::kKeyRead);
    if (!key) continue;
    auto name = key->GetString("Name");
    auto library = key->GetString("FunctionLibrary");
    auto info = key->Info();
    if (name && library) out.push_back({*name, *library, info && info->is_volatile});
  }
  return out;
}

// The mapping's name is what remains of the library's file name between the fixed prefix and
// suffix: with a prefix of 6 characters and a suffix of 3, a 20-character name gives the 11
// characters from position 6. Any other library leaves the mapping empty. The connecting PC must
// exist, as it is dereferenced here.
fs::path Road::SocketOf(const ListedDevice& device) {
  const std::string file = fs::path(device.library).filename().string();
  std::string mapping;
  if (file.starts_with(winbackend::kMappingLibraryPrefix) &&
      file.ends_with(winbackend::kMappingLibrarySuffix)) {
    mapping = file.substr(winbackend::kMappingLibraryPrefix.size(),
                          file.size() - winbackend::kMappingLibraryPrefix.size() -
                              winbackend::kMappingLibrarySuffix.size());
  }
  return Outside(*connecting_, winbackend::PipePath({.run_root = j2534_e2e::kMachineRun}, mapping));
}

// A registry entry alone is not enough: the socket and the library file must exist too, as the
// three may appear at different moments. The deadline is tested after a pass, so even a zero
// timeout looks once. The listing is cleared on each pass, so the error shows the final state
// only.
core::Result<ListedDevice> Road::WaitServed(const std::function<bool(const ListedDevice&)>& which,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    last.clear();
    for (const auto& d : Devices()) {
      last += "\n  " + d.name + " -> " + d.library + (d.is_volatile ? " (volatile)" : "");
      if (which(d) && fs::exists(SocketOf(d)) && fs::exists(Outside(*connecting_, d.library)))
        return d;
    }
    if (Clock::now() >= deadline) return core::Fail("no such device served; listed:" + last);
    std::this_thread::sleep_for(50ms);
  }
}

core::Result<std::unique_ptr<Child>> Road::Diagnose(const std::string& device) {
  auto b = Connecting();
  if (!b) return core::Fail(b.error());
  // These are paths as the PC sees them, because the program runs on its machine folders through
  // ProgramOnMachine; translating them with Outside would be wrong here.
  const std::vector<std::string> where = {
      "--registry", (j2534_e2e::kMachineDir / "registry").string(),
      "--volatile", (j2534_e2e::kMachineRun / "registry").string(),
      "--device",   device};
#if MOVRA_WSJ2534_PYTHON_CALLER
  // Diagnostic software in Python, loading the library through ctypes (a copy of the script
  // that the desktop user can read).
  fs::path program = MOVRA_WSJ2534_PYTHON;
  const fs::path caller = root_ / "passthru_caller.py";
  std::error_code ec;
  fs::copy_file(MOVRA_WSJ2534_CALLER, caller, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::Fail("copy " + std::string(MOVRA_WSJ2534_CALLER) + ": " + ec.message());
  fs::permissions(caller, fs::perms(0644), ec);
  std::vector<std::string> args = {caller.string()};
  args.insert(args.end(), where.begin(), where.end());
#else
  // The library carries the sanitizers, which Python cannot load: the C++ diagnostic program
  // reads the VIN on the same road.
  fs::path program = j2534_e2e::Files().diag;
  std::vector<std::string> args = where;
  args.push_back("road");
#endif
  // The diagnostic software is the desktop user's: the library talks only to a server of root
  // or of its own user.
  if (options_.connecting_user) {
    // setpriv takes the real program as its first argument after the options, so program is copied
    // into the list before it is replaced below. Clearing the groups drops the supplementary
    // groups inherited from root.
    args.insert(args.begin(),
                {"--reuid=" + std::to_string(user_.first),
                 "--regid=" + std::to_string(user_.second), "--clear-groups", program.string()});
    program = "/usr/bin/setpriv";
  }
  const platform::SpawnOptions spawn =
      j2534_e2e::ProgramOnMachine(program, (*b)->movra(), (*b)->run(), args);
  return Child::Spawn({spawn.executable,
                       spawn.args,
                       {"HOME=" + ((*b)->dir / "home").string()},
                       std::nullopt,
                       "diagnostic program for " + device});
}

// Waits first, then reads the output, taking JSON objects and skipping other lines. The first
// PassThruOpen status is kept: opens reporting 0 and then 7 leave 0. The VIN comes from the first
// successful read that carries one.
Road::Diagnosis Road::Finish(Child& diag) {
  Diagnosis out;
  auto status = diag.WaitExit(60s);
  out.ok = status && status->Success();
  out.transcript = diag.Transcript();
  for (const auto& line : diag.Lines()) {
    if (!line.is_object()) continue;
    const std::string step = line.value("step", "");
    if (step == "PassThruOpen" && out.open == -1) out.open = line.value("status", -1);
    if (step == "PassThruReadMsgs" && line.value("status", -1) == 0 && out.vin.empty())
      out.vin = line.value("vin", "");
  }
  return out;
}

// A failure does not stop the loop, so the remaining nodes are still told to quit, and only the
// first failure is returned. Resetting the nodes makes a second call, such as the destructor's,
// pass over them. The PC objects stay, so Connecting() then returns a PC without a node.
core::Status Road::QuitAll() {
  core::Status first = core::Ok();
  std::vector<std::unique_ptr<PC>*> all = {&connecting_};
  for (auto& pc : sharing_) all.push_back(&pc);
  for (auto* pc : all) {
    if (!*pc || !(*pc)->node) continue;
    auto status = (*pc)->node->Quit(30s);
    if (!status.Success() && first)
      first = core::Fail("the workspace node of " + (*pc)->dir.filename().string() + ": " +
                         status.Text());
    (*pc)->node.reset();
  }
  return first;
}

}  // namespace movra::wsj2534
