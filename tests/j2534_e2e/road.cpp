/*
 * Builds a whole remote PassThru setup under one fresh temporary directory and drives it through
 * child processes: a relay, sharing drivers, connecting drivers and diagnostic programs. A Child
 * turns its process's standard output into a list of JSON lines on a reader thread, and waits are
 * predicates over that list, woken through one condition variable. Driver sends text commands on
 * top of that and picks state snapshots out of the lines. Road needs Prepare first, then
 * StartSharing, then AddConnecting, because later steps use the relay address and a session ID
 * from earlier ones. Sides are addressed by the index at which they were added.
 */
#include "tests/j2534_e2e/road.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/context.h"
#include "core/files.h"
#include "j2534/winbackend/install.h"
#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/session_mapping.h"
#include "platform/registry.h"
#include "tests/j2534_e2e/machine_ns.h"
#include "tests/support/passthru_sim/seed.h"

namespace movra::j2534_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The limit applies to each wait separately, not to a whole start: StartSharing waits up to this
// long for "ready", again for the driver list and again for the share.
constexpr milliseconds kStartTimeout = 20s;
// The share ID of the mappings' registry entries.
constexpr std::string_view kMappingShareID = "123456789";

core::Error Failure(const std::string& what) { return core::Error::New(what); }

// The explicit chmod makes the mode exact whatever the umask is, and also applies to a directory
// that exists already. Parents created on the way do not get this mode.
core::Status MakeDir(const fs::path& dir, mode_t mode = 0755) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), mode) != 0)
    return core::Fail(Failure("make " + dir.string() + ": " + ec.message()));
  return core::Ok();
}

}  // namespace

// lchown changes a symbolic link itself and not its target, and the iterator does not descend into
// linked directories, so nothing outside the tree changes hands. Single failures are ignored; an
// iteration error ends the walk early.
void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), uid, gid);
}

namespace {

// Mode 0755 lets a child that runs as another user execute the copy, whatever mode the source has.
core::Status CopyProgram(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(to.c_str(), 0755) != 0)
    return core::Fail(Failure("copy " + from.string() + ": " + ec.message()));
  return core::Ok();
}

