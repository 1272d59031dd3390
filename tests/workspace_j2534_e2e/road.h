// J2534 sharing between whole workspaces, for the end-to-end test and its benchmark: every PC is
// a workspace node (tests/workspace_node) on machine folders of its own (its registry, its
// PassThru installation and its sockets, tests/j2534_e2e/machine_ns.h), all in one network
// namespace made here with only its loopback. The test control server and the managed relay run
// in this process with their sockets in that namespace; sessions come from the control server's
// OpenSession hook over the relay.
//
// Sharing PCs have the simulated vendor registered and share it (ListJ2534Devices, StartShare, as
// the page does); the connecting PC's service installs the program's PassThru library when its
// first session starts and maps each session to a socket of its own. Diagnostic programs run on a
// PC's machine folders: the Python caller (tests/support/passthru_caller) in plain builds, the C++
// diagnostic program (tests/j2534_e2e/diag.cpp) where the library carries the sanitizers.
//
// Everything it started ends, and its folder goes, when it is destroyed; the nodes must then
// exit with 0 (QuitAll reports how they ended).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admitrelay/admitrelay.h"
#include "core/error.h"
#include "core/json.h"
#include "tests/j2534_e2e/elevation_broker.h"
#include "tests/j2534_e2e/netns.h"
#include "tests/j2534_e2e/road.h"
#include "tests/support/controlserver/controlserver.h"
#include "workspace_node/node.h"

namespace movra::wsj2534 {

using j2534_e2e::Child;
using workspacenode::Node;

// The VIN the simulated vendor's OBD ECU answers.
inline constexpr char kVIN[] = "1PTSIM0000000001X";

// One PC: its folders and its workspace node.
struct PC {
  std::filesystem::path dir;
  std::unique_ptr<Node> node;
  std::string share_id;  // its device's share ID at the control server
  std::filesystem::path movra() const { return dir / "movra"; }  // /var/lib/movra there
  std::filesystem::path run() const { return dir / "run"; }      // /run/movra there
};

// A J2534 device the connecting PC's registry lists, as the diagnostic software sees it.
struct ListedDevice {
  std::string name;     // its Name
  std::string library;  // its FunctionLibrary (a path on the PC's machine folders)
  bool is_volatile = false;
};

struct RoadOptions {
  // The connecting PC's node as an ordinary desktop user (nobody): the machine folders are
  // root's, so what it changes there goes through its elevated steps, which Broker() grants.
  bool connecting_user = false;
};

class Road {
 public:
  // A null road (and the reason in *skip_reason) where it cannot run here (not root).
  static core::Result<std::unique_ptr<Road>> Make(std::string* skip_reason,
                                                  RoadOptions options = {});
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  controlserver::ControlServer& Server() { return *server_; }
  // A sharing PC with the simulated vendor registered, sharing it (online); its index.
  core::Result<size_t> AddSharing();
  // The connecting PC (one per road), started on first use.
  core::Result<PC*> Connecting();
  PC& Sharing(size_t i) { return *sharing_.at(i); }
  // The root side of the connecting PC's elevated steps (connecting_user), once it started.
  j2534_e2e::ElevationBroker* Broker() { return broker_.get(); }
  // The connecting PC's desktop user (connecting_user).
  std::pair<uid_t, gid_t> ConnectingUser() const { return user_; }

  // Opens a relayed session from the connecting PC to sharing PC i and waits until the server
  // has it "Connected"; its session ID.
  core::Result<std::string> OpenSession(size_t i, std::chrono::milliseconds timeout);
  // The J2534 devices in the connecting PC's registry (persistent and volatile).
  std::vector<ListedDevice> Devices();
  // Waits until the connecting PC serves `device` (its registration is there and its socket
  // listens); the device then, or the last listing in the error.
  core::Result<ListedDevice> WaitServed(const std::function<bool(const ListedDevice&)>& which,
                                        std::chrono::milliseconds timeout);
  // The socket that serves a device of the connecting PC (by its library's name), as a path of
  // this process.
  std::filesystem::path SocketOf(const ListedDevice& device);

  // Starts a diagnostic program against `device` of the connecting PC, reading the VIN.
  core::Result<std::unique_ptr<Child>> Diagnose(const std::string& device);
  // How such a program ended (it is killed after 60 s).
  struct Diagnosis {
    bool ok = false;    // it exited with 0: every step succeeded
    int32_t open = -1;  // the status of its PassThruOpen (-1: none was made)
    std::string vin;    // the VIN it read, "" when it did not get that far
    std::string transcript;
  };
  static Diagnosis Finish(Child& diag);

  // Ends every node with its "quit"; the first that did not exit with 0.
  core::Status QuitAll();

 private:
  Road() = default;
  core::Status Build();
  core::Result<std::unique_ptr<PC>> StartPC(const std::string& name, bool sharing,
                                            bool as_user = false);

  RoadOptions options_;
  std::pair<uid_t, gid_t> user_{0, 0};
  std::filesystem::path root_;
  std::unique_ptr<j2534_e2e::Namespace> ns_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<admitrelay::AdmitRelay> relay_;
  std::unique_ptr<j2534_e2e::ElevationBroker> broker_;
  std::vector<std::unique_ptr<PC>> sharing_;
  std::unique_ptr<PC> connecting_;
};

}  // namespace movra::wsj2534
