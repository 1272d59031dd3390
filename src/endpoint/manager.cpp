/*
 * Turns start requests into session tasks and folds what those tasks report into one state record.
 * StartServer and StartClient clean and check their input and meet in Start, which makes the run
 * current_ and launches its thread; the run reports through Update, Log and LogPath, and Finish
 * frees the slot for the next start. Start, Stop, Update, Log and Finish share one pattern: change
 * state_ under mu_, raise Revision, copy the snapshot and the sink pointer, unlock, then Emit.
 */
#include "endpoint/manager.h"

#include <algorithm>
#include <utility>

#include "core/select.h"
#include "core/timefmt.h"
#include "endpoint/session_run.h"
#include "relaytransport/transport.h"

namespace movra::endpoint {

namespace {

constexpr size_t kLogRingSize = 100;
constexpr size_t kMaxSessionIDBytes = 128;

// The result is a view into text, so callers make a string of it before assigning over the source.
// For "  a b " first is 2 and last is 4, so the length 4 - 2 + 1 = 3 gives "a b".
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  // Blank or empty text ends here; substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The limit counts bytes, not characters. Callers trim first, so the search is for whitespace
// inside the ID: "ab cd" is refused.
bool ValidSessionInput(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSessionIDBytes &&
         id.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::shared_ptr<Manager> Manager::New(std::shared_ptr<Adapter> adapter, Options options,
                                      Timings timings) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Manager>(new Manager(std::move(adapter), std::move(options), timings));
}

Manager::Manager(std::shared_ptr<Adapter> adapter, Options options, Timings timings)
    : adapter_(std::move(adapter)), options_(std::move(options)), timings_(timings) {
  state_.Status = kStatusIdle;
  auto guid = LoadSettings(options_.SettingsPath);
  if (guid) {
    settings_.GUID = std::move(*guid);
  } else {
    // No other thread can know the object yet, so the missing lock is harmless. Revision stays 0:
    // the line belongs to the initial state.
    AppendLogLocked(kLogSettingsUnreadable);
  }
}

Manager::~Manager() {
  std::vector<core::RunThreads<SessionRun>::Entry> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (current_) current_->Cancel();
    tasks = tasks_.TakeAll();
  }
  // Joined after mu_ is released, because an ending run takes mu_ in Finish and would otherwise
  // never get there.
  core::RunThreads<SessionRun>::JoinAll(tasks);
}

core::Result<std::vector<Interface>> Manager::Interfaces(const core::Context& ctx) {
  return adapter_->Interfaces(ctx);
}

void Manager::SetEventSink(EventSink sink) {
  // An empty function becomes a null pointer, which Emit tests. Holding the sink by shared pointer
  // lets a call under way finish on the old sink after a replacement.
  SinkPtr next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(mu_);
  sink_ = std::move(next);
}

Snapshot Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

Settings Manager::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

bool Manager::AddressIgnored() const {
  return options_.Directory != nullptr || static_cast<bool>(options_.OpenChannel);
}

StartResult Manager::StartServer(ServerInput input) {
  input.RelayAddress = std::string(Trim(input.RelayAddress));
  input.GUID = std::string(Trim(input.GUID));
  if (AddressIgnored()) {
    input.RelayAddress.clear();
  } else if (!relaytransport::ValidAddress(input.RelayAddress)) {
    // Snapshot() locks mu_ itself, so this form is only for places that do not hold it; Start has
    // to use SnapshotLocked.
    return {Snapshot(), core::Fail(NewError(kCodeInvalidAddress, kMsgInvalidAddress))};
  }
  if (input.GUID.empty()) {
    return {Snapshot(), core::Fail(NewError(kCodeInvalidInput, kMsgInvalidInput))};
  }
  return Start(kModeServer, std::move(input), {});
}

StartResult Manager::StartClient(ClientInput input) {
  input.RelayAddress = std::string(Trim(input.RelayAddress));
  input.SessionID = std::string(Trim(input.SessionID));
  if (AddressIgnored()) {
    input.RelayAddress.clear();
  } else if (!relaytransport::ValidAddress(input.RelayAddress)) {
    return {Snapshot(), core::Fail(NewError(kCodeInvalidAddress, kMsgInvalidAddress))};
  }
  if (!ValidSessionInput(input.SessionID)) {
    return {Snapshot(), core::Fail(NewError(kCodeInvalidSession, kMsgInvalidSession))};
  }
  return Start(kModeClient, {}, std::move(input));
}

StartResult Manager::Start(std::string_view mode, ServerInput server, ClientInput client) {
  // Has to come before the lock below: ReapTasks takes mu_ itself and may wait for a thread.
  ReapTasks();
  std::unique_lock lock(mu_);
  // A stopping run still occupies current_ until its Finish, so a start in that time is refused as
  // busy.
  if (closing_ || current_) {
    return {SnapshotLocked(), core::Fail(NewError(kCodeBusy, kMsgBusy))};
  }
  // Read before server is moved into the run below. A client start leaves the GUID alone and hands
  // the earlier one to its run for saving.
  if (mode == kModeServer) settings_.GUID = server.GUID;
  const std::string guid_to_save = settings_.GUID;
  auto run = std::make_shared<SessionRun>(this, mode, std::move(server), state_.RunID + 1,
                                          std::move(client));
  current_ = run;

  // Starting from an empty record clears the last run's error, members and statistics. Revision
  // and Logs are carried over, so numbering and log lines continue across runs.
  endpoint::Snapshot fresh;
  fresh.RunID = run->ID();
  fresh.Revision = state_.Revision;
  fresh.Mode = std::string(mode);
  fresh.Status = kStatusConnecting;
  fresh.RelayAddress = run->Address();
  fresh.Logs = std::move(state_.Logs);
  state_ = std::move(fresh);
  AppendLogLocked(kLogStarting);
  ++state_.Revision;
  endpoint::Snapshot snapshot = SnapshotLocked();
  SinkPtr sink = sink_;
  // The task starts under the lock so that the destructor always finds it in tasks_.
  tasks_.Start(run, [run, guid_to_save] { run->Execute(guid_to_save); });
  lock.unlock();

  Emit(sink, kEventState, snapshot);
  return {std::move(snapshot), core::Ok()};
}

Snapshot Manager::Stop() {
  std::unique_lock lock(mu_);
  if (!current_ || state_.Status == kStatusStopping) return SnapshotLocked();
  // Set in the same locked step as the cancel: from here Update drops the run's changes, so none
  // of them can replace the stopping status.
  state_.Status = kStatusStopping;
  ++state_.Revision;
  endpoint::Snapshot snapshot = SnapshotLocked();
  SinkPtr sink = sink_;
  // Called before unlocking, since Finish may reset current_ as soon as mu_ is free.
  current_->Cancel();
  lock.unlock();
  Emit(sink, kEventState, snapshot);
  return snapshot;
}

core::Status Manager::Shutdown(const core::Context& ctx) {
  std::shared_ptr<SessionRun> run;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // This copy keeps the run, and the Done channel waited on below, alive after Finish has reset
    // current_.
    run = current_;
  }
  if (!run) return core::Ok();
  Stop();
  std::optional<core::Error> failed;
  core::Select().Recv(run->Done()).Done(ctx, [&] { failed = ctx.Err(); }).Run();
  if (failed) return core::Fail(*failed);
  return core::Ok();
}

