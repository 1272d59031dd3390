/*
 * Takes JSON messages from the page, lets through only methods named in a fixed table with
 * arguments of the right kinds, and runs each accepted call on a small pool of detached worker
 * threads. Handle sorts messages into call, cancel and ready; Call checks, registers and queues;
 * Work runs the task, which removes its own entry and then answers. One mutex, mu_, guards the
 * running calls, the queue, the worker counts and the ready and closed flags, and methods named
 * ...Locked expect it held. Methods are bound before calls arrive. Close refuses new calls,
 * cancels the rest and waits for tasks and workers to end.
 */
#include "desktop/bridge.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/secure_zero.h"
#include "net/tls.h"

namespace movra::desktop {

namespace {

using enum ArgKind;

// The page methods of the workspace service, with the arguments the page passes (the call's
// context is the bridge's own, never an argument), then the window's methods.
const std::vector<AllowedMethod>& Table() {
  // Built on first use and not changed afterwards, so the span from AllowedMethods and the
  // pointers from FindAllowedMethod stay valid. Lookup is by exact name, and the length of the
  // kind list is the exact number of arguments a call must bring.
  static const std::vector<AllowedMethod> table = {
      {"GetAppState", {}},
      {"GetShareState", {}},
      {"GetOutgoingSessions", {}},
      {"GetIncomingSessions", {}},
      {"GetUserInfo", {}},
      {"GetConnectionHistory", {}},
      {"GetSessionDetail", {kString}},
      {"RespondToConnection", {kString, kBool}},
      {"GetRelayDiagnostics", {}},
      {"GetNetworkStatus", {}},
      {"ListNetworkAdapters", {}},
      {"ListJ2534Devices", {}},
      {"RefreshDevices", {}},
      {"GetJ2534Installation", {}},
      {"PrepareJ2534Installation", {}},
      {"InstallJ2534", {}},
      {"UninstallJ2534", {}},
      {"CheckForUpdates", {}},
      {"StartShare", {kObject}},
      {"StopShare", {}},
      {"CopyShareID", {}},
      {"CopySharePassword", {}},
      {"GetRemoteShareStatuses", {kStringList}},
      {"Login", {kObject}},
      {"RegisterUser", {kObject}},
      {"SendRegistrationCode", {kString, kString}},
      {"SendPasswordResetCode", {kString, kString}},
      {"ResetPassword", {kObject}},
      {"Connect", {kString, kString}},
      {"Disconnect", {kString}},
      {"GetSavedRemoteConnectionRecords", {}},
      {"GetSavedRemoteConnections", {}},
      {"RenameSavedRemoteConnection", {kString, kString}},
      {"RemoveSavedRemoteConnection", {kString}},
      {"Logout", {}},
      {"LoginWithGoogle", {}},
      {"ReplaceGoogleLogin", {}},
      {"LinkGoogleAccount", {}},
      {"GetLoginHistory", {}},
      {"RemoveLoginHistoryEmail", {kString}},
      {"ClearLoginHistory", {}},
      {"GetRememberedPassword", {kString}},
      {"GetSettings", {}},
      {"SaveSettings", {kObject}},
      {"GetSharePreference", {}},
      {"SetRemoteOnlyOnline", {kString, kBool}},
      {kShellMinimise, {}},
      {kShellClose, {}},
      {kShellBeginDrag, {}},
      {kShellOpenURL, {kString}},
      {kShellSetClipboard, {kString}},
  };
  return table;
}

std::string_view KindName(ArgKind kind) {
  switch (kind) {
    case kString:
      return "a string";
    case kBool:
      return "a boolean";
    case kObject:
      return "an object";
    case kStringList:
      return "a list of strings";
  }
  return "?";
}

// Checks the outer shape only: a null matches no kind, and an object passes whatever its fields
// are, so the bound method has to check those itself.
bool Matches(ArgKind kind, const core::Json& v) {
  switch (kind) {
    case kString:
      return v.is_string();
    case kBool:
      return v.is_boolean();
    case kObject:
      return v.is_object();
    case kStringList:
      // An empty list passes, since no element breaks the rule; ["a", 1] fails at its second
      // element.
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

// The short name of a full one, for the table's lookup ("" when it is neither form).
std::string_view ShortName(std::string_view full) {
  if (full.starts_with("shell:")) return full;
  const std::string_view prefix = kServicePrefix;
  // With a prefix P, "P.Login" gives "Login", while "P." and a bare "Login" both give "". The size
  // test comes first, so that the index of the dot is in range.
  if (full.size() > prefix.size() + 1 && full.substr(0, prefix.size()) == prefix &&
      full[prefix.size()] == '.') {
    return full.substr(prefix.size() + 1);
  }
  return {};
}

}  // namespace

std::span<const AllowedMethod> AllowedMethods() { return Table(); }

// Walks lists and objects down to their strings and zeroes each in place; object keys, numbers and
// booleans are left as they are. The recursion goes as deep as the value does, which for messages
// is bounded by the max_depth given in Handle.
void WipeJson(core::Json& value) {
  if (value.is_string()) {
    core::SecureZero(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) WipeJson(item);
  }
}

const AllowedMethod* FindAllowedMethod(std::string_view full_name) {
  const std::string_view name = ShortName(full_name);
  if (name.empty()) return nullptr;
  for (const auto& allowed : Table()) {
    if (allowed.name == name) return &allowed;
  }
  return nullptr;
}

// The count is compared before the kinds, so indexing args by the table's positions stays in
// range. For RespondToConnection, ["x", "yes"] has the right count but fails with argument 2 must
// be a boolean. The messages name positions and kinds, not the values passed, which may be secret.
core::Status CheckArguments(const AllowedMethod& allowed, const core::Json& args) {
  if (!args.is_array()) {
    return core::Fail(fmt::format("{}: arguments must be a list", kBadArguments));
  }
  if (args.size() != allowed.args.size()) {
    return core::Fail(fmt::format("{}: {} takes {} argument(s), got {}", kBadArguments,
                                  allowed.name, allowed.args.size(), args.size()));
  }
  for (size_t i = 0; i < allowed.args.size(); ++i) {
    if (!Matches(allowed.args[i], args[i])) {
      return core::Fail(fmt::format("{}: argument {} of {} must be {}", kBadArguments, i + 1,
                                    allowed.name, KindName(allowed.args[i])));
    }
  }
  return core::Ok();
}

Bridge::Bridge() { std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background()); }

// Accepts only names in the table's short form, and binding a name again replaces the earlier
// function. It writes methods_ without taking mu_, and Call reads it the same way, so binding must
// not overlap with calls.
core::Status Bridge::Bind(std::string_view name, MethodFunc fn) {
  for (const auto& allowed : Table()) {
    if (allowed.name == name) {
      methods_[std::string(name)] = std::move(fn);
      return core::Ok();
    }
  }
  return core::Fail(fmt::format("{}: {}", kUnknownMethod, name));
}

void Bridge::Handle(std::string_view message, AnswerFunc answer) {
  auto parsed = core::ParseJson(message, {.max_depth = 64});
  if (!parsed || !parsed->is_object()) {
    // A message that can't be read gets an empty result rather than an error, as does one of an
    // unknown type further down.
    answer(core::Json());
    return;
  }
  const core::Json* type = core::JsonFind(*parsed, "type");
  const std::string kind = type && type->is_string() ? type->get<std::string>() : "";
  if (kind == "call") {
    Call(*parsed, std::move(answer));
    // Call works on its own copy of the arguments, so the parsed message still holds the strings
    // and is wiped separately.
    WipeJson(*parsed);
    return;
  }
  if (kind == "cancel") {
    CancelCall(*parsed);
  } else if (kind == "ready") {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  answer(core::Json());
}

void Bridge::Call(const core::Json& message, AnswerFunc answer) {
  const core::Json* id_value = core::JsonFind(message, "id");
  const core::Json* method = core::JsonFind(message, "method");
  const core::Json* args_value = core::JsonFind(message, "args");
  auto id = id_value ? core::JsonInt(*id_value, 1) : core::Result<int64_t>(core::Fail("no id"));
  if (!id) {
    answer(core::Fail(fmt::format("{}: the call needs a positive integer id", kBadArguments)));
    return;
  }
  const AllowedMethod* allowed =
      method && method->is_string() ? FindAllowedMethod(method->get<std::string>()) : nullptr;
  if (allowed == nullptr) {
    answer(core::Fail(std::string(kUnknownMethod)));
    return;
  }
  // A call without args counts as one with an empty list, which suits the methods that take none.
  core::Json args = args_value ? *args_value : core::Json::array();
  // Wiped when a refusal leaves it here (a call that runs takes it along).
  struct WipeAtEnd {
    core::Json& value;
    ~WipeAtEnd() { WipeJson(value); }
  } wipe_args{args};
  if (auto st = CheckArguments(*allowed, args); !st) {
    answer(core::Fail(st.error()));
    return;
  }
  auto fn = methods_.find(allowed->name);
  if (fn == methods_.end()) {
    answer(core::Fail(std::string(kNotAvailable)));
    return;
  }
  core::Context call_ctx;
  core::CancelFunc cancel;
  uint64_t serial = 0;
  {
    // The closed, id and room checks share one lock with the registration and tasks_.Add, so Close
    // can't start waiting between a passed check and the task being counted.
    std::lock_guard lock(mu_);
    if (closed_) {
      answer(core::Fail(std::string(kBridgeClosed)));
      return;
    }
    if (calls_.contains(*id)) {
      answer(core::Fail(fmt::format("{}: call id {} is in use", kBadArguments, *id)));
      return;
    }
    if (!RoomLocked()) {
      answer(core::Fail(std::string(kBridgeBusy)));
      return;
    }
    std::tie(call_ctx, cancel) = core::WithCancel(ctx_);
    // The serial tells apart calls that reuse an id. If call 1 has serial 5 when the page goes,
    // and the new page's call 1 gets serial 6, the old task finds 6 under its id and leaves that
    // entry alone.
    serial = ++serial_;
    calls_[*id] = {serial, cancel};
    tasks_.Add(1);
    RunLocked([this, id = *id, serial, call_ctx, cancel, work = fn->second, args = std::move(args),
               answer = std::move(answer)]() mutable {
      auto result = work(call_ctx, args);
      WipeJson(args);
      {
        // PageGone may have dropped the entry and a new page reuse the id: remove only our own.
        std::lock_guard lock(mu_);
        auto it = calls_.find(id);
        if (it != calls_.end() && it->second.serial == serial) calls_.erase(it);
      }
      cancel();
      // The entry is gone by now, so the page may reuse the id as soon as it sees the answer. Done
      // comes last, so that Close waits until the answer has been handed over.
      answer(std::move(result));
      tasks_.Done();
    });
  }
}

bool Bridge::RoomLocked() const {
  // Every worker not running a task (waiting, or still starting) takes one queued task, and so
  // does each worker the cap still allows; what is left of the queue, this task with it, waits.
  const size_t takers = (workers_ - busy_) + (kMaxWorkers - workers_);
  const size_t pending = queued_.size() + 1;
  return pending <= takers + kMaxQueuedCalls;
}

void Bridge::RunLocked(std::function<void()> task) {
  queued_.push_back(std::move(task));
  // Each worker not running a task takes one queued task; a task beyond them gets a worker of its
  // own while the cap allows, else it waits for the next worker that is free.
  if (workers_ - busy_ >= queued_.size()) {
    work_.notify_one();
    return;
  }
  if (workers_ >= kMaxWorkers) return;
  // Counted before the thread starts, so the next call already sees this worker as one that can
  // take a task. The thread is detached, and this count is what Close waits on in place of a join.
  ++workers_;
  std::thread([this] { Work(); }).detach();
}

void Bridge::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Waits only when nothing is queued, so a worker that has finished one task goes straight on
    // to the next.
    if (queued_.empty() && !closed_) {
      ++idle_;
      work_.wait_for(lock, kWorkerIdleLife, [this] { return !queued_.empty() || closed_; });
      --idle_;
    }
    if (queued_.empty()) break;  // closed, or idle for its whole life
    auto task = std::move(queued_.front());
    queued_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the worker waits again
    lock.lock();
    --busy_;
  }
  lock.unlock();
  // As for every thread that may still be ending at exit: the TLS library's state first.
  net::ReleaseThreadState();
  lock.lock();
  // The last use of the bridge's members by this thread: once the count is 0 and the lock is
  // released, Close may return.
  if (--workers_ == 0) workers_gone_.notify_all();
}

void Bridge::CancelCall(const core::Json& message) {
  const core::Json* id_value = core::JsonFind(message, "id");
  if (id_value == nullptr) return;
  auto id = core::JsonInt(*id_value, 1);
  if (!id) return;
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(*id);
    if (it == calls_.end()) return;  // ended already: ignored
    // Copied out so that the cancel runs without mu_ held. The entry stays until the task itself
    // ends, so the id remains in use after a cancel.
    cancel = it->second.cancel;
  }
  cancel();
}

size_t Bridge::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

bool Bridge::PageReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Cancels the page's calls but leaves the bridge open for the next page. Tasks already running go
// on until they notice the cancel, and they still answer.
void Bridge::PageGone() {
  std::map<int64_t, Flight> calls;
  {
    std::lock_guard lock(mu_);
    ready_ = false;
    calls.swap(calls_);
  }
  for (auto& [id, flight] : calls) flight.cancel();
}

// Must not be called from a bound method or its answer, because tasks_.Wait would then wait for
// the very task that called it. A second call returns at once, without waiting for the first to
// finish.
void Bridge::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  PageGone();
  cancel_();
  tasks_.Wait();
  std::unique_lock lock(mu_);
  // Idle workers would otherwise sleep out their idle life; woken, they see closed_ with an empty
  // queue and leave.
  work_.notify_all();
  workers_gone_.wait(lock, [this] { return workers_ == 0; });
}

}  // namespace movra::desktop
