// J2534 remoting end to end through the movra program on both PCs: PC A shares the simulated
// vendor's device (64-bit, and the 32-bit vendor through the 32-bit host it stages from its own
// image); PC B, the movra program itself with its window on the test's X server, gets a session
// from the test control server, installs its PassThru library from its own image and serves the
// diagnostic program, which finds Movra.so through B's registry and talks to A's device.
//
// Nothing leaves the machine: both PCs run in a network namespace of the test's, each on its own
// machine folders (machine_ns.h) with a hosts file that maps the program's built-in control
// endpoint to loopback; forwarders on the namespace's loopback reach the test's control server
// (TLS, its CA through MOVRA_CA_FILE) and the test's admission relay, which admits the relay
// tickets of the control server's plans.
//
// PC A is the program's start-up with the page calls of a user's share start (share_pc.cpp); its
// J2534 host is the movra program. Needs root (namespaces, mounts) and an X server (the test runs
// under xvfb-run).
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controlauth/token.h"
#include "controlpb/control.grpc.pb.h"
#include "core/files.h"
#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/pipe_listener.h"
#include "platform/registry.h"
#include "sessionfacade/images.h"
#include "tests/j2534_e2e/forwarder.h"
#include "tests/j2534_e2e/machine_ns.h"
#include "tests/j2534_e2e/netns.h"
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