// The object test comes first because a line that was not JSON is stored as a plain string, which
// has no members to look up.
bool IsEvent(const core::Json& line, std::string_view event) {
  return line.is_object() && line.value("event", "") == event;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The initializers are positional and must follow the field order of Programs.
const Programs& Files() {
  static const Programs kFiles{
      J2534_E2E_DRIVER,          J2534_E2E_DIAG,
      J2534_E2E_RELAYD,          J2534_E2E_MOVRA,
      passthru_sim::Files().x64, passthru_sim::Files().i386,
      J2534_E2E_BRIDGES != 0,
  };
  return kFiles;
}

// An unknown name is not an error to getpwnam_r: it returns 0 and leaves the result pointer null,
// so both are tested. An entry too large for the buffer also gives nullopt.
std::optional<std::pair<uid_t, gid_t>> LookUpUser(const char* name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return std::pair{pw.pw_uid, pw.pw_gid};
}

// ---- Child --------------------------------------------------------------------------------------

core::Result<std::unique_ptr<Child>> Child::Spawn(Start start) {
  platform::SpawnOptions spawn;
  spawn.executable = start.executable;
  spawn.args = start.args;
  // Each wrapper execs the next program in the same process, so the pid and the process group
  // stay the child's.
  if (start.user) {
    // Putting the old executable at the end of the inserted words makes it the command setpriv
    // runs. User 1000:1000 gives "setpriv --reuid=1000 --regid=1000 --clear-groups PROGRAM ARGS".
    spawn.args.insert(spawn.args.begin(), {"--reuid=" + std::to_string(start.user->first),
                                           "--regid=" + std::to_string(start.user->second),
                                           "--clear-groups", spawn.executable.string()});
    spawn.executable = "/usr/bin/setpriv";
  }
  // Wrapped last, so it runs first: entering a network namespace needs rights that setpriv gives
  // up. With both set, the command is "ip netns exec NETNS setpriv ... PROGRAM ARGS".
  if (!start.netns.empty()) {
    spawn.args.insert(spawn.args.begin(),
                      {"netns", "exec", start.netns, spawn.executable.string()});
    spawn.executable = "/usr/sbin/ip";
  }
  spawn.env = start.env;
  spawn.watch_parent = start.watch_parent;
  spawn.no_new_privs = start.no_new_privs;
  spawn.stdin_mode = platform::Stdio::kPipe;
  spawn.stdout_mode = platform::Stdio::kPipe;
  // Error output goes straight to the test's own stderr and so does not show up in Lines or
  // Transcript.
  spawn.stderr_mode = platform::Stdio::kInherit;
  auto process = platform::Process::Spawn(spawn);
  if (!process) return core::Fail(process.error());
  platform::UniqueFd in = (*process)->TakeStdin();
  platform::UniqueFd out = (*process)->TakeStdout();
  std::string name = start.name.empty() ? start.executable.filename().string() : start.name;
  return std::unique_ptr<Child>(
      new Child(std::move(*process), std::move(in), std::move(out), std::move(name)));
}

Child::Child(std::unique_ptr<platform::Process> process, platform::UniqueFd in,
             platform::UniqueFd out, std::string name)
    : process_(std::move(process)),
      in_(std::move(in)),
      out_(std::move(out)),
      name_(std::move(name)) {
  // Started in the body, when all members exist, since ReadLoop uses the mutex, the list and the
  // condition variable at once. The thread gets only the descriptor number; out_ keeps it open and
  // must outlive the thread.
  reader_ = std::thread([this, fd = out_.Get()] { ReadLoop(fd); });
}

// The process is closed before the join because ReadLoop returns only at the end of the pipe or on
// a read error; joining first could wait on a child that is still running.
Child::~Child() {
  process_->Close();
  if (reader_.joinable()) reader_.join();
}

// Reads arrive in arbitrary pieces, so the unfinished tail stays in pending. For example, the
// reads `{"a":1}\nfo` and `o\n` give two entries, the object and the string "foo".
void Child::ReadLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string text = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // Parsing happens before the lock is taken, so waiters are not held up by it. Text that is
      // not JSON is kept as a JSON string instead of being dropped; StartRelay depends on this for
      // the relay's address line.
      auto parsed = core::ParseJson(text);
      std::lock_guard lock(mu_);
      lines_.push_back(parsed ? std::move(*parsed) : core::Json(text));
      cv_.notify_all();
    }
  }
  // A last line without a newline is kept as plain text and never parsed. ended_ changes under
  // mu_, so a waiter cannot check it, miss the notification and then sleep through the end.
  std::lock_guard lock(mu_);
  if (!pending.empty()) lines_.push_back(core::Json(pending));
  ended_ = true;
  cv_.notify_all();
}

