// The whole road of a J2534 call on one machine, for the end-to-end tests and the benchmark.
//
// A Road owns a temporary root (mode 0755 so that another user can reach its public parts) with
//  - a relay (movra_relayd) on a loopback TLS listener with a throw-away CA;
//  - sharing sides (PCs): each with its registry with the simulated vendor registered, its run
//    folder, and a driver process (j2534_e2e_driver, root) in sharing mode;
//  - connecting sides: each with its registry and `Movra.so` installed there by the program's
//    session facade from the image the program carries, its run folder, and a driver process in
//    connecting mode, run as the road's user (the desktop user, which also runs the diagnostic
//    programs). A side's folders are laid out as the machine's are (movra/ holds registry/ and
//    J2534/, run/ holds registry/), so the movra program can run on them (RunProgram);
//  - diagnostic programs (j2534_e2e_diag) run as that user against a connecting side.
// Optionally every one of these processes runs in a network namespace that the caller made.
// Everything it started is killed and reaped, and the root removed, when it is destroyed, also
// after a failed step; the relay also ends with the test process however that ends.
//
// Children: one JSON object per line on their standard output, collected by a reader thread;
// lines that are not JSON are kept as strings. Thread safety: a Child may be waited on from any
// thread; a Road is used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "j2534/winbackend/install.h"
#include "platform/process.h"
#include "sessionfacade/session_service.h"

namespace movra::j2534_e2e {

using std::chrono::milliseconds;

// Where the programs of the road are (this build's).
struct Programs {
  std::filesystem::path driver, diag, relayd, movra;
  std::filesystem::path sim, sim_i386;  // the last one empty without -m32
  bool bridges = false;                 // the drivers were built with the bridges
};
const Programs& Files();

// The user id and group of `name` from the user database.
std::optional<std::pair<uid_t, gid_t>> LookUpUser(const char* name);
// Hands a tree to the desktop user (the stand-in for the machine folders' "movra" group).
void ChownTree(const std::filesystem::path& root, uid_t uid, gid_t gid);

class Child {
 public:
  struct Start {
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::vector<std::string> env;                 // "NAME=value" over the inherited ones
    std::optional<std::pair<uid_t, gid_t>> user;  // run through setpriv as this user
    std::string name;                             // for messages
    std::string netns;          // run inside this network namespace (ip netns exec)
    bool watch_parent = false;  // for a child that calls DieWithParent (see platform::Process)
    bool no_new_privs = true;   // false: a program it runs may gain file capabilities
  };
  static core::Result<std::unique_ptr<Child>> Spawn(Start start);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& Name() const { return name_; }
  pid_t Pid() const { return process_->Pid(); }
  // Writes one line (a newline is added) to the child's standard input.
  bool Send(std::string_view line);
  // Closes the child's standard input.
  void CloseInput();
  // Waits until pred holds for the lines so far (or the output ends without it).
  bool Wait(const std::function<bool(const std::vector<core::Json>&)>& pred, milliseconds timeout);
  // Waits for the first line with `key` equal to `value`, from line index `from` on.
  std::optional<core::Json> WaitFor(std::string_view key, std::string_view value,
                                    milliseconds timeout, size_t from = 0);
  std::vector<core::Json> Lines();
  // Every line, for failure messages.
  std::string Transcript();
  // The exit status once the child exited within timeout (it is killed otherwise), after its
  // output has been read to the end.
  std::optional<platform::ExitStatus> WaitExit(milliseconds timeout);
  void Kill();
  // SIGTERM: the orderly end a program takes.
  void Terminate();

 private:
  Child(std::unique_ptr<platform::Process> process, platform::UniqueFd in, platform::UniqueFd out,
        std::string name);
  void ReadLoop(int fd);

