// J2534 remoting end to end through the movra program on both PCs: PC A shares the simulated
// vendor's device (64-bit, and the 32-bit vendor through the 32-bit host it stages from its own
// image); PC B signs in and connects by A's share ID and password, installs its PassThru library
// from its own image and serves the diagnostic program, which finds Movra.so through B's registry
// and talks to A's device.
//
// Both PCs are the movra program with its window on the test's X server, driven through their
// page drivers: what the test asks of a program it asks in the program's page, with the calls
// the page's own bridge sends (the device list, the share start, settings, sign-in, connect).
// B's desktop runs as root, or as an ordinary user with the desktop's two network capabilities:
// then the sharer's profile needs the program's elevated registry sync, and B's authorisation
// agent is a stand-in (pkexec_standin.cpp) whose root side in the test runs exactly that sync.
//
// Nothing leaves the machine: both PCs run in a network namespace of the test's, each on its own
// machine folders (machine_ns.h) with a hosts file that maps the program's built-in control
// endpoint to loopback; forwarders on the namespace's loopback reach the test's control server
// (TLS, its CA through MOVRA_CA_FILE) and the test's admission relay, which admits the relay
// tickets of the control server's plans. The page drivers listen on the namespace's loopback; the
// test reaches them from threads that enter the namespace. Needs root (namespaces, mounts) and an
// X server (the test runs under xvfb-run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "desktop/bridge.h"
#include "desktop/page_driver.h"
#include "j2534/session/host.h"
#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/pipe_listener.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "sessionfacade/images.h"
#include "startup/registry_sync.h"
#include "tests/j2534_e2e/elevation_broker.h"
#include "tests/j2534_e2e/forwarder.h"
#include "tests/j2534_e2e/machine_ns.h"
#include "tests/j2534_e2e/netns.h"
#include "tests/j2534_e2e/page_driver_client.h"
#include "tests/j2534_e2e/road.h"
#include "tests/support/admitrelay/admitrelay.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/passthru_sim/seed.h"

namespace movra::j2534_e2e {
namespace {

namespace fs = std::filesystem;
namespace pb = ::movra::control::v1;
using namespace std::chrono_literals;

constexpr char kRelayNode[] = "relay-j2534-e2e";
constexpr char kVIN[] = "1PTSIM0000000001X";
constexpr char kSharePassword[] = "482915";
constexpr char kDiCEDevice[] = "PTSIM DiCE 0001";

std::optional<Endpoint> BuiltEndpoint() { return ParseEndpoint(J2534_E2E_CONTROL_ENDPOINT); }

core::Status MakeDir(const fs::path& dir, fs::perms perms = fs::perms(0755)) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, perms, fs::perm_options::replace, ec);
  if (ec) return core::Fail(core::Error::New("make " + dir.string() + ": " + ec.message()));
  return core::Ok();
}

// One PC's folders: its machine folders (movra/ and run/, as /var/lib/movra and /run/movra
// inside its namespaces) and its desktop user's.
struct PC {
  fs::path root;
  fs::path movra() const { return root / "movra"; }
  fs::path run() const { return root / "run"; }
  // The desktop user's folders (home, settings, runtime): below desk_root, else below root.
  fs::path desk_root;
  fs::path desk() const { return desk_root.empty() ? root : desk_root; }

  fs::path announce() const { return desk() / "home" / "page-driver"; }