// The lock is held for the whole line so that lines from two threads cannot mix, and it is
// separate from mu_, so a write blocked on a full pipe does not stop ReadLoop. Returns false after
// CloseInput or when the write fails; part of the line may have gone out by then.
bool Child::Send(std::string_view line) {
  std::lock_guard lock(in_mu_);
  if (!in_) return false;
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Gives the child the end of its input, which is what makes a driver end. Taking in_mu_ keeps the
// descriptor from being closed in the middle of a Send.
void Child::CloseInput() {
  std::lock_guard lock(in_mu_);
  in_ = platform::UniqueFd();
}

// pred sees the full list from its first line at each wakeup, so it must give the same answer when
// run again. It runs with mu_ held and must not call Lines or anything built on it.
bool Child::Wait(const std::function<bool(const std::vector<core::Json>&)>& pred,
                 milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The end of the output also ends the wait, since no further line can come. pred is therefore
  // asked once more, to tell a match in the last lines from a child that ended without one.
  return cv_.wait_for(lock, timeout, [&] { return pred(lines_) || ended_; }) && pred(lines_);
}

// Returns the first match at index `from` or later, so lines already received count. A caller that
// wants only the answer to a new command must pass the line count from before it was sent. Only
// string values match.
std::optional<core::Json> Child::WaitFor(std::string_view key, std::string_view value,
                                         milliseconds timeout, size_t from) {
  std::optional<core::Json> found;
  Wait(
      [&](const std::vector<core::Json>& lines) {
        for (size_t i = from; i < lines.size(); ++i) {
          if (lines[i].is_object() && lines[i].contains(key) && lines[i][key].is_string() &&
              lines[i][key].get<std::string>() == value) {
            found = lines[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Returns a copy, because the reader thread may add to the list as soon as the lock is released.
std::vector<core::Json> Child::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Child::Transcript() {
  std::string text = name_ + ":\n";
  for (const auto& line : Lines())
    text += "  " + (line.is_string() ? line.get<std::string>() : core::DumpJson(line)) + "\n";
  return text;
}

std::optional<platform::ExitStatus> Child::WaitExit(milliseconds timeout) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  auto status = process_->Wait(ctx);
  cancel();
  // A timeout and a failed wait are treated alike: the child is killed and no status is given, so
  // a hanging program does not outlive the test step.
  if (!status) {
    Kill();
    return std::nullopt;
  }
  // Everything it wrote is read before its exit is reported (a descendant that kept the pipe
  // open holds this up for a bounded time only).
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 2s, [&] { return ended_; });
  return *status;
}

void Child::Kill() { (void)process_->Kill(); }

void Child::Terminate() { (void)process_->Signal(SIGTERM); }

// ---- Driver -------------------------------------------------------------------------------------

std::vector<core::Json> Driver::Snapshots() {
  // The answer to a start command can carry a snapshot too, so both kinds of event are gathered.
  std::vector<core::Json> out;
  for (const auto& line : child_->Lines())
    if ((IsEvent(line, "snapshot") || IsEvent(line, "start")) && line.contains("snapshot"))
      out.push_back(line["snapshot"]);
  // Ordered by revision and not by arrival: revisions printed as 3, 5, 4 come out as 3, 4, 5.
  // Equal revisions keep their printed order, and a missing revision counts as 0.
  std::stable_sort(out.begin(), out.end(), [](const core::Json& a, const core::Json& b) {
    return a.value("revision", 0ull) < b.value("revision", 0ull);
  });
  return out;
}

// Gives a null value before the first snapshot, so callers must know that one has arrived before
// they look up members in it.
core::Json Driver::Latest() {
  auto all = Snapshots();
  return all.empty() ? core::Json() : all.back();
}

// Tests only the newest snapshot at each wakeup, so a state that has already been replaced does
// not match: after "waiting" and then "busy", a wait for "waiting" keeps waiting.
bool Driver::WaitSnapshot(const std::function<bool(const core::Json&)>& pred,
                          milliseconds timeout) {
  return child_->Wait(
      [&](const std::vector<core::Json>& lines) {
        // The search is done here on the locked list, since Snapshots would take the same lock
        // again. The >= below lets the later of two equal revisions win, which agrees with Latest.
        const core::Json* newest = nullptr;
        for (const auto& line : lines) {
          if (!(IsEvent(line, "snapshot") || IsEvent(line, "start")) || !line.contains("snapshot"))
            continue;
          const core::Json& s = line["snapshot"];
          if (newest == nullptr || s.value("revision", 0ull) >= newest->value("revision", 0ull))
            newest = &s;
        }
        return newest != nullptr && pred(*newest);
      },
      timeout);
}

bool Driver::WaitStatus(std::string_view status, milliseconds timeout) {
  return WaitSnapshot([&](const core::Json& s) { return s.value("status", "") == status; },
                      timeout);
}

// Three outcomes: nullopt when the command could not be sent or got no answer within 10 seconds,
// an empty string when the start was accepted, otherwise the driver's error text.
std::optional<std::string> Driver::Start(std::string_view command) {
  // Counted before the command goes out, so the answer to an earlier start is not taken for this
  // one and a quick answer is not missed.
  const size_t from = child_->Lines().size();
  if (!child_->Send(command)) return std::nullopt;
  auto line = child_->WaitFor("event", "start", 10s, from);
  if (!line) return std::nullopt;
  return line->value("error", "");
}

// A failed send is not an error here: a driver that has already ended is judged by its exit status
// like one that obeyed.
bool Driver::Quit(milliseconds timeout) {
  child_->Send("quit");
  auto status = child_->WaitExit(timeout);
  return status && status->Success();
}

// ---- Road ---------------------------------------------------------------------------------------

Road::Road(RoadOptions options) : options_(std::move(options)) {}

// The order matters: connecting drivers go before the sharing ones, the relay after both, and the
// directory tree last, when the programs that keep their files in it are gone. root_ is empty when
// Prepare never made a directory.
Road::~Road() {
  for (auto& side : connecting_) side->driver.reset();
  sharing_.clear();
  relay_.reset();
  if (!root_.empty()) winbackend::fixture::RemoveTree(root_);
}

core::Status Road::Prepare() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/movra-j2534-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return core::Fail(Failure("mkdtemp failed"));
  root_ = tmpl;
  bin_ = root_ / "bin";
  // mkdtemp creates the root with mode 0700. Passing it through MakeDir opens it to 0755, without
  // which a child running as another user could not reach bin_.
  for (const fs::path& dir : {root_, bin_})
    if (auto made = MakeDir(dir); !made) return made;
  if (auto copied = CopyProgram(Files().diag, bin_ / "j2534_e2e_diag"); !copied) return copied;
  if (auto copied = CopyProgram(Files().driver, bin_ / "j2534_e2e_driver"); !copied) return copied;
  return StartRelay();
}

// The first share has no number: index 0 gives "share", index 1 gives "share1". InspectLog follows
// the same pattern with "ptsim.log" and "ptsim1.log".
fs::path Road::ShareRoot(size_t i) const {
  return root_ / (i == 0 ? std::string("share") : "share" + std::to_string(i));
}

fs::path Road::InspectLog(size_t i) const {
  return root_ / (i == 0 ? std::string("ptsim.log") : "ptsim" + std::to_string(i) + ".log");
}

core::Status Road::SeedShare(size_t i) const {
  const fs::path share = ShareRoot(i);
  for (const fs::path& dir : {share / "registry", share / "run", share / "run/registry",
                              share / "movra", share / "lib64", share / "lib32"})
    if (auto made = MakeDir(dir); !made) return made;
  passthru_sim::VendorEntry vendor;
  vendor.key = "PTSIM";
  vendor.function_library = Files().sim.string();
  if (options_.dice) {
    vendor.dice = 1;
    vendor.devices = {{"PTSIM-1", "PTSIM DiCE 0001", {{"Serial", 1}}, {{"Port", "USB"}}}};
  } else {
    vendor.name = "PTSIM Bench Device";
  }
  // These must be the two registry roots that StartSharing hands to its driver, or the driver
  // would not list the seeded vendor.
  platform::Registry registry({share / "registry", share / "run/registry", ""});
  return passthru_sim::SeedVendor(registry, vendor);
}

core::Status Road::StartRelay() {
  // Port 0 lets the system choose a free port, so runs side by side do not collide. The address
  // really in use is known only from the relay's first output line.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--write-ca", CA().string()};
  if (options_.relay_recovery_ms > 0)
    args.insert(args.end(), {"--recovery-ms", std::to_string(options_.relay_recovery_ms)});
  if (options_.relay_scale > 0)
    args.insert(args.end(), {"--scale", std::to_string(options_.relay_scale)});
  // The relay never reads its input: it watches the test process and goes with it however that
  // ends (the drivers end at the end of their input, the hosts with their drivers). A parent-death
  // signal would not do: it follows the thread that started the child, and Spawn starts a child
  // with no_new_privs from a thread of its own that ends at once.
  auto child = Child::Spawn(
      {Files().relayd, args, {}, std::nullopt, "relay", options_.netns, /*watch_parent=*/true});
  if (!child) return core::Fail(child.error());
  relay_ = std::move(*child);
  // The first line must be plain text: a JSON object there would mean that it is not the address.
  // If the relay ends early, the wait ends early too.
  if (!relay_->Wait([](const auto& lines) { return !lines.empty() && lines[0].is_string(); },
                    kStartTimeout))
    return core::Fail(Failure("the relay did not start"));
  relay_address_ = relay_->Lines()[0].get<std::string>();
  return core::Ok();
}

// relay_ stays set after the kill, so its collected output can still be read.
void Road::KillRelay() {
  if (relay_) relay_->Kill();
}

// Both kinds of driver get the CA file that the relay was told to write, so they can be started
// only after StartRelay. The recovery time is passed only when positive, which otherwise leaves
// the driver's own default in force.
std::vector<std::string> Road::DriverArgs(const fs::path& registry, const fs::path& volatile_root,
                                          const fs::path& run, const fs::path& movra_dir) const {
  std::vector<std::string> args = {
      "--registry", registry.string(), "--volatile",  volatile_root.string(),
      "--run",      run.string(),      "--movra-dir", movra_dir.string(),
      "--ca",       CA().string()};
  if (options_.recovery_ms > 0)
    args.insert(args.end(), {"--recovery-ms", std::to_string(options_.recovery_ms)});
  return args;
}

core::Result<size_t> Road::StartSharing() {
  const size_t i = sharing_.size();
  if (auto seeded = SeedShare(i); !seeded) return core::Fail(seeded.error());
  const fs::path share = ShareRoot(i);
  auto args =
      DriverArgs(share / "registry", share / "run/registry", share / "run", share / "movra");
  args.insert(args.end(), {"--host", Files().movra.string(), "--lib64", (share / "lib64").string(),
                           "--lib32", (share / "lib32").string()});
  std::vector<std::string> env;
  if (options_.inspect_log) env.push_back("PTSIM_LOG=" + InspectLog(i).string());
  if (!options_.faults.empty()) env.push_back("PTSIM_FAULTS=" + options_.faults);
  auto child = Child::Spawn({Files().driver, args, env, std::nullopt,
                             "sharing driver " + std::to_string(i), options_.netns});
  if (!child) return core::Fail(child.error());
  // Stored before the checks below, so a share that fails later still takes up its index and its
  // output stays available. session_ids_ grows with it to keep the two lists in step; its entry
  // stays empty until the share is running.
  sharing_.push_back(std::make_unique<Driver>(std::move(*child)));
  session_ids_.emplace_back();
  Driver& driver = *sharing_.back();
  auto ready = driver.child().WaitFor("event", "ready", kStartTimeout);
  if (!ready || !ready->value("bridges", false))
    return core::Fail(Failure("the sharing driver has no bridges"));

  driver.child().Send("drivers");
  auto drivers = driver.child().WaitFor("event", "drivers", kStartTimeout);
  if (!drivers) return core::Fail(Failure("no driver list"));
  std::string id;
  // The vendor is found by the name the driver reports, and its ID is what the server command
  // takes. If several entries match, the last one is used.
  for (const auto& d : (*drivers)["drivers"])
    if (d.value("vendor", "") == "PTSIM Vendor") id = d.value("id", "");
  if (id.empty())
    return core::Fail(Failure("the simulated vendor is not listed: " + core::DumpJson(*drivers)));
  auto started = driver.Start("server " + relay_address_ + " " + id);
  if (!started || !started->empty())
    return core::Fail(Failure("StartServer refused: " + started.value_or("no answer")));
  // "failed" ends the wait as well, so a refused share is reported at once and not after the full
  // timeout. Latest is asked only when the wait succeeded, which means that a snapshot exists.
  if (!driver.WaitSnapshot(
          [](const core::Json& s) {
            return (s.value("status", "") == "sharing" && !s.value("sessionId", "").empty()) ||
                   s.value("status", "") == "failed";
          },
          kStartTimeout) ||
      driver.Latest().value("status", "") != "sharing")
    return core::Fail(Failure("the share did not start: " + core::DumpJson(driver.Latest())));
  session_ids_.back() = driver.Latest().value("sessionId", "");
  return i;
}

core::Result<size_t> Road::AddConnecting(std::string session_id, std::string mapping,
                                         std::optional<size_t> same_pc) {
  auto side = std::make_unique<ConnectingSide>();
  if (same_pc) {
    // A second side on the same PC takes over the root and with it all the folders derived from
    // it, including the installed library. at() throws if that side does not exist.
    const ConnectingSide& pc = *connecting_.at(*same_pc);
    side->root = pc.root;
  } else {
    // Numbered by the count of sides so far, so the name matches the side's index: the first gets
    // "connect0", with "connect0/movra/registry" and "connect0/run/registry" below it.
    side->root = root_ / ("connect" + std::to_string(connecting_.size()));
  }
  side->movra_dir = side->root / "movra";
  side->registry = side->movra_dir / "registry";
  side->run = side->root / "run";
  side->volatile_root = side->run / "registry";
  side->home = side->root / "home";
  side->mapping = mapping;
  for (const fs::path& dir :
       {side->root, side->registry, side->run, side->volatile_root, side->movra_dir, side->home})
    if (auto made = MakeDir(dir); !made) return core::Fail(made.error());

  // The program's facade (root) installs Movra.so and its entry into the side's own root (on a
  // side that runs on its machine folders, the driver's facade does, in there).
  const bool on_machine = options_.sync_through_program;
  // Checked before the side is stored, so a refused combination adds no side and uses up no index.
  if (on_machine && (same_pc || !mapping.empty()))
    return core::Fail(Failure("a road through the program's registry sync has no mappings"));
  // The side must be in the list before the calls below, since InstallEnvFor and FacadeFor look it
  // up by index.
  connecting_.push_back(std::move(side));
  const size_t index = connecting_.size() - 1;
  const winbackend::InstallEnv env = InstallEnvFor(index);
  // Skipped on a shared PC, whose first side has installed the library in the same root already.
  if (!same_pc && !on_machine) {
    auto installed = FacadeFor(index)->InstallJ2534();
    if (!installed) return core::Fail(installed.error());
    if (installed->size() != 1 || !installed->front().Installed)
      return core::Fail(Failure("the facade did not install the PassThru library"));
  }
  if (!mapping.empty()) {
    auto mapped = winbackend::RegisterSessionMapping(
        env, mapping, kMappingShareID, sessionfacade::PassThruLibraryImage(), nullptr);
    if (!mapped) return core::Fail(mapped.error());
  }
  // Points to the object and not to the list's slot, so it stays valid when the list grows.
  ConnectingSide* side_ptr = connecting_.back().get();
  // Done after the installation and the mapping, so that the entries they wrote also pass to the
  // user. movra_dir itself keeps its owner; only the registry below it changes hands.
  if (options_.user) {
    // The desktop user's machine folders (what group "movra" gives it on a real machine).
    ChownTree(side_ptr->registry, options_.user->first, options_.user->second);
    ChownTree(side_ptr->run, options_.user->first, options_.user->second);
    ChownTree(side_ptr->home, options_.user->first, options_.user->second);
  }

  // On a machine side the driver is given the fixed machine paths, and OnMachine supplies the
  // side's own folders to stand behind them.
  auto args = on_machine ? DriverArgs(kMachineDir / "registry", kMachineRun / "registry",
                                      kMachineRun, kMachineDir)
                         : DriverArgs(side_ptr->registry, side_ptr->volatile_root, side_ptr->run,
                                      side_ptr->movra_dir);
  if (options_.user)
    args.insert(args.end(), {"--desktop-uid", std::to_string(options_.user->first)});
  if (!mapping.empty()) args.insert(args.end(), {"--mapping", mapping});
  if (on_machine)
    args.insert(args.end(), {"--sync-program", Files().movra.string(), "--install", "1"});
  // On a machine side the driver keeps the caller's user, and only --desktop-uid tells it whose
  // desktop it serves. Otherwise it runs as that user from the start.
  Child::Start start{bin_ / "j2534_e2e_driver",
                     args,
                     {"HOME=" + side_ptr->home.string()},
                     on_machine ? std::nullopt : options_.user,
                     "connecting driver " + std::to_string(index),
                     options_.netns};
  auto child = Child::Spawn(on_machine ? OnMachine(std::move(start), index) : std::move(start));
  if (!child) return core::Fail(child.error());
  side_ptr->driver = std::make_unique<Driver>(std::move(*child));
  Driver& driver = *side_ptr->driver;
  if (!driver.child().WaitFor("event", "ready", kStartTimeout))
    return core::Fail(Failure("the connecting driver did not start"));
  if (session_id.empty()) session_id = SessionID();
  auto started = driver.Start("client " + relay_address_ + " " + session_id);
  if (!started || !started->empty())
    return core::Fail(Failure("StartClient refused: " + started.value_or("no answer")));
  // "waiting" and "busy" both count as started; "failed" is included only to end the wait early
  // and is turned into an error below.
  const bool waiting = driver.WaitSnapshot(
      [](const core::Json& s) {
        const std::string status = s.value("status", "");
        return status == "waiting" || status == "busy" || status == "failed";
      },
      kStartTimeout);
  if (!waiting || connecting_.back()->driver->Latest().value("status", "") == "failed")
    return core::Fail(Failure("the connecting run did not start: " +
                              core::DumpJson(connecting_.back()->driver->Latest())));
  return connecting_.size() - 1;
}

// Uses the share ID that AddConnecting registers mappings under; with another ID the name would
// not match the registered device.
std::string Road::MappingDevice(std::string_view mapping) {
  return winbackend::MappingDeviceName(mapping, kMappingShareID);
}

// Describes side i to code that runs in the test process. The registry roots and run folder are
// those its driver gets outside machine mode, so both work on the same installation and the same
// mutexes.
winbackend::InstallEnv Road::InstallEnvFor(size_t i) const {
  const ConnectingSide& side = *connecting_.at(i);
  winbackend::InstallEnv env;
  env.machine.registry = platform::Registry({side.registry, side.volatile_root, ""});
  env.movra_dir = side.movra_dir;
  env.mutexes.run_root = side.run;
  // Always answers yes, so installing does not depend on the rights of whoever runs the test.
  env.may_change_machine = []() -> core::Result<bool> { return true; };
  // The logs belong to whoever checks the installation: the desktop user whose process applies
  // the profile, or, when the program's elevated sync does, its defaults (root's, no group
  // lookup other than the machine's own).
  if (!options_.sync_through_program) {
    if (options_.user) env.logs.owner = options_.user->first;
  }
  return env;
}

std::unique_ptr<sessionfacade::SessionService> Road::FacadeFor(size_t i) const {
  sessionfacade::Options o;
  o.executable = Files().movra;
  o.install = InstallEnvFor(i);
  // Each variable reads as empty, so the environment of the test run cannot change what the facade
  // does.
  o.getenv = [](const char*) { return std::string(); };
  return sessionfacade::NewSessionService(std::move(o));
}

// Runs on the side's folders as machine folders whether or not the road syncs through the program,
// and as the caller's user. The child is returned while it may still be running; the caller waits
// for it.
core::Result<std::unique_ptr<Child>> Road::RunProgram(std::vector<std::string> args, size_t i) {
  const ConnectingSide& side = *connecting_.at(i);
  platform::SpawnOptions spawn = ProgramOnMachine(Files().movra, side.movra_dir, side.run, args);
  return Child::Spawn({spawn.executable, spawn.args, {}, std::nullopt, "movra", options_.netns});
}

core::Result<std::unique_ptr<Child>> Road::Diagnose(std::vector<std::string> scenario, size_t i,
                                                    std::string device) {
  const ConnectingSide& side = *connecting_.at(i);
  // The folders must be chosen as in AddConnecting, or the diagnostic program would look in a
  // registry where the side's library is not installed.
  const bool on_machine = options_.sync_through_program;
  const fs::path registry = on_machine ? kMachineDir / "registry" : side.registry;
  const fs::path volatile_root = on_machine ? kMachineRun / "registry" : side.volatile_root;
  const fs::path run = on_machine ? kMachineRun : side.run;
  std::vector<std::string> args = {"--registry",           registry.string(), "--volatile",
                                   volatile_root.string(), "--device",        device};
  args.insert(args.end(), scenario.begin(), scenario.end());
  Child::Start start{bin_ / "j2534_e2e_diag",
                     args,
                     {"MOVRA_RUN_DIR=" + run.string(), "HOME=" + side.home.string()},
                     options_.user,
                     "diagnostic program",
                     options_.netns};
  return Child::Spawn(on_machine ? OnMachine(std::move(start), i) : std::move(start));
}

// The change of user goes inside the machine wrapper, which therefore still starts with the
// caller's rights. With a namespace and a user, Spawn ends up with "ip netns exec NETNS", then the
// wrapper, then setpriv, then the program.
Child::Start Road::OnMachine(Child::Start start, size_t i) const {
  const ConnectingSide& side = *connecting_.at(i);
  fs::path inner = start.executable;
  std::vector<std::string> inner_args = start.args;
  if (start.user) {
    inner_args.insert(inner_args.begin(), {"--reuid=" + std::to_string(start.user->first),
                                           "--regid=" + std::to_string(start.user->second),
                                           "--clear-groups", inner.string()});
    inner = "/usr/bin/setpriv";
  }
  const platform::SpawnOptions spawn =
      ProgramOnMachine(inner, side.movra_dir, side.run, inner_args);
  start.executable = spawn.executable;
  start.args = spawn.args;
  // Cleared because setpriv is already in the inner command; left set, Spawn would add a second
  // one outside the wrapper. The environment, name and namespace pass through unchanged.
  start.user = std::nullopt;
  return start;
}

// i is the index of a sharing side. A log that does not exist gives an empty list, and a line that
// does not parse, such as one only half written, is skipped.
std::vector<core::Json> Road::ReadInspectLog(size_t i) const {
  std::vector<core::Json> out;
  std::ifstream in(InspectLog(i));
  std::string line;
  while (std::getline(in, line))
    if (auto parsed = core::ParseJson(line)) out.push_back(std::move(*parsed));
  return out;
}

}  // namespace movra::j2534_e2e
