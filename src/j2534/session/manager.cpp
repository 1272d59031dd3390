/*
 * Keeps one session run at a time and publishes its state as numbered snapshots. StartServer and
 * StartClient tidy and check their input, then Start puts a SessionRun on its own thread; Update
 * and Finish take in that run's progress and result, and Stop cancels it. mu_ guards the state,
 * the current run, the sink and the task list. A change copies the snapshot and the sink under the
 * lock and calls the sink after releasing it, so a sink may call back into the Manager.
 */
#include "j2534/session/manager.h"

#include <algorithm>
#include <utility>

#include "core/select.h"
#include "j2534/session/bridge_client.h"
#include "j2534/session/bridge_host.h"
#include "j2534/session/run.h"
#include "j2534/winbackend/pipe_listener.h"
#include "j2534/winbackend/profile_apply.h"
#include "j2534/winbackend/registry_read.h"
#include "relaytransport/transport.h"

namespace movra::session {

namespace {

constexpr size_t kMaxSessionIDBytes = 128;

// White space (Unicode's) trimmed from both ends.
std::string Trim(std::string_view text) { return std::string(winbackend::TrimSpace(text)); }

// The length is in bytes, not characters: 128 pass, 129 do not. Callers trim first, so the search
// finds white space left inside the id.
bool ValidSessionInput(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionIDBytes &&
         id.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Fills in just the hooks left empty, so a caller can replace one source, such as the driver list,
// and keep the system's for the rest.
Options WithDefaults(Options options) {
  if (!options.Drivers) {
    options.Drivers = [] { return winbackend::ListDrivers(); };
  }
  if (!options.ReadRegistryProfile) {
    options.ReadRegistryProfile =
        [](const winbackend::Driver& driver) -> core::Result<j2534::RegistryProfilePtr> {
      auto profile = winbackend::ReadRegistryProfile(winbackend::DefaultMachine(), driver);
      if (!profile) return core::Fail(profile.error());
      // A driver without a profile is a success with a null pointer, which callers must tell apart
      // from an error.
      if (!*profile) return j2534::RegistryProfilePtr();
      return std::make_shared<const j2534::RegistryProfile>(std::move(**profile));
    };
  }
  if (!options.ListenPipe) {
    options.ListenPipe = []() -> core::Result<net::ListenerPtr> {
      auto listener = winbackend::ListenPipe();
      if (!listener) return core::Fail(listener.error());
      return net::ListenerPtr(std::move(*listener));
    };
  }
  if (!options.AcquireDevice) {
    options.AcquireDevice = [] { return winbackend::AcquireDevice(); };
  }
  return options;
}

}  // namespace

core::Json SnapshotToJson(const Snapshot& s) {
  core::Json j = core::Json::object();
  j["runId"] = s.RunID;
  j["revision"] = s.Revision;
  j["mode"] = s.Mode;
  j["status"] = s.Status;
  j["relayAddress"] = s.RelayAddress;
  j["sessionId"] = s.SessionID;
  j["driverName"] = s.DriverName;
  j["driverReady"] = s.DriverReady;
  j["deviceOpened"] = s.DeviceOpened;
  j["occupied"] = s.Occupied;
  j["direct"] = s.Direct;
  j["relayMs"] = s.RelayMS;
  j["roundTripMs"] = s.RoundTripMS;
  j["vendorMs"] = s.VendorMS;
  j["rxBytes"] = s.RxBytes;
  j["txBytes"] = s.TxBytes;
  j["lastError"] = s.LastError;
  return j;
}

core::Json ServerInputToJson(const ServerInput& input) {
  core::Json j = core::Json::object();
  j["relayAddress"] = input.RelayAddress;
  j["driverId"] = input.DriverID;
  return j;
}

core::Json ClientInputToJson(const ClientInput& input) {
  core::Json j = core::Json::object();
  j["relayAddress"] = input.RelayAddress;
  j["sessionId"] = input.SessionID;
  return j;
}

core::Status ValidateRelayAddress(std::string_view address) {
  if (relaytransport::ValidAddress(address)) return core::Ok();
  return core::Fail(std::string(kErrInvalidRelayAddress));
}

std::shared_ptr<Manager> Manager::New(Options options, Timings timings, Bridges bridges) {
  if (!bridges.Host) bridges.Host = MakeServeHost({});
  if (!bridges.Pipes) bridges.Pipes = MakeServePipes({});
  return std::shared_ptr<Manager>(
      new Manager(WithDefaults(std::move(options)), timings, std::move(bridges)));
}

Manager::Manager(Options options, Timings timings, Bridges bridges)
    : options_(std::move(options)), timings_(timings), bridges_(std::move(bridges)) {
  state_.Status = std::string(kStatusIdle);
}

Manager::~Manager() {
  std::vector<core::RunThreads<SessionRun>::Entry> tasks;
  {
    std::lock_guard lock(mu_);
    // Set under the lock before the tasks are taken, so no later Start can add one that would be
    // missed.
    closing_ = true;
    if (current_) current_->Cancel();
    tasks = tasks_.TakeAll();
  }
  // Joined without the lock, because a run that is ending needs mu_ in Finish and would otherwise
  // wait for ever.
  core::RunThreads<SessionRun>::JoinAll(tasks);
}

void Manager::SetSink(SnapshotSink sink) {
  // An empty function becomes null, so Emit has one thing to test. An emission that already copied
  // the old sink keeps it alive and may still call it after SetSink returns.
  SinkPtr next = sink ? std::make_shared<const SnapshotSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(mu_);
  sink_ = std::move(next);
}

Snapshot Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  // Stays true while a run is stopping, until Finish clears current_.
  return current_ != nullptr;
}

// With a directory or a channel opener set, the relay address is cleared and not validated, so
// even a malformed one does not stop a start.
bool Manager::AddressIgnored() const {
  return options_.Directory != nullptr || static_cast<bool>(options_.OpenChannel);
}

StartResult Manager::StartServer(ServerInput input) {
  input.RelayAddress = Trim(input.RelayAddress);
  input.DriverID = Trim(input.DriverID);
  if (AddressIgnored()) {
    input.RelayAddress.clear();
  } else if (auto valid = ValidateRelayAddress(input.RelayAddress); !valid) {
    return {Snapshot(), valid};
  }
  if (input.DriverID.empty()) return {Snapshot(), core::Fail(std::string(kErrSelectDriver))};
  // Copied first because the whole input is moved in the same call below.
  std::string address = input.RelayAddress;
  return Start(kModeServer, std::move(address), std::move(input), options_.ChannelID);
}

StartResult Manager::StartClient(ClientInput input) {
  input.RelayAddress = Trim(input.RelayAddress);
  input.SessionID = Trim(input.SessionID);
  if (AddressIgnored()) {
    input.RelayAddress.clear();
  } else if (auto valid = ValidateRelayAddress(input.RelayAddress); !valid) {
    return {Snapshot(), valid};
  }
  if (!ValidSessionInput(input.SessionID)) {
    return {Snapshot(), core::Fail(std::string(kErrInvalidSessionID))};
  }
  return Start(kModeClient, std::move(input.RelayAddress), {}, std::move(input.SessionID));
}

StartResult Manager::Start(std::string_view mode, std::string address, ServerInput server,
                           std::string session_id) {
  // Must come before the lock: ReapTasks takes mu_ itself.
  ReapTasks();
  std::unique_lock lock(mu_);
  // A run that is still stopping counts as busy too, and the caller gets the present state along
  // with the error.
  if (closing_ || current_) return {state_, core::Fail(std::string(kErrBusy))};
  auto run = std::make_shared<SessionRun>(this, mode, std::move(address), std::move(server),
                                          std::move(session_id), state_.RunID + 1);
  current_ = run;
  // Written with its namespace because inside the class the plain name means the method
  // Snapshot().
  session::Snapshot fresh;
  fresh.RunID = run->ID();
  // Goes on across runs and does not restart: after run 1 at revision 5 comes run 2 at revision 6.
  fresh.Revision = state_.Revision + 1;
  fresh.Mode = std::string(mode);
  fresh.Status = std::string(kStatusConnecting);
  fresh.RelayAddress = run->Address();
  state_ = fresh;
  SinkPtr sink = sink_;
  // The task starts under the lock so that the destructor always finds it in tasks_.
  tasks_.Start(run, [run] { run->Execute(); });
  lock.unlock();

  // The new task is already running, so its first update may reach the sink before this snapshot.
  // The higher Revision marks the newer one.
  Emit(sink, fresh);
  return {std::move(fresh), core::Ok()};
}

Snapshot Manager::Stop() {
  std::unique_lock lock(mu_);
  // With nothing to stop, or a stop under way, the state goes back unchanged with no new revision,
  // so repeated calls are harmless.
  if (!current_ || state_.Status == kStatusStopping) return state_;
  state_.Status = std::string(kStatusStopping);
  ++state_.Revision;
  session::Snapshot snapshot = state_;
  SinkPtr sink = sink_;
  // Only asks the run to end. The status stays at stopping until Finish replaces it.
  current_->Cancel();
  lock.unlock();
  Emit(sink, snapshot);
  return snapshot;
}

core::Status Manager::Shutdown(const core::Context& ctx) {
  std::shared_ptr<SessionRun> run;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Kept before Stop, since Finish may clear current_ at any moment after the lock is released.
    run = current_;
  }
  Stop();
  if (!run) return core::Ok();
  std::optional<core::Error> failed;
  core::Select().Recv(run->Done()).Done(ctx, [&] { failed = ctx.Err(); }).Run();
  // The wait was cut short and the run may still be going. closing_ stays set, so later starts are
  // refused, and the destructor joins the thread.
  if (failed) return core::Fail(*failed);
  return core::Ok();
}