void Manager::Update(const SessionRun* run, std::string_view kind, const Change& change) {
  std::unique_lock lock(mu_);
  if (current_.get() != run || state_.Status == kStatusStopping) return;
  // The callback runs under mu_, so it must not call a method that locks. Returning false means
  // nothing changed: no new revision, no event.
  if (!change(state_)) return;
  ++state_.Revision;
  endpoint::Snapshot snapshot = SnapshotLocked();
  SinkPtr sink = sink_;
  lock.unlock();
  Emit(sink, kind, std::move(snapshot));
}

bool Manager::Log(SessionRun* run, std::string_view message) {
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (current_.get() != run) return false;
  // The interval counts from the last accepted line. With 250 ms, lines at 0, 100 and 260 ms give
  // two entries: the second is dropped and does not delay the third.
  if (run->last_log_ && now - *run->last_log_ < timings_.log_interval) return false;
  run->last_log_ = now;
  AppendLogLocked(message);
  ++state_.Revision;
  endpoint::Snapshot snapshot = SnapshotLocked();
  SinkPtr sink = sink_;
  lock.unlock();
  Emit(sink, kEventLog, std::move(snapshot));
  return true;
}

void Manager::LogPath(const SessionRun* run, std::string_view message) {
  // Goes through Update for its checks on the current and stopping run, and because
  // AppendLogLocked needs mu_ held.
  Update(run, kEventLog, [&](endpoint::Snapshot&) {
    AppendLogLocked(message);
    return true;
  });
}

void Manager::Finish(SessionRun* run, const std::optional<core::Error>& error) {
  std::unique_lock lock(mu_);
  if (current_.get() == run) current_.reset();
  state_.Status = kStatusIdle;
  state_.DeviceName.clear();
  state_.SessionID.clear();
  state_.AssignedIP.clear();
  state_.Prefix = 0;
  state_.Members.clear();
  state_.TCPConnections.clear();
  state_.Stats = run->counters_.Load();
  std::string line(kLogStopped);
  if (error) {
    // An error without an OperationError gets this general pair, so its own text stays out of the
    // snapshot and the log ring.
    OperationError coded{std::string(kCodeOperationFailed), std::string(kMsgOperationFailed)};
    if (const auto* found = error->As<OperationError>()) coded = *found;
    state_.Status = kStatusFailed;
    state_.ErrorCode = coded.Code;
    state_.ErrorMessage = coded.Message;
    line = coded.Message;
  }
  AppendLogLocked(line);
  ++state_.Revision;
  endpoint::Snapshot snapshot = SnapshotLocked();
  SinkPtr sink = sink_;
  // Closed once the state is final and before mu_ is released, so a woken Shutdown cannot read a
  // half-finished record. The last event goes out afterwards and may still be under way when
  // Shutdown returns.
  run->done_.Close();
  lock.unlock();
  Emit(sink, kEventState, std::move(snapshot));
}

void Manager::AppendLogLocked(std::string_view message) {
  state_.Logs.push_back(
      LogEntry{core::FormatRFC3339Local(std::chrono::system_clock::now()), std::string(message)});
  // Drops only the surplus at the front: 101 entries lose the oldest one.
  if (state_.Logs.size() > kLogRingSize) {
    state_.Logs.erase(state_.Logs.begin(),
                      state_.Logs.begin() + static_cast<long>(state_.Logs.size() - kLogRingSize));
  }
}

void Manager::Emit(const SinkPtr& sink, std::string_view kind, endpoint::Snapshot snapshot) {
  if (sink) (*sink)(Event{std::string(kind), std::move(snapshot)});
}

void Manager::ReapTasks() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    // Only threads whose run has set exited_ are taken; they are joined outside the lock so that
    // the wait does not hold up other callers.
    ended = tasks_.TakeExited([](const SessionRun& run) { return run.exited_.load(); });
  }
  core::RunThreads<SessionRun>::Join(ended);
}

}  // namespace movra::endpoint
