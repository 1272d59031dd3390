// One start of a Manager, from its start to its finish, on its own task: the sharing adapter's
// preparation, the directory step, the connection attempts with the relay handshake and the lease,
// the TAP device of a connecting run, and the hand-over to the forwarding loop.
//
// Private to the package. Everything here runs on the run's task except the construction (under
// the Manager's lock), Cancel (from Stop) and the deadline hook of an attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "endpoint/device_frames.h"
#include "endpoint/manager.h"
#include "endpoint/member_traffic.h"
#include "protocol/protocol.h"
#include "sessiondir/client.h"

namespace movra::endpoint {

// The relay's address pool for members and the subnet around it.
inline constexpr std::string_view kPoolStart = "169.254.100.100";
inline constexpr std::string_view kPoolEnd = "169.254.120.100";
inline constexpr std::string_view kPoolSubnet = "169.254.0.0/16";
inline constexpr int kPoolPrefix = 16;

// True for a dotted IPv4 address from kPoolStart to kPoolEnd.
bool InEthernetPool(std::string_view address);
// The OperationError of an "error" or "stopped" reply.
core::Error RemoteFailure(const protocol::Message& reply);

// The run's relay lease. A run holds one while Token is not empty.
struct Lease {
  std::string ID;
  std::string Token;  // secret: never logged
  std::optional<IPv4Prefix> IP;
};

// The run's frame counters, added to by the forwarding loop and read by the statistics task.
struct FrameCounters {
  std::atomic<uint64_t> rx_frames{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_frames{0};
  std::atomic<uint64_t> tx_bytes{0};
  Statistics Load() const;
};

class SessionRun {
 public:
  // A run with a fresh context (not derived from any caller's). Called under the Manager's lock.
  SessionRun(Manager* manager, std::string_view mode, ServerInput server, uint64_t id,
             ClientInput client);

  uint64_t ID() const { return id_; }
  const std::string& Address() const { return address_; }
  // Cancels the run's context (Stop).
  void Cancel() const { cancel_(); }
  // Closed by the Manager's Finish.
  const core::Chan<std::monostate>& Done() const { return done_; }

  // The body of the run's task.
  void Execute(std::string guid_to_save);

 private:
  friend class Manager;
  struct Retry {
    bool retry = false;
    std::optional<core::Error> error;
  };
  struct Opened {
    net::ConnPtr stream;
    protocol::ConnPtr codec;
  };
  // One call of the forwarding loop (live.cpp).
  class Loop;

  bool Server() const { return mode_ == kModeServer; }
  bool HoldsLease() const { return !lease_.Token.empty(); }

  std::optional<core::Error> Run();
  std::optional<core::Error> AttemptLoop();
  // Waits d between attempts, taking a restored adapter and handling device failures meanwhile.
  std::optional<core::Error> WaitReconnect(core::Duration d);
  core::Result<sessiondir::Access> ResolveDirectory(const sessiondir::Client& directory);
  core::Result<Opened> Open(const core::Context& ctx);
  // The first message and the kind of the reply it expects.
  std::pair<protocol::Message, std::string_view> Request() const;
  Retry Attempt();
  core::Result<protocol::Message> AwaitControl(protocol::Conn& codec, std::string_view kind);
  core::Status AcceptLease(const protocol::Message& reply);
  core::Status PrepareTAP(const net::Addr& relay);
  Retry NetworkFailure(const core::Error& error);
  core::Result<std::vector<std::string>> AdapterIPv4();
  // Closes device (when there is one), then waits for its frame tasks; Close's error out.
  static core::Status CloseDevice(const std::shared_ptr<Device>& device,
                                  std::unique_ptr<DeviceFrames> frames);
  // Gives the run's device its frame queues.
  void NewDeviceFrames();
  // Makes device (handed over by the recovery task) the run's device, with new frame queues.
  void InstallDevice(std::shared_ptr<Device> device);
  void SetStatus(std::string_view status);
  void Confirm(bool online);

  // The steady state of one link; the forwarding loop takes over here.
  Retry Live(const Opened& link, bool online);
  // Releases the lease on a link that has no reader task.
  void ReleaseDirect(const Opened& link);
  // Releases the lease on a new link after the run's link was lost or the run was stopped.
  void ReleaseAfterDisconnect();
  // Copies the counters into the snapshot once a period until the run's context ends.
  void RefreshStatistics();
  // A members list from the relay: the traffic tables follow it, then it is published.
  void UpdateMembers(const std::vector<protocol::Member>& members);
  // Replaces the snapshot's members with members and their traffic.
  void PublishMembers(const std::vector<protocol::Member>& members);

  // Detaches the sharing adapter and starts the task that reopens it (recovery.cpp).
  void RecoverServerDevice();
  void RecoveryTask(std::shared_ptr<Device> old, std::unique_ptr<DeviceFrames> old_frames,
                    core::Chan<std::shared_ptr<Device>> handover);
  // The reopened adapter must not have picked up a pool address the session did not reserve.
  core::Status CheckRecoveredAddresses();
  bool Recovering() const { return !restored_device_.IsNil(); }

  Manager* const manager_;
  const uint64_t id_;
  const std::string mode_;
  const ServerInput server_;
  const ClientInput client_;
  std::string address_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Chan<std::monostate> done_;
  // Guarded by the Manager's mutex.
  std::optional<std::chrono::steady_clock::time_point> last_log_;

  // The run's device and its frame queues; both absent while the sharing adapter is recovered.
  std::shared_ptr<Device> device_;
  std::unique_ptr<DeviceFrames> frames_;
  // The recovery task's hand-over channel (unbuffered); nil while no recovery runs.
  core::Chan<std::shared_ptr<Device>> restored_device_;
  // Recovery tasks, joined before the next one starts and at the end of the run.
  std::vector<std::thread> recovery_tasks_;
  FrameCounters counters_;
  // The members' traffic as the sharing side counts it; lives across reconnections.
  MemberTrafficTracker member_traffic_;
  Lease lease_;
  std::vector<std::string> reserved_ips_;
  std::optional<IPv4Prefix> configured_;
  std::optional<std::chrono::steady_clock::time_point> recover_before_;
  std::optional<sessiondir::Access> directory_;
  sessiondir::StopFunc close_directory_;
  // Set by Execute at its very end, so the Manager can join the task without waiting long.
  std::atomic<bool> exited_{false};
};

}  // namespace movra::endpoint
