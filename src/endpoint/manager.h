// The Ethernet sharing session of one side.
//
// A Manager runs at most one session run at a time: in mode "server" it shares a local Ethernet
// adapter and attaches to a relay as the provider of a session; in mode "client" it joins a relay
// session, leases an IPv4 address and carries the remote segment on a TAP device. It keeps the
// state record of the latest run (Snapshot), reports every change to one sink, keeps a ring of the
// last 100 log lines across runs, and remembers the last shared adapter in a settings file.
//
// Refused starts return the current snapshot with an OperationError (codes in messages.h) and
// change nothing. A run's failure shows as status "failed" with its code and message.
//
// Thread safety: every method may be called from any thread. One mutex guards the state; it is
// never held while the sink, the adapter or the settings file is called, nor while waiting. The
// sink is called on the task that made the change after the mutex is released: calls may overlap
// and arrive out of order; each carries its own copy, and Snapshot::Revision tells the newer.
//
// Life: New makes a Manager that runs nothing. Destroying it stops the run and waits for its task.
// Secrets (relay keys, resume tokens) never reach the log ring or the structured log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/run_threads.h"
#include "core/timer.h"
#include "endpoint/adapter.h"
#include "endpoint/messages.h"
#include "endpoint/settings.h"
#include "endpoint/snapshot.h"
#include "net/conn.h"
#include "net/tls_config.h"
#include "sessiondir/client.h"
#include "tcpproxy/tcpproxy.h"

namespace movra::endpoint {

class DirectPeers;

// Opens one relay connection in place of a dial (an in-memory pipe into an in-process relay, or a
// connection that the caller dialled). Its error is the run's as it stands.
using OpenChannelFunc = std::function<core::Result<net::ConnPtr>(const core::Context& ctx)>;

// Every field optional; see the comments for what an empty one means.
struct Options {
  // The last-adapter settings file; empty: nothing is read or written.
  std::string SettingsPath;
  // TLS settings for dialling the relay; null: the dialler's defaults.
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  // A session directory: the run asks it for its session and relay first and dials the relay as a
  // managed one. Null: no directory step.
  std::shared_ptr<const sessiondir::Client> Directory;
  // How long a run keeps reconnecting after a retryable failure; zero or negative: 120 s.
  core::Duration RecoveryWindow{};
  // Every relay connection comes from this function instead of a dial.
  OpenChannelFunc OpenChannel;
  // The session ID a server run names in its create request, and the session ID expected in a
  // first reply when there is no directory grant.
  std::string ChannelID;
  // The only address and prefix a client run accepts from the relay.
  std::optional<IPv4Prefix> VirtualIP;
  // The sharing side's TCP terminator: its stacks, native dial and limits. Empty fields: the
  // real ones.
  tcpproxy::Options TCPProxy;
  // Makes the direct peer set of one call of the forwarding loop (role "a" or "b", the run's
  // directory grant) in place of the real one, which needs Directory and a punch address. Null:
  // the real one.
  std::function<std::unique_ptr<DirectPeers>(const core::Context& ctx, std::string_view role,
                                             const sessiondir::Access& grant)>
      NewDirectPeers;
};

// The timings of the runs. The defaults are the real values; tests pass shorter ones.
struct Timings {
  core::Duration dial = std::chrono::seconds(8);        // one dial or OpenChannel
  core::Duration exchange = std::chrono::seconds(8);    // first exchange; readiness exchange
  core::Duration directory = std::chrono::seconds(8);   // the directory step
  core::Duration stop_grace = std::chrono::seconds(2);  // link I/O after the run is stopped
  core::Duration release = std::chrono::seconds(2);     // releasing a lease
  core::Duration log_interval = std::chrono::milliseconds(250);  // one run log line per interval
  core::Duration default_recovery = std::chrono::seconds(120);
  core::Duration first_backoff = std::chrono::milliseconds(250);
  core::Duration max_backoff = std::chrono::seconds(4);
  core::Duration link_read = std::chrono::seconds(35);  // each read of a live link
  core::Duration link_write = std::chrono::seconds(2);  // each write of a live link
  core::Duration statistics = std::chrono::seconds(1);  // statistics refresh
  core::Duration drop_log = std::chrono::seconds(10);   // at most one dropped-frames line
  core::Duration ping = std::chrono::seconds(3);        // client pings over an in-process channel
  core::Duration adapter_retry = std::chrono::seconds(1);  // reopening a lost sharing adapter
};

using EventSink = std::function<void(Event event)>;

// The outcome of a start: the snapshot after it, and the refusal if there was one.
struct StartResult {
  endpoint::Snapshot Snapshot;
  core::Status Status;
};

class SessionRun;

class Manager {
 public:
  // Reads the settings file; a failure puts "无法读取最近使用的设置。" in the log ring. Never
  // fails.
  static std::shared_ptr<Manager> New(std::shared_ptr<Adapter> adapter, Options options,
                                      Timings timings = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The adapter's list, without taking the lock.
  core::Result<std::vector<Interface>> Interfaces(const core::Context& ctx);
  // Replaces the sink; an empty function removes it. Earlier changes are not replayed.
  void SetEventSink(EventSink sink);
  // A copy of the state.
  endpoint::Snapshot Snapshot() const;
  // The GUID of the last server run, as held in memory.
  endpoint::Settings Settings() const;

  StartResult StartServer(ServerInput input);
  StartResult StartClient(ClientInput input);
  // Asks the current run to end and returns at once.
  endpoint::Snapshot Stop();
  // Refuses every later start, stops the run and waits for its end or for ctx (whose error then
  // comes back; the run still ends later).
  core::Status Shutdown(const core::Context& ctx);

 private:
  friend class SessionRun;
  using Change = std::function<bool(endpoint::Snapshot&)>;
  using SinkPtr = std::shared_ptr<const EventSink>;

  Manager(std::shared_ptr<Adapter> adapter, Options options, Timings timings);

  StartResult Start(std::string_view mode, ServerInput server, ClientInput client);
  // Whether the relay address is ignored (a directory or an opener is set).
  bool AddressIgnored() const;

  // For the run: apply change to the state while run is current and not stopping.
  void Update(const SessionRun* run, std::string_view kind, const Change& change);
  // A run log line, at most one per timings_.log_interval; true when the ring took it.
  bool Log(SessionRun* run, std::string_view message);
  // A run log line without the rate rule (ignored while stopping).
  void LogPath(const SessionRun* run, std::string_view message);
  // The run's last step.
  void Finish(SessionRun* run, const std::optional<core::Error>& error);

  void AppendLogLocked(std::string_view message);
  endpoint::Snapshot SnapshotLocked() const { return state_; }
  static void Emit(const SinkPtr& sink, std::string_view kind, endpoint::Snapshot snapshot);
  // Joins the tasks of runs that have ended.
  void ReapTasks();

  const std::shared_ptr<Adapter> adapter_;
  const Options options_;
  const Timings timings_;

  mutable std::mutex mu_;
  std::shared_ptr<SessionRun> current_;
  endpoint::Snapshot state_;
  endpoint::Settings settings_;
  SinkPtr sink_;
  bool closing_ = false;
  // Tasks of runs (current and ended), joined by ReapTasks and the destructor.
  core::RunThreads<SessionRun> tasks_;
};

}  // namespace movra::endpoint