  // With a user (GiveTo): the desktop user's folders are theirs, and so is the run folder (where
  // the J2534 client listens); the machine's registry and install folder stay root's.
  core::Status Make() {
    for (const fs::path& dir :
         {root, movra(), movra() / "registry", run(), run() / "registry", desk() / "home",
          desk() / "config", desk() / "data", desk() / "state"})
      if (auto made = MakeDir(dir); !made) return made;
    return MakeDir(desk() / "xdg-run", fs::perms::owner_all);
  }
  // Hands the desktop user's folders to the user, with a copy of the X server's cookie
  // (xvfb-run's own is root's alone).
  core::Status GiveTo(std::pair<uid_t, gid_t> user) const {
    if (const char* xauthority = std::getenv("XAUTHORITY"); xauthority && *xauthority) {
      std::error_code ec;
      fs::copy_file(xauthority, desk() / "home" / ".Xauthority", ec);
      if (ec)
        return core::Fail(
            core::Error::New("copy " + std::string(xauthority) + ": " + ec.message()));
    }
    for (const char* dir : {"home", "config", "data", "state", "xdg-run"})
      ChownTree(desk() / dir, user.first, user.second);
    if (::chown(run().c_str(), user.first, user.second) != 0)
      return core::Fail(core::Error::New("chown " + run().string()));
    return core::Ok();
  }
  std::vector<std::string> Env(const fs::path& ca) const {
    std::vector<std::string> env = {
        "HOME=" + (desk() / "home").string(),
        "XDG_RUNTIME_DIR=" + (desk() / "xdg-run").string(),
        "XDG_CONFIG_HOME=" + (desk() / "config").string(),
        "XDG_DATA_HOME=" + (desk() / "data").string(),
        "MOVRA_CONFIG_FILE=" + (desk() / "state" / "workspace.yaml").string(),
        "MOVRA_CA_FILE=" + ca.string(),
        "LANG=C.UTF-8",
    };
    return env;
  }
};

class ProgramRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network and mount namespaces";
    if (!Files().bridges) GTEST_SKIP() << "this build of the session package has no J2534 bridges";
    for (const char* tool : {"/usr/sbin/ip", "/usr/bin/unshare"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing (scripts/deps.sh installs it)";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run (see CMakeLists.txt)";
    auto endpoint = BuiltEndpoint();
    ASSERT_TRUE(endpoint) << "the built control endpoint is not host:port on a name or loopback: "
                          << J2534_E2E_CONTROL_ENDPOINT;
    endpoint_ = *endpoint;

    char tmpl[] = "/tmp/movra-j2534-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(MakeDir(root_));

    controlserver::Options o;
    o.tls = true;
    o.ca_dir = root_;
    // A loopback address as the endpoint: the server listens there too (its certificate then
    // carries it); a name: its certificate carries the name.
    if (endpoint_.ip) {
      o.host = endpoint_.host;
    } else {
      o.dns_names = {endpoint_.host};
    }
    auto server = controlserver::ControlServer::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);

    admitrelay::Options r;
    r.directory = [server = server_.get()](const std::string& token)
        -> std::optional<std::pair<std::vector<uint8_t>, std::string>> {
      auto admitted = server->CheckRelayTicket(token, kRelayNode);
      if (!admitted) return std::nullopt;
      return std::pair{admitted->public_key, admitted->pair};
    };
    auto relay = admitrelay::AdmitRelay::Start(r);
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
    pb::RelayNode node;
    node.set_node_id(kRelayNode);
    node.set_name("Test relay");
    node.set_endpoint(relay_->Address());
    node.set_protocol("tcp");
    server_->AddRelay(node);

    ns_ = Namespace::Make();
    ASSERT_TRUE(ns_) << "cannot make a network namespace";
    const std::string control_ip = endpoint_.ip ? endpoint_.host : "127.0.0.1";
    auto control = Forwarder::Start(ns_->name(), {control_ip, endpoint_.port},
                                    {control_ip, PortOf(server_->Address())});
    ASSERT_TRUE(control) << control.error().Text();
    control_forward_ = std::move(*control);
    const uint16_t relay_port = PortOf(relay_->Address());
    auto relay_forward =
        Forwarder::Start(ns_->name(), {"127.0.0.1", relay_port}, {"127.0.0.1", relay_port});
    ASSERT_TRUE(relay_forward) << relay_forward.error().Text();
    relay_forward_ = std::move(*relay_forward);

    hosts_ = root_ / "hosts";
    std::ofstream(hosts_) << "127.0.0.1 localhost\n"
                          << (endpoint_.ip ? "" : "127.0.0.1 " + endpoint_.host + "\n");
    a_.root = root_ / "a";
    b_.root = root_ / "b";
    ASSERT_TRUE(a_.Make());
    ASSERT_TRUE(b_.Make());
  }

  void TearDown() override {
    // The programs end first (their orderly end on SIGTERM, with status 0), then what they
    // reached.
    for (auto* child : {&diag_, &b_program_, &a_program_}) {
      if (!*child) continue;
      (*child)->Terminate();
      auto status = (*child)->WaitExit(20s);
      if (!status) {
        ADD_FAILURE() << (*child)->Name() << " did not end on SIGTERM";
      } else if (child != &diag_ && !status->Success()) {
        ADD_FAILURE() << (*child)->Name() << " ended with " << status->Text();
      }
      child->reset();
    }
    broker_.reset();
    relay_forward_.reset();
    control_forward_.reset();
    ns_.reset();
    if (relay_) relay_->Close();
    relay_.reset();
    if (server_) server_->Stop();
    server_.reset();
    if (!root_.empty()) winbackend::fixture::RemoveTree(root_);
  }

  // `program` in the namespace on pc's machine folders.
  core::Result<std::unique_ptr<Child>> OnPC(const PC& pc, const fs::path& program,
                                            std::vector<std::string> args,
                                            std::vector<std::string> env, std::string name,
                                            const Elevation& elevation = {}) {
    const platform::SpawnOptions spawn =
        ProgramOnMachine(program, pc.movra(), pc.run(), args, hosts_, elevation);
    return Child::Spawn(
        {spawn.executable, spawn.args, std::move(env), std::nullopt, std::move(name), ns_->name()});
  }

  // Every device that opened a Control stream, in order.
  std::vector<std::string> StreamDevices() const {
    std::vector<std::string> out;
    for (const auto& c : server_->Commands())
      if (!c.device_uuid.empty() && std::find(out.begin(), out.end(), c.device_uuid) == out.end())
        out.push_back(c.device_uuid);
    return out;
  }
  // Waits for the stream of a device not in `known`; its UUID.
  std::optional<std::string> NewDevice(const std::vector<std::string>& known,
                                       std::chrono::milliseconds timeout) const {
    std::optional<std::string> found;
    server_->WaitForCommand(
        [&](const controlserver::RecordedCommand& c) {
          if (c.device_uuid.empty() ||
              std::find(known.begin(), known.end(), c.device_uuid) != known.end())
            return false;
          found = c.device_uuid;
          return true;
        },
        timeout);
    return found;
  }

  // The movra program on pc with its page driver announced in the user's home; its driver. With
  // a user, the program runs as that user with the desktop's network capabilities, and its
  // authorisation agent is the stand-in that reaches broker_. With no_i386, as on a kernel
  // without 32-bit support: the program's starts of i386 programs are refused (refuse_i386.cpp).
  std::unique_ptr<PageDriverClient> StartProgram(
      const PC& pc, std::vector<std::string> env, std::string name, std::unique_ptr<Child>& child,
      std::optional<std::pair<uid_t, gid_t>> user = std::nullopt, bool no_i386 = false) {
    // Under the address sanitizer: the window's toolkit libraries (fonts, the session bus, the
    // page's script engine) keep allocations to the process's end, which are not this program's
    // leaks; every other sanitizer finding still ends it with a failure status.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    fs::path program = Files().movra;
    std::vector<std::string> args = {std::string(desktop::kPageDriverFlag) +
                                     pc.announce().string()};
    Elevation elevation;
    if (user) {
      args.insert(args.begin(), {"--reuid=" + std::to_string(user->first),
                                 "--regid=" + std::to_string(user->second), "--clear-groups",
                                 "--inh-caps=+net_admin,+net_raw",
                                 "--ambient-caps=+net_admin,+net_raw", program.string()});
      program = "/usr/bin/setpriv";
      elevation = {J2534_E2E_PKEXEC_STANDIN, root_ / "elevate.sock"};
      if (fs::exists(pc.desk() / "home" / ".Xauthority"))
        env.push_back("XAUTHORITY=" + (pc.desk() / "home" / ".Xauthority").string());
    }
    if (no_i386) {
      args.insert(args.begin(), {Starts().string(), program.string()});
      program = J2534_E2E_REFUSE_I386;
    }
    // The driver announces itself only in a file of its own making.
    std::error_code ec;
    fs::remove(pc.announce(), ec);
    auto started = OnPC(pc, program, args, std::move(env), std::move(name), elevation);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return nullptr;
    child = std::move(*started);
    auto driver = PageDriverClient::Await(pc.announce(), ns_->name(), 60s);
    EXPECT_TRUE(driver) << driver.error().Text() << "\n" << child->Transcript();
    return driver ? std::move(*driver) : nullptr;
  }

  // The root side of pc's elevated steps, for its desktop user.
  bool StartBroker(const PC& pc, std::pair<uid_t, gid_t> user) {
    // The registry sync (its one argument, the encoded profile), the 32-bit host's staging and
    // the PassThru library's installation.
    auto broker = ElevationBroker::Start(
        root_ / "elevate.sock", user.first, Files().movra,
        {{"--j2534-sync-registry", 1}, {"--j2534-stage-x86-host", 0}, {"--j2534-install", 0}},
        [this, pc](const std::vector<std::string>& args) {
          const platform::SpawnOptions spawn =
              ProgramOnMachine(Files().movra, pc.movra(), pc.run(), args);
          auto child = Child::Spawn(
              {spawn.executable, spawn.args, {}, std::nullopt, "elevated step", ns_->name()});
          if (!child) return 127;
          auto status = (*child)->WaitExit(20s);
          return status ? status->code : 127;
        });
    EXPECT_TRUE(broker) << broker.error().Text();
    if (!broker) return false;
    broker_ = std::move(*broker);
    return true;
  }

  // PC A's share: its ID as A's page shows it, the password A's user gave it.
  struct Share {
    std::string uuid;  // A's device at the control server
    std::string id, password;
  };

  // PC A sharing the simulated vendor (32-bit with x86), started in its page: the J2534 device
  // the page lists with the vendor's name, then the share start with a password.
  std::optional<Share> StartA(bool x86, bool dice, bool as_user = false, bool no_i386 = false) {
    passthru_sim::VendorEntry vendor;
    vendor.key = "PTSIM";
    vendor.function_library = (x86 ? Files().sim_i386 : Files().sim).string();
    if (x86) vendor.view = platform::RegistryView::k32;
    if (dice) {
      vendor.dice = 1;
      vendor.devices = {{"PTSIM-1", kDiCEDevice, {{"Serial", 1}}, {{"Port", "USB"}}}};
    } else {
      vendor.name = "PTSIM Bench Device";
    }
    platform::Registry registry({a_.movra() / "registry", a_.run() / "registry", ""});
    auto seeded = passthru_sim::SeedVendor(registry, vendor);
    EXPECT_TRUE(seeded) << seeded.error().Text();
    if (!seeded) return std::nullopt;
    auto env = a_.Env(server_->CAFile());
    env.push_back("PTSIM_LOG=" + (root_ / "ptsim.log").string());
    std::optional<std::pair<uid_t, gid_t>> user;
    if (as_user) {
      // A's desktop as an ordinary user, on machine folders that are root's: what it may not
      // change itself goes through its elevated steps.
      user = LookUpUser("nobody");
      EXPECT_TRUE(user) << "no user \"nobody\" on this machine";
      if (!user) return std::nullopt;
      std::ofstream(root_ / "ptsim.log").flush();
      if (::chown((root_ / "ptsim.log").c_str(), user->first, user->second) != 0)
        return std::nullopt;
      auto given = a_.GiveTo(*user);
      EXPECT_TRUE(given) << (given ? "" : given.error().Text());
      if (!given || !StartBroker(a_, *user)) return std::nullopt;
    }
    a_driver_ = StartProgram(a_, env, "PC A (movra)", a_program_, user, no_i386);
    if (!a_driver_) return std::nullopt;

    std::string device;
    auto listed = a_driver_->CallUntilDone("ListJ2534Devices", core::Json::array(), 30s);
    if (listed && listed->is_array())
      for (const auto& d : *listed)
        if (d.value("path", "") == *vendor.function_library &&
            d.value("architecture", "") == (x86 ? "x86" : "x64"))
          device = d.value("id", "");
    EXPECT_FALSE(device.empty()) << "A's page lists no J2534 device of the vendor's width: "
                                 << (listed ? core::DumpJson(*listed) : listed.error().Text());
    if (device.empty()) return std::nullopt;
    const core::Json config = {{"networkAdapterId", ""},
                               {"j2534DeviceId", device},
                               {"password", kSharePassword},
                               {"maxConnections", 4},
                               {"manualAccept", false}};
    auto started = a_driver_->CallUntilDone("StartShare", core::Json::array({config}), 40s);
    EXPECT_TRUE(started) << started.error().Text() << "\n" << a_program_->Transcript();
    if (!started) return std::nullopt;

    Share share;
    const auto until = std::chrono::steady_clock::now() + 20s;
    core::Json state;
    while (std::chrono::steady_clock::now() < until) {
      auto got = a_driver_->Call("GetAppState");
      if (got) state = *got;
      if (state.value("shareOnline", false) && !state.value("shareId", "").empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    share.id = state.value("shareId", "");
    // The password is the one A's user typed for the share; B's user has it from them.
    share.password = kSharePassword;
    EXPECT_TRUE(state.value("shareOnline", false) && !share.id.empty())
        << "A's page shows no online share: " << core::DumpJson(state);
    auto uuid = NewDevice({}, 10s);
    EXPECT_TRUE(uuid) << "PC A has no Control stream";
    if (!uuid || share.id.empty()) return std::nullopt;
    share.uuid = *uuid;
    // The page shows the share ID the server gave A's device.
    EXPECT_EQ(share.id, server_->ShareIDOf(share.uuid));
    return share;
  }

  // PC B: the movra program once its Control stream is open; as_user: as an ordinary desktop
  // user, whose registry sync's elevated step is the movra program's own, which broker_ runs as
  // root on B's machine folders.
  bool StartB(const std::string& a_uuid, bool as_user) {
    if (!as_user) {
      b_driver_ = StartProgram(b_, b_.Env(server_->CAFile()), "PC B (movra)", b_program_);
      return b_driver_ && NewDevice({a_uuid}, 60s).has_value();
    }
    b_user_ = LookUpUser("nobody");
    EXPECT_TRUE(b_user_) << "no user \"nobody\" on this machine";
    if (!b_user_) return false;
    if (auto given = b_.GiveTo(*b_user_); !given) {
      ADD_FAILURE() << given.error().Text();
      return false;
    }
    if (!StartBroker(b_, *b_user_)) return false;
    b_driver_ = StartProgram(b_, b_.Env(server_->CAFile()), "PC B (movra)", b_program_, b_user_);
    if (!b_driver_) return false;
    // B's user installs the PassThru library in B's page; the machine folders are root's, so
    // the program does it through its elevated step.
    auto installed = b_driver_->CallUntilDone("InstallJ2534", core::Json::array(), 30s);
    EXPECT_TRUE(installed && installed->is_array() && !installed->empty() &&
                (*installed)[0].value("installed", false))
        << (installed ? core::DumpJson(*installed) : installed.error().Text()) << "\n"
        << broker_->Refusals();
    if (!installed) return false;
    auto uuid = NewDevice({a_uuid}, 60s);
    EXPECT_TRUE(uuid) << "the movra program opened no Control stream";
    return uuid.has_value();
  }

  // B's user, in B's page: the relay as the transport in the settings, the sign-in, and the
  // connect by A's share ID and password. The session, once "Connected" (A accepts by itself, as
  // its share asks no confirmation).
  std::optional<pb::Session> Connect(const Share& share) {
    EXPECT_TRUE(server_->AddUser("", "b@example.com", "b-password"));
    auto settings = b_driver_->Call("GetSettings");
    EXPECT_TRUE(settings && settings->is_object()) << (settings ? "" : settings.error().Text());
    if (!settings || !settings->is_object()) return std::nullopt;
    (*settings)["transportPolicy"] = "relay_only";
    auto saved = b_driver_->Call("SaveSettings", core::Json::array({*settings}));
    EXPECT_TRUE(saved) << saved.error().Text();
    const core::Json login = {{"username", "b@example.com"},
                              {"password", "b-password"},
                              {"rememberPassword", false},
                              {"replaceExisting", false}};
    auto signed_in = b_driver_->CallUntilDone("Login", core::Json::array({login}), 30s);
    EXPECT_TRUE(signed_in) << signed_in.error().Text();
    if (!signed_in) return std::nullopt;
    auto asked = b_driver_->Call("Connect", core::Json::array({share.id, share.password}));
    EXPECT_TRUE(asked) << asked.error().Text();
    if (!asked) return std::nullopt;

    // The session as B's page lists it.
    std::string session_id;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (session_id.empty() && std::chrono::steady_clock::now() < until) {
      if (auto sessions = b_driver_->Call("GetOutgoingSessions"); sessions && sessions->is_array())
        for (const auto& s : *sessions)
          if (s.value("shareId", "") == share.id) session_id = s.value("id", "");
      if (session_id.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(session_id.empty()) << "B's page lists no session to A's share";
    if (session_id.empty()) return std::nullopt;
    auto connected = server_->WaitForSessionStatus(session_id, "Connected", 60s);
    EXPECT_TRUE(connected) << connected.error().Text() << "\n" << Results(session_id);
    if (!connected) return std::nullopt;
    EXPECT_EQ(connected->transport_policy(), "relay_only");
    return *connected;
  }

  // The diagnostic program on B's machine folders (as B's desktop user when it has one), to its
  // end; its exit code (-1: killed). `program` and the arguments before the device's are another
  // diagnostic program of the same command line (the Python caller).
  int Diagnose(std::vector<std::string> scenario, const std::string& device,
               fs::path program = Files().diag, std::vector<std::string> before = {}) {
    std::vector<std::string> args = {"--registry", (kMachineDir / "registry").string(),
                                     "--volatile", (kMachineRun / "registry").string(),
                                     "--device",   device};
    args.insert(args.begin(), before.begin(), before.end());
    args.insert(args.end(), scenario.begin(), scenario.end());
    if (b_user_) {
      // The desktop user's own program (B's socket serves that user).
      args.insert(args.begin(), {"--reuid=" + std::to_string(b_user_->first),
                                 "--regid=" + std::to_string(b_user_->second), "--clear-groups",
                                 program.string()});
      program = "/usr/bin/setpriv";
    }
    auto diag =
        OnPC(b_, program, args,
             {"MOVRA_RUN_DIR=" + kMachineRun.string(), "HOME=" + (b_.root / "home").string()},
             "diagnostic program");
    EXPECT_TRUE(diag) << diag.error().Text();
    if (!diag) return -1;
    diag_ = std::move(*diag);
    auto status = diag_->WaitExit(60s);
    return status ? status->code : -1;
  }
  core::Json Step(std::string_view step) {
    for (const auto& line : diag_->Lines())
      if (line.is_object() && line.value("step", "") == step) return line;
    return core::Json::object();
  }

  // The program starts that A's kernel refused or let through ("refused PATH", "started PATH"),
  // with no_i386.
  fs::path Starts() const { return root_ / "a-starts.txt"; }

  std::vector<core::Json> InspectLog() const {
    std::vector<core::Json> out;
    std::ifstream in(root_ / "ptsim.log");
    std::string line;
    while (std::getline(in, line))
      if (auto parsed = core::ParseJson(line)) out.push_back(std::move(*parsed));
    return out;
  }

  // A's vendor: 32-bit or 64-bit; B's desktop: an ordinary user, whose sharer's vendor then
  // carries a DiCE profile, so that there is one for B to apply (through its elevated step),
  // or root (which applies in-process).
  struct RoadCase {
    bool x86 = false;
    bool desktop_user = false;
    bool sharer_user = false;  // A's desktop as an ordinary user too
    bool no_i386 = false;      // A's kernel runs no i386 programs
  };
  void DiagnoseThroughBothPrograms(RoadCase c);

  // What the devices reported of the session, and its status at the server, for failures.
  std::string Results(const std::string& session_id) const {
    std::string out;
    for (const auto& c : server_->Commands())
      if (c.command.has_result() && c.command.result().session_id() == session_id)
        out += c.device_uuid + ": " + c.command.result().ShortDebugString() + "\n";
    if (auto now = server_->SessionOf(session_id)) out += "session: " + now->ShortDebugString();
    return out;
  }

  // The file holds exactly the image's bytes.
  static ::testing::AssertionResult SameBytes(const fs::path& file,
                                              std::span<const uint8_t> image) {
    auto bytes = core::ReadFileLimited(file, 64 << 20);
    if (!bytes) return ::testing::AssertionFailure() << bytes.error().Text();
    if (bytes->size() != image.size() ||
        !std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(bytes->data())))
      return ::testing::AssertionFailure()
             << file << " (" << bytes->size() << " bytes) is not the program's own image ("
             << image.size() << " bytes)";
    return ::testing::AssertionSuccess();
  }

  Endpoint endpoint_;
  fs::path root_, hosts_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<admitrelay::AdmitRelay> relay_;
  std::unique_ptr<Namespace> ns_;
  std::unique_ptr<Forwarder> control_forward_, relay_forward_;
  PC a_, b_;
  std::unique_ptr<Child> a_program_, b_program_, diag_;
  std::unique_ptr<PageDriverClient> a_driver_, b_driver_;
  std::optional<std::pair<uid_t, gid_t>> b_user_;
  std::unique_ptr<ElevationBroker> broker_;
};

// The real user id of a process (-1: unknown).
int64_t UidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Uid:")) return std::atoll(line.c_str() + 4);
  return -1;
}

// The whole road with A's vendor of either width.
void ProgramRoadTest::DiagnoseThroughBothPrograms(RoadCase c) {
  const bool x86 = c.x86;
  auto a = StartA(x86, c.desktop_user, c.sharer_user, c.no_i386);
  ASSERT_TRUE(a);
  ASSERT_TRUE(StartB(a->uuid, c.desktop_user));
  auto session = Connect(*a);
  ASSERT_TRUE(session);
  // The session is connected once both channels are; B serves the diagnostic software once its
  // client listens on the socket and has the sharer's profile on the program's own entry (which
  // installs the PassThru library when it is missing).
  const fs::path pipe = winbackend::PipePath({.run_root = b_.run()});
  const platform::Registry b_registry({b_.movra() / "registry", b_.run() / "registry", ""});
  const auto serving = [&] {
    return fs::exists(pipe) && b_registry
                                   .OpenKey(platform::RegistryView::k64,
                                            winbackend::kVirtualEntryKey, platform::kKeyRead)
                                   .has_value();
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!serving() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(serving()) << "B serves no J2534 device (socket " << fs::exists(pipe) << ")\n"
                         << (broker_ ? "refused elevations: " + broker_->Refusals() + "\n" : "")
                         << Results(session->session_id());

  // A DiCE program finds the device by its vendor's device name.
  const std::string device = c.desktop_user ? kDiCEDevice : "Movra";
  ASSERT_EQ(Diagnose({"road"}, device), 0) << diag_->Transcript() << b_program_->Transcript();
  EXPECT_EQ(Step("PassThruReadMsgs").value("vin", ""), kVIN) << diag_->Transcript();
  EXPECT_EQ(Step("PassThruIoctl(FIVE_BAUD_INIT)").value("key_bytes", 0u), 2u)
      << diag_->Transcript();

  if (c.sharer_user) {
    // A runs as its user: the 32-bit host, which only root may put into A's machine folders,
    // was staged by the program's elevated step, and A's program started it from there.
    EXPECT_EQ(UidOf(a_program_->Pid()), LookUpUser("nobody")->first);
    const auto runs = broker_->Runs();
    ASSERT_EQ(runs.size(), 1u) << broker_->Refusals();
    EXPECT_EQ(runs.front().word, "--j2534-stage-x86-host");
    EXPECT_EQ(runs.front().code, 0);
    struct stat st {};
    ASSERT_EQ(::lstat((a_.movra() / "J2534/MovraJ2534Host-x86").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  if (c.desktop_user) {
    // B runs as its user, so the sharer's profile reached B's entry through the program's
    // elevated registry sync.
    EXPECT_EQ(UidOf(b_program_->Pid()), b_user_->first);
    const auto runs = broker_->Runs();
    // First the page's install, then the registry sync of the sharer's profile.
    ASSERT_GE(runs.size(), 2u) << "B asked for too few elevated steps";
    EXPECT_EQ(runs[0].word, "--j2534-install");
    EXPECT_EQ(runs[0].code, 0);
    EXPECT_EQ(runs[1].word, "--j2534-sync-registry");
    EXPECT_EQ(runs[1].code, 0);
    // The program asked for nothing but its elevated steps, in their forms.
    EXPECT_EQ(broker_->Refusals(), "");
    EXPECT_NE(runs[1].argument, startup::EncodeSyncArgument(nullptr))
        << "the first registry sync restored the generic entry instead of applying the profile";
  }

  // B installed its PassThru library from the image it carries; the diagnostic program loaded
  // that file through B's registry.
  EXPECT_TRUE(SameBytes(b_.movra() / "J2534/Movra.so", sessionfacade::PassThruLibraryImage()));
  EXPECT_EQ(fs::path(Step("find").value("library", "")).filename(), "Movra.so")
      << diag_->Transcript();
#if J2534_E2E_PYTHON_CALLER
  // Diagnostic software in Python finds the same device and reads the VIN through the same
  // library, loaded by ctypes (a copy of the script that B's desktop user can read).
  const fs::path caller = b_.root / "passthru_caller.py";
  fs::copy_file(J2534_E2E_CALLER, caller, fs::copy_options::overwrite_existing);
  fs::permissions(caller, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(Diagnose({}, device, J2534_E2E_PYTHON, {caller.string()}), 0) << diag_->Transcript();
  EXPECT_EQ(Step("PassThruReadMsgs").value("vin", ""), kVIN) << diag_->Transcript();
  EXPECT_EQ(fs::path(Step("find").value("library", "")).filename(), "Movra.so")
      << diag_->Transcript();
#endif

  // The vendor saw the calls on A, in its host: the 32-bit one, staged from A's own image.
  // That host is a process of its own, not PC A's program.
  std::string loaded;
  int64_t opened_in = 0;
  for (const auto& line : InspectLog()) {
    if (line.value("op", "") == "load") loaded = line.value("arch", "");
    if (line.value("op", "") == "Open") opened_in = line.value("pid", int64_t{0});
  }
  std::string opened_name;
  for (const auto& line : InspectLog())
    if (line.value("op", "") == "Open" && opened_name.empty() && line["name"].is_string())
      opened_name = line["name"].get<std::string>();
  EXPECT_NE(opened_in, 0) << "the vendor library saw no Open";
  // The DiCE program's device name reached the vendor's open.
  if (c.desktop_user) {
    EXPECT_EQ(opened_name, kDiCEDevice);
  }
  EXPECT_NE(opened_in, a_program_->Pid());
  EXPECT_EQ(loaded, x86 ? "x86" : "x64");
  if (x86) {
    EXPECT_TRUE(SameBytes(a_.movra() / "J2534/MovraJ2534Host-x86", sessionfacade::X86HostImage()));
  }
  if (c.no_i386) {
    // The kernel refused A's staged host, and A's program then started it under the emulator
    // (from the descriptors it checked: the emulator is started by its own, the host named by
    // /proc/self/fd/3).
    std::ifstream in(Starts());
    std::vector<std::string> starts;
    for (std::string line; std::getline(in, line);) starts.push_back(line);
    const std::string host = "refused /var/lib/movra/J2534/MovraJ2534Host-x86";
    auto refused = std::find(starts.begin(), starts.end(), host);
    ASSERT_NE(refused, starts.end()) << "A's staged host was never refused";
    EXPECT_NE(
        std::find(refused, starts.end(), "started " + std::string(session::kDefaultEmulatorI386)),
        starts.end())
        << "A's program did not start the emulator after the refusal";
  }
}

TEST_F(ProgramRoadTest, SixtyFourBitVendor) { DiagnoseThroughBothPrograms({.x86 = false}); }

// B's desktop as an ordinary user: the sharer's profile goes through the program's elevated
// registry sync, granted by the stand-in for the authorisation agent.
TEST_F(ProgramRoadTest, SixtyFourBitVendorToAnOrdinaryDesktopUser) {
  DiagnoseThroughBothPrograms({.x86 = false, .desktop_user = true});
}

TEST_F(ProgramRoadTest, ThirtyTwoBitVendorThroughTheStagedHost) {
  if (Files().sim_i386.empty() || sessionfacade::X86HostImage().empty())
    GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
  // The program starts its 32-bit host itself: natively where the kernel runs i386 programs,
  // else under the emulator.
  DiagnoseThroughBothPrograms({.x86 = true});
}

// The same where the kernel runs no i386 programs (forced on one that does): A's program finds
// its staged host refused and runs it under qemu-i386, from the descriptor it checked.
TEST_F(ProgramRoadTest, ThirtyTwoBitVendorOnAKernelWithoutI386) {
  if (Files().sim_i386.empty() || sessionfacade::X86HostImage().empty())
    GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
  DiagnoseThroughBothPrograms({.x86 = true, .no_i386 = true});
}

// A's desktop as an ordinary user: the 32-bit host is staged by the program's elevated step.
TEST_F(ProgramRoadTest, ThirtyTwoBitVendorFromAnOrdinarySharer) {
  if (Files().sim_i386.empty() || sessionfacade::X86HostImage().empty())
    GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
  DiagnoseThroughBothPrograms({.x86 = true, .sharer_user = true});
}

}  // namespace
}  // namespace movra::j2534_e2e