  std::unique_ptr<platform::Process> process_;
  std::mutex in_mu_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Json> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// A driver process: snapshots and start results out of its lines.
class Driver {
 public:
  explicit Driver(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  Child& child() { return *child_; }
  // The snapshot with the highest revision so far (null before any).
  core::Json Latest();
  // Every snapshot so far, in revision order.
  std::vector<core::Json> Snapshots();
  // Waits until pred holds for the newest snapshot.
  bool WaitSnapshot(const std::function<bool(const core::Json&)>& pred, milliseconds timeout);
  bool WaitStatus(std::string_view status, milliseconds timeout);
  // Sends a start command and returns its "start" line's error text (nullopt: no answer).
  std::optional<std::string> Start(std::string_view command);
  // "quit", then waits for the exit.
  bool Quit(milliseconds timeout);

 private:
  std::unique_ptr<Child> child_;
};

struct RoadOptions {
  // The desktop user of the connecting sides (drivers and diagnostic programs); empty: root.
  std::optional<std::pair<uid_t, gid_t>> user;
  bool dice = false;           // the vendor registration is DiCE-compatible (with a device subkey)
  long relay_recovery_ms = 0;  // the relay's recovery window (0: its own)
  long recovery_ms = 0;        // the managers' recovery window (0: the default)
  std::string faults;          // PTSIM_FAULTS of the vendor
  bool inspect_log = true;     // the vendor writes its inspection log (InspectLog())
  double relay_scale = 0;      // movra_relayd --scale (0: its real timings)
  std::string netns;           // every process of the road runs in this network namespace
  // The connecting sides apply the sharer's profile as a desktop that may not change machine
  // state, through the movra program's elevated registry sync. Their drivers then run as root
  // (admitting the road's user to their pipes), and they and the diagnostic programs run where
  // the side's folders are the machine's (machine_ns.h), where the driver's facade installs the
  // PassThru library. No mappings on such a road.
  bool sync_through_program = false;
};

// One connecting PC.
struct ConnectingSide {
  std::filesystem::path root, registry, volatile_root, run, movra_dir, home;
  std::string mapping;  // the per-share mapping's ID; empty: the default pipe
  std::unique_ptr<Driver> driver;
};

class Road {
 public:
  explicit Road(RoadOptions options);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  const RoadOptions& options() const { return options_; }
  const std::filesystem::path& root() const { return root_; }
  // The folder of sharing side i, and the inspection log of its vendor.
  std::filesystem::path ShareRoot(size_t i = 0) const;
  std::filesystem::path InspectLog(size_t i = 0) const;
  std::filesystem::path CA() const { return root_ / "ca.pem"; }
  const std::string& RelayAddress() const { return relay_address_; }
  const std::string& SessionID(size_t i = 0) const { return session_ids_.at(i); }
  Driver& Sharing(size_t i = 0) { return *sharing_.at(i); }
  ConnectingSide& Connecting(size_t i = 0) { return *connecting_.at(i); }

  // The root, the programs' copies, and the relay.
  core::Status Prepare();
  // A sharing PC (its folders, the vendor's registration, its driver) and its run (status
  // "sharing"); SessionID(i) is then known. Its index.
  core::Result<size_t> StartSharing();
  // A connecting side joined to `session_id` (empty: share 0's); its index. A new PC gets its
  // folders and Movra.so installed; with `same_pc` the side is a further J2534 device of that
  // side's PC. With a mapping ID the side serves that mapping's device and pipe (registered
  // here) instead of the default one.
  core::Result<size_t> AddConnecting(std::string session_id = {}, std::string mapping = {},
                                     std::optional<size_t> same_pc = std::nullopt);
  // The J2534 device name of a mapping made by AddConnecting.
  static std::string MappingDevice(std::string_view mapping);
  // What the installer of connecting side i works on (its registry, folders and mutexes).
  winbackend::InstallEnv InstallEnvFor(size_t i = 0) const;
  // The program's session facade on connecting side i's machine (installs, uninstalls).
  std::unique_ptr<sessionfacade::SessionService> FacadeFor(size_t i = 0) const;
  // Runs the movra program (root) with these arguments on connecting side i's machine folders.
  core::Result<std::unique_ptr<Child>> RunProgram(std::vector<std::string> args, size_t i = 0);
  // Runs a diagnostic program as the road's user against connecting side i.
  core::Result<std::unique_ptr<Child>> Diagnose(std::vector<std::string> scenario, size_t i = 0,
                                                std::string device = "Movra");
  // The simulator's inspection log, one object per line.
  std::vector<core::Json> ReadInspectLog(size_t i = 0) const;
  // Ends the relay (kill -9).
  void KillRelay();

 private:
  core::Status StartRelay();
  core::Status SeedShare(size_t i) const;
  // `start` run where side i's folders are the machine's (root enters the namespace, then
  // setpriv drops to start.user inside it).
  Child::Start OnMachine(Child::Start start, size_t i) const;
  std::vector<std::string> DriverArgs(const std::filesystem::path& registry,
                                      const std::filesystem::path& volatile_root,
                                      const std::filesystem::path& run,
                                      const std::filesystem::path& movra_dir) const;

  const RoadOptions options_;
  std::filesystem::path root_;
  std::filesystem::path bin_;  // copies of the programs that the user runs
  std::unique_ptr<Child> relay_;
  std::string relay_address_;
  std::vector<std::unique_ptr<Driver>> sharing_;
  std::vector<std::string> session_ids_;
  std::vector<std::unique_ptr<ConnectingSide>> connecting_;
};

}  // namespace movra::j2534_e2e
