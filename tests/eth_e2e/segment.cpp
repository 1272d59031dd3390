/*
 * Builds a three-namespace network out of veth pairs and drives the processes that run in it. Make
 * checks privileges and tools, clears leftovers and calls Build, which lays the links, then writes
 * the certificates and the web file. StartServers needs a built segment, since its commands use
 * the namespaces, the addresses and the web folder. Namespaces and server process ids are recorded
 * as they come into being, so the destructor can undo even a half-built segment. Driver sits apart
 * from this: it reads one process's output line by line and remembers the lines and the last
 * status it has read.
 */
#include "segment.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "testca/testca.h"

namespace movra::ethe2e {

namespace {

using namespace std::chrono_literals;
constexpr char kPrefix[] = "mve";

// Signal 0 only probes: EPERM still means the process exists, under another user. The pid > 0
// guard matters because kill treats 0 and negative values as process groups.
bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Namespaces "mve<pid>-<role>" of runs whose process is gone (a crash skips destructors).
void RemoveStale() {
  auto list = Shell("ip netns list");
  if (!list) return;
  size_t at = 0;
  while (at < list->size()) {
    size_t end = list->find('\n', at);
    if (end == std::string::npos) end = list->size();
    std::string name = list->substr(at, end - at);
    at = end + 1;
    // The listing may add an id after the name: "mve1234-lan (id: 0)" becomes "mve1234-lan", and
    // the digits between the three-letter prefix and the dash give 1234. Without a space, find
    // returns npos and the whole name stays.
    name = name.substr(0, name.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    const size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    const int pid = std::atoi(name.substr(3, dash - 3).c_str());
    // atoi gives 0 when no number follows the prefix; such a namespace is left alone, as is one
    // whose test process still runs.
    if (pid != 0 && !Alive(pid)) (void)Shell("ip netns del " + name);
  }
}

core::Status WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only at the flush is
  // reported too.
  out.close();
  if (!out) return core::Fail("cannot write " + path.string());
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return core::Ok();
}

}  // namespace

core::Result<std::unique_ptr<Segment>> Segment::Make(std::string* skip_reason) {
  if (::geteuid() != 0) {
    *skip_reason = "needs root to make network namespaces";
    return std::unique_ptr<Segment>();
  }
  for (const char* tool : {"ip", "ss", "ping", "iperf3", "curl", "python3"}) {
    if (!Shell(fmt::format("command -v {}", tool))) {
      *skip_reason = fmt::format("{} is not installed", tool);
      return std::unique_ptr<Segment>();
    }
  }
  RemoveStale();
  std::unique_ptr<Segment> segment(new Segment());
  segment->prefix_ = fmt::format("{}{}", kPrefix, ::getpid());
  // The first namespace doubles as a probe: failing here skips the tests, while a failure later in
  // Build is an error.
  if (!Shell("ip netns add " + segment->Ns(Role::kLan))) {
    *skip_reason = "cannot make network namespaces here";
    return std::unique_ptr<Segment>();
  }
  // Recorded before Build runs, so that if Build fails the destructor still removes this
  // namespace.
  segment->made_.push_back(segment->Ns(Role::kLan));
  if (auto st = segment->Build(); !st) return core::Fail(st.error());
  return segment;
}

Segment::~Segment() {
  for (int pid : pids_) ::kill(pid, SIGTERM);
  // Up to 20 rounds of 50 ms give the servers about one second to end after SIGTERM; those still
  // alive then get SIGKILL.
  for (int i = 0; i < 20 && !pids_.empty(); ++i) {
    std::erase_if(pids_, [](int pid) { return !Alive(pid); });
    if (!pids_.empty()) std::this_thread::sleep_for(50ms);
  }
  for (int pid : pids_) ::kill(pid, SIGKILL);
  for (const auto& ns : made_) (void)Shell("ip netns del " + ns);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Segment::Ns(Role role) const {
  switch (role) {
    case Role::kLan:
      return prefix_ + "-lan";
    case Role::kShare:
      return prefix_ + "-share";
    case Role::kConn:
      return prefix_ + "-conn";
  }
  return prefix_;
}

// The command is placed between single quotes, so it must not contain one itself.
core::Result<std::string> Segment::In(Role role, const std::string& command) const {
  return Shell(fmt::format("ip netns exec {} sh -c '{}'", Ns(role), command));
}

// Takes a single simple command without single quotes: the redirections and the "&" bind to its
// end, so in "a; b" the first part would run in the foreground. With the server's own output
// discarded, the echoed process id is all that comes back. Success means only that the shell
// started it, not that it is serving.
core::Status Segment::Background(Role role, const std::string& command) {
  auto out = Shell(fmt::format("ip netns exec {} sh -c '{} >/dev/null 2>&1 </dev/null & echo $!'",
                               Ns(role), command));
  if (!out) return core::Fail(out.error());
  const int pid = std::atoi(out->c_str());
  if (pid <= 0) return core::Fail("no process id from: " + command);
  pids_.push_back(pid);
  return core::Ok();
}

std::string Segment::WebContent() const { return "movra end to end " + prefix_ + "\n"; }

core::Status Segment::Build() {
  for (Role role : {Role::kShare, Role::kConn}) {
    if (auto made = Shell("ip netns add " + Ns(role)); !made) return core::Fail(made.error());
    made_.push_back(Ns(role));
  }
  const std::string lan = Ns(Role::kLan), share = Ns(Role::kShare), conn = Ns(Role::kConn);
  // Both ends of the second pair can be called wan0 because each lives in a different namespace.
  // The links must exist before the addresses are added.
  const std::string steps[] = {
      fmt::format("ip -n {} link add {} type veth peer name {} netns {}", lan, kLanLink, kShareLink,
                  share),
      fmt::format("ip -n {} link add {} type veth peer name {} netns {}", share, kConnWanLink,
                  kConnWanLink, conn),
      fmt::format("ip -n {} addr add {}/16 dev {}", lan, kLanIP, kLanLink),
      fmt::format("ip -n {} addr add {}/16 dev {}", share, kShareIP, kShareLink),
      fmt::format("ip -n {} addr add {}/24 dev {}", share, kShareWanIP, kConnWanLink),
      fmt::format("ip -n {} addr add {}/24 dev {}", conn, kConnWanIP, kConnWanLink),
  };
  // Runs before the links are made: "default" is what interfaces created later inherit, while
  // "all" covers those already there, such as lo.
  for (const auto& ns : {lan, share, conn}) {
    // No IPv6 chatter (router solicitations, MLD) on the test links.
    for (const char* knob : {"all", "default"}) {
      if (auto st = Shell(
              fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.{}.disable_ipv6=1", ns, knob));
          !st)
        return core::Fail(st.error());
    }
    if (auto st = Shell(fmt::format("ip -n {} link set lo up", ns)); !st)
      return core::Fail(st.error());
  }
  for (const auto& step : steps)
    if (auto st = Shell(step); !st) return core::Fail(st.error());
  for (const auto& [ns, link] : {std::pair{lan, kLanLink}, std::pair{share, kShareLink},
                                 std::pair{share, kConnWanLink}, std::pair{conn, kConnWanLink}})
    if (auto st = Shell(fmt::format("ip -n {} link set {} up", ns, link)); !st)
      return core::Fail(st.error());

  dir_ = std::filesystem::temp_directory_path() / (prefix_ + "-e2e");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_ / "web", ec);
  std::filesystem::create_directories(dir_ / "run", ec);
  if (ec) return core::Fail("cannot make " + dir_.string());
  // Closes the folder to other users before the relay's private key is written into it.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  auto ca = testca::CA::Create();
  if (!ca) return core::Fail(ca.error());
  testca::LeafOptions leaf;
  leaf.common_name = "relay";
  // The certificate must carry this address, because the connecting driver is given the relay as
  // an IP address, not a host name.
  leaf.ip_addresses = {kShareWanIP};
  auto issued = ca->Issue(leaf);
  if (!issued) return core::Fail(issued.error());
  for (const auto& [path, text] :
       {std::pair{CAFile(), ca->CertPEM()}, std::pair{CertFile(), issued->chain_pem},
        std::pair{KeyFile(), issued->key_pem},
        std::pair{(dir_ / "web" / WebFile()).string(), WebContent()}})
    if (auto st = WriteText(path, text); !st) return st;
  return core::Ok();
}

// Polls up to 100 times with 50 ms pauses, so about five seconds plus the time ss takes.
core::Status Segment::WaitListening(Role role, int port) {
  for (int i = 0; i < 100; ++i) {
    // With -H there is no header line, so the output is empty until a listener exists; finding the
    // port number in it is the sign of success.
    auto out = In(role, fmt::format("ss -Htln sport = :{}", port));
    if (out && out->find(std::to_string(port)) != std::string::npos) return core::Ok();
    std::this_thread::sleep_for(50ms);
  }
  return core::Fail(fmt::format("nothing listens on port {} in {}", port, Ns(role)));
}

core::Status Segment::StartServers() {
  const std::string web = (dir_ / "web").string();
  const std::string steps[][2] = {
      {"lan",
       fmt::format("python3 -m http.server --bind {} --directory {} {}", kLanIP, web, kWebPort)},
      {"lan", fmt::format("iperf3 -s -B {} -p {}", kLanIP, kIperfPort)},
      {"share", fmt::format("python3 -m http.server --bind {} --directory {} {}", kShareIP, web,
                            kSharePort)},
  };
  for (const auto& [where, command] : steps)
    if (auto st = Background(std::string(where) == "lan" ? Role::kLan : Role::kShare, command); !st)
      return st;
  // Background does not notice a server that exits at once, for instance because its port is
  // taken; that shows up here as a timeout. Starting all the servers first lets them come up in
  // parallel.
  for (auto [role, port] : {std::pair{Role::kLan, kWebPort}, std::pair{Role::kLan, kIperfPort},
                            std::pair{Role::kShare, kSharePort}})
    if (auto st = WaitListening(role, port); !st) return st;
  return core::Ok();
}

// no_new_privs must be false when the driver has to launch a program that gains file capabilities,
// as the unprivileged runs do; the kernel withholds them otherwise.
core::Result<std::unique_ptr<Driver>> Driver::Start(const std::string& executable,
                                                    std::vector<std::string> args,
                                                    bool no_new_privs) {
  auto helper = Helper::Start(executable, std::move(args), no_new_privs);
  if (!helper) return core::Fail(helper.error());
  auto driver = std::make_unique<Driver>();
  driver->helper_ = std::move(*helper);
  return driver;
}

core::Result<core::Json> Driver::WaitFor(const std::function<bool(const core::Json&)>& pred,
                                         std::chrono::milliseconds timeout) {
  // Fixed once, so skipped lines do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto line = helper_->ReadLine(deadline);
    if (!line) return core::Fail(line.error());
    // Each line is consumed for good: a later wait cannot match a status that an earlier one
    // passed over. Lines that are not JSON objects are kept here but never reach pred.
    seen_.push_back(*line);
    auto parsed = core::ParseJson(*line);
    if (!parsed || !parsed->is_object()) continue;
    // Updated before pred is asked, so the matching line counts as well; events without a status
    // leave the previous one standing. Output not yet read is not reflected.
    if (std::string status = Field(*parsed, "status"); !status.empty()) last_status_ = status;
    if (pred(*parsed)) return *parsed;
  }
}

core::Result<core::Json> Driver::WaitStatus(std::string_view status,
                                            std::chrono::milliseconds timeout) {
  return WaitFor([&](const core::Json& j) { return Field(j, "status") == status; }, timeout);
}

// The write may fail because the driver has already ended; that is ignored, since the exit status
// tells how it ended, such as SIGKILL after "die".
platform::ExitStatus Driver::Quit(std::chrono::milliseconds timeout) {
  (void)helper_->WriteLine("quit");
  return helper_->Finish(std::chrono::steady_clock::now() + timeout);
}

// Strings come back without quotes and other values as JSON text, so the number 42 gives "42". A
// missing key and an empty string look the same to the caller.
std::string Field(const core::Json& line, const char* key) {
  const core::Json* value = core::JsonFind(line, key);
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

}  // namespace movra::ethe2e
