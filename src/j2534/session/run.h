// One start of a J2534 Manager, from its start to its finish, on its own task: driver choice,
// device reservation and registry profile (sharing), the directory step, the connection loop with
// the relay handshake and reconnection, and the hand-over of each connection to a bridge.
//
// The bridges use the public part: the run's context and inputs, Update, PublishTraffic, the
// traffic counters and Control. They run on the run's task (inside Serve), except where a bridge
// says otherwise; Update may be called from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "j2534/session/manager.h"
#include "j2534/session/transport.h"
#include "j2534/winbackend/drivers.h"
#include "protocol/protocol.h"
#include "protocol/registry_profile.h"
#include "sessiondir/client.h"

namespace movra::session {

class SessionRun {
 public:
  using Change = std::function<bool(session::Snapshot&)>;

  // A run with a fresh context (not derived from any caller's). Called under the Manager's lock.
  SessionRun(Manager* manager, std::string_view mode, std::string address, ServerInput server,
             std::string session_id, uint64_t id);

  // ---- For the bridges ----
  const core::Context& Context() const { return ctx_; }
  bool Sharing() const { return sharing_; }
  const Options& ManagerOptions() const { return manager_->options_; }
  const Timings& ManagerTimings() const { return manager_->timings_; }
  const winbackend::Driver& Driver() const { return driver_; }
  const j2534::RegistryProfilePtr& RegistryProfile() const { return registry_profile_; }
  // The directory grant; empty without a directory.
  const std::optional<sessiondir::Access>& DirectoryGrant() const { return directory_; }
  const std::string& SessionID() const { return session_id_; }
  // Applies change to the snapshot (a change that returns false changes nothing) while this run
  // is current and not stopping; the sink gets the copy. Any task.
  void Update(const Change& change) { manager_->Update(this, change); }
  // Payload bytes of the run; any task may count them. PublishTraffic belongs to one task.
  void AddReceived(uint64_t bytes) { rx_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  void AddSent(uint64_t bytes) { tx_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // Writes the totals into the snapshot when they changed since the last time.
  void PublishTraffic();
  // The link's own kinds: "ping" is answered, "pong" after a ping sent on this connection gives
  // relayMs, "error" and "stopped" give their terminal RelayError, anything else is ignored.
  core::Status Control(RelayLink& link, std::optional<core::TimePoint> last_ping,
                       const protocol::Message& message);

  // ---- For the Manager ----
  uint64_t ID() const { return id_; }
  const std::string& Mode() const { return mode_; }
  const std::string& Address() const { return address_; }
  void Cancel() const { cancel_(); }
  // Closed by the Manager's Finish.
  const core::Chan<std::monostate>& Done() const { return done_; }
  bool Exited() const { return exited_.load(); }
  uint64_t RxBytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  uint64_t TxBytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  // The body of the run's task.
  void Execute();

 private:
  core::Status Run();
  core::Status ChooseDriver();
  core::Status ConnectionLoop();
  core::Result<sessiondir::Access> ResolveDirectory(const sessiondir::Client& directory);
  core::Result<std::unique_ptr<RelayLink>> Connect(std::optional<core::TimePoint> recover_before);
  core::Result<net::ConnPtr> OpenStream(const core::Context& ctx);
  // The handshake message and the reply kind it expects.
  std::pair<protocol::Message, std::string_view> InitialMessage() const;
  core::Status CheckReply(const protocol::Message& reply, std::string_view expected);
  core::Status Serve(RelayLink& link);

  Manager* const manager_;
  const uint64_t id_;
  const std::string mode_;
  const bool sharing_;
  const ServerInput server_;
  std::string address_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  const core::Chan<std::monostate> done_{0};

  // Touched only by the run's task (and the bridge loop it runs).
  std::string session_id_;
  std::string token_;  // secret: never logged
  winbackend::Driver driver_;
  j2534::RegistryProfilePtr registry_profile_;
  std::optional<sessiondir::Access> directory_;
  std::atomic<uint64_t> rx_bytes_{0};
  std::atomic<uint64_t> tx_bytes_{0};
  uint64_t published_rx_ = 0;
  uint64_t published_tx_ = 0;
  // Set by Execute at its very end, so the Manager can join the task without waiting long.
  std::atomic<bool> exited_{false};
};

}  // namespace movra::session