// The control endpoint this build's program dials: host and port.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool ip = false;  // the host is an IPv4 address (then it must be a loopback one)
};
std::optional<Endpoint> BuiltEndpoint() {
  const std::string text = J2534_E2E_CONTROL_ENDPOINT;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e;
  e.host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535 || e.host.empty()) return std::nullopt;
  e.port = static_cast<uint16_t>(port);
  in_addr a{};
  e.ip = ::inet_pton(AF_INET, e.host.c_str(), &a) == 1;
  if (e.ip && (ntohl(a.s_addr) >> 24) != 127) return std::nullopt;
  return e;
}

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1));
}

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

  core::Status Make() {
    for (const fs::path& dir : {root, movra(), movra() / "registry", run(), run() / "registry",
                                root / "home", root / "config", root / "data"})
      if (auto made = MakeDir(dir); !made) return made;
    return MakeDir(root / "xdg-run", fs::perms::owner_all);
  }
  std::vector<std::string> Env(const fs::path& ca) const {
    std::vector<std::string> env = {
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + (root / "xdg-run").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "MOVRA_CONFIG_FILE=" + (root / "state" / "workspace.yaml").string(),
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
                                            std::vector<std::string> env, std::string name) {
    const platform::SpawnOptions spawn =
        ProgramOnMachine(program, pc.movra(), pc.run(), args, hosts_);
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

  // PC A sharing the simulated vendor (32-bit with x86); its device UUID.
  std::optional<std::string> StartA(bool x86) {
    passthru_sim::VendorEntry vendor;
    vendor.key = "PTSIM";
    vendor.name = "PTSIM Bench Device";
    vendor.function_library = (x86 ? Files().sim_i386 : Files().sim).string();
    if (x86) vendor.view = platform::RegistryView::k32;
    platform::Registry registry({a_.movra() / "registry", a_.run() / "registry", ""});
    auto seeded = passthru_sim::SeedVendor(registry, vendor);
    EXPECT_TRUE(seeded) << seeded.error().Text();
    if (!seeded) return std::nullopt;
    auto env = a_.Env(server_->CAFile());
    env.push_back("PTSIM_LOG=" + (root_ / "ptsim.log").string());
    env.push_back("PTSIM_DEVICE_MATCH=PTSIM");
    env.push_back("J2534_HOST_PROGRAM=" + Files().movra.string());
    auto a = OnPC(a_, J2534_E2E_SHARE_PC, {}, env, "PC A");
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return std::nullopt;
    a_program_ = std::move(*a);
    auto share = a_program_->WaitFor("event", "share", 60s);
    EXPECT_TRUE(share && share->value("error", "?").empty())
        << (share ? core::DumpJson(*share) : "no share line") << "\n"
        << a_program_->Transcript();
    if (!share || !share->value("error", "?").empty()) return std::nullopt;
    auto uuid = NewDevice({}, 10s);
    EXPECT_TRUE(uuid) << "PC A has no Control stream";
    return uuid;
  }

  // PC B: the movra program itself; its device UUID once its Control stream is open.
  std::optional<std::string> StartB(const std::string& a_uuid) {
    auto env = b_.Env(server_->CAFile());
    // Under the address sanitizer: the window's toolkit libraries (fonts, the session bus, the
    // page's script engine) keep allocations to the process's end, which are not this program's
    // leaks; every other sanitizer finding still ends it with a failure status.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto b = OnPC(b_, Files().movra, {}, env, "PC B (movra)");
    EXPECT_TRUE(b) << b.error().Text();
    if (!b) return std::nullopt;
    b_program_ = std::move(*b);
    auto uuid = NewDevice({a_uuid}, 60s);
    EXPECT_TRUE(uuid) << "the movra program opened no Control stream";
    return uuid;
  }

  // B's user asks for A's share, as the page's connect does: B's sign-in and ConnectRequest,
  // made with a device token of B's that the server signs. The session, once "Connected".
  std::optional<pb::Session> Connect(const std::string& a_uuid, const std::string& b_uuid) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = server_->CAPem();
    auto channel = grpc::CreateChannel(server_->Address(), grpc::SslCredentials(ssl));
    auto management = pb::Management::NewStub(channel);
    controlauth::Claims claims;
    claims.DeviceUUID = b_uuid;
    claims.Purpose = "device";
    claims.ExpiresAt = std::chrono::system_clock::now() + 1h;
    const std::string device_token = server_->MintToken(claims);
    auto call = [&](const std::string& bearer, auto body) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      ctx.AddMetadata("device-token", device_token);
      if (!bearer.empty()) ctx.AddMetadata("authorization", "Bearer " + bearer);
      return body(&ctx);
    };
    EXPECT_TRUE(server_->AddUser("", "b@example.com", "b-password"));
    pb::LoginRequest login;
    login.set_username("b@example.com");
    login.set_password("b-password");
    pb::LoginSession signed_in;
    auto st = call(
        "", [&](grpc::ClientContext* ctx) { return management->Login(ctx, login, &signed_in); });
    EXPECT_TRUE(st.ok()) << "Login: " << st.error_message();
    if (!st.ok()) return std::nullopt;
    pb::ConnectRequest request;
    request.set_share_id(server_->ShareIDOf(a_uuid));
    request.set_transport_policy("relay_only");
    pb::Session session;
    st = call(signed_in.access_token(), [&](grpc::ClientContext* ctx) {
      return management->ConnectRequest(ctx, request, &session);
    });
    EXPECT_TRUE(st.ok()) << "ConnectRequest: " << st.error_message();
    if (!st.ok()) return std::nullopt;
    auto connected = server_->WaitForSessionStatus(session.session_id(), "Connected", 60s);
    EXPECT_TRUE(connected) << connected.error().Text() << "\n"
                           << a_program_->Transcript() << b_program_->Transcript();
    if (!connected) return std::nullopt;
    return *connected;
  }

  // The diagnostic program on B's machine folders, to its end; its exit code (-1: killed).
  int Diagnose(std::vector<std::string> scenario) {
    std::vector<std::string> args = {"--registry", (kMachineDir / "registry").string(),
                                     "--volatile", (kMachineRun / "registry").string(),
                                     "--device",   "Movra"};
    args.insert(args.end(), scenario.begin(), scenario.end());
    auto diag =
        OnPC(b_, Files().diag, args,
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

  std::vector<core::Json> InspectLog() const {
    std::vector<core::Json> out;
    std::ifstream in(root_ / "ptsim.log");
    std::string line;
    while (std::getline(in, line))
      if (auto parsed = core::ParseJson(line)) out.push_back(std::move(*parsed));
    return out;
  }

  void DiagnoseThroughBothPrograms(bool x86);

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
};

// Whether this kernel runs i386 programs itself (the program starts its 32-bit host directly).
bool RunsI386() {
  const fs::path probe = passthru_sim::Files().harness_i386;
  if (probe.empty()) return false;
  auto child = Child::Spawn({probe, {"--probe"}, {}, std::nullopt, "probe"});
  if (!child) return false;
  auto status = (*child)->WaitExit(20s);
  return status && status->Success();
}

// The whole road with A's vendor of either width.
void ProgramRoadTest::DiagnoseThroughBothPrograms(bool x86) {
  auto a = StartA(x86);
  ASSERT_TRUE(a);
  auto b = StartB(*a);
  ASSERT_TRUE(b);
  auto session = Connect(*a, *b);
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
                         << Results(session->session_id());

  ASSERT_EQ(Diagnose({"road"}), 0) << diag_->Transcript() << b_program_->Transcript();
  EXPECT_EQ(Step("PassThruReadMsgs").value("vin", ""), kVIN) << diag_->Transcript();
  EXPECT_EQ(Step("PassThruIoctl(FIVE_BAUD_INIT)").value("key_bytes", 0u), 2u)
      << diag_->Transcript();

  // B installed its PassThru library from the image it carries; the diagnostic program loaded
  // that file through B's registry.
  EXPECT_TRUE(SameBytes(b_.movra() / "J2534/Movra.so", sessionfacade::PassThruLibraryImage()));
  EXPECT_EQ(fs::path(Step("find").value("library", "")).filename(), "Movra.so")
      << diag_->Transcript();

  // The vendor saw the calls on A, in its host: the 32-bit one, staged from A's own image.
  // That host is a process of its own, not PC A's program.
  std::string loaded;
  int64_t opened_in = 0;
  for (const auto& line : InspectLog()) {
    if (line.value("op", "") == "load") loaded = line.value("arch", "");
    if (line.value("op", "") == "Open") opened_in = line.value("pid", int64_t{0});
  }
  EXPECT_NE(opened_in, 0) << "the vendor library saw no Open";
  EXPECT_NE(opened_in, a_program_->Pid());
  EXPECT_EQ(loaded, x86 ? "x86" : "x64");
  if (x86) {
    EXPECT_TRUE(SameBytes(a_.movra() / "J2534/MovraJ2534Host-x86", sessionfacade::X86HostImage()));
  }
}

TEST_F(ProgramRoadTest, SixtyFourBitVendor) { DiagnoseThroughBothPrograms(false); }

TEST_F(ProgramRoadTest, ThirtyTwoBitVendorThroughTheStagedHost) {
  if (Files().sim_i386.empty() || sessionfacade::X86HostImage().empty())
    GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
  // The program starts its 32-bit host itself, without an emulator.
  if (!RunsI386()) GTEST_SKIP() << "this kernel runs no i386 programs";
  DiagnoseThroughBothPrograms(true);
}

}  // namespace
}  // namespace movra::j2534_e2e