void Manager::Update(const SessionRun* run, const Change& change) {
  std::unique_lock lock(mu_);
  // Drops late reports from an earlier run, and those that would overwrite the stopping status.
  if (current_.get() != run || state_.Status == kStatusStopping) return;
  // The change runs with mu_ held, so it must not call the Manager. Returning false means nothing
  // changed: no new revision and no emission.
  if (!change(state_)) return;
  ++state_.Revision;
  session::Snapshot snapshot = state_;
  SinkPtr sink = sink_;
  lock.unlock();
  Emit(sink, std::move(snapshot));
}

void Manager::Finish(SessionRun* run, const core::Status& result) {
  // An error after a cancel is the result of the stop, so the run then ends as idle and not as
  // failed.
  const bool stopped = run->Context().Err().has_value();
  std::unique_lock lock(mu_);
  if (current_.get() == run) current_.reset();
  // Starts from an empty snapshot, so driver, session id and timings go, while mode, address and
  // byte counts are carried over.
  session::Snapshot next;
  next.RunID = state_.RunID;
  next.Revision = state_.Revision + 1;
  next.Mode = run->Mode();
  next.RelayAddress = run->Address();
  next.RxBytes = run->RxBytes();
  next.TxBytes = run->TxBytes();
  next.Status = std::string(kStatusIdle);
  if (!result && !stopped) {
    next.Status = std::string(kStatusFailed);
    next.LastError = result.error().Text();
  }
  state_ = next;
  SinkPtr sink = sink_;
  // Closed after state_ is set and under the lock, so a woken Shutdown finds the final state. The
  // last emission may still follow.
  run->Done().Close();
  lock.unlock();
  Emit(sink, std::move(next));
}

void Manager::Emit(const SinkPtr& sink, session::Snapshot snapshot) {
  if (sink) (*sink)(std::move(snapshot));
}

void Manager::ReapTasks() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended = tasks_.TakeExited([](const SessionRun& run) { return run.Exited(); });
  }
  // Joined outside the lock, so other calls are not held up by a thread that is still winding
  // down.
  core::RunThreads<SessionRun>::Join(ended);
}

}  // namespace movra::session
