// The page bridge: the page's calls of the bound service and of the window, and the service's
// events to the page.
//
// Page to host: one JSON text per message (see frontend/src/bridge.js): {"type":"call","id":N,
// "method":M,"args":[...]}, {"type":"cancel","id":N}, {"type":"ready"}. Only the methods of the
// allow-list below can be reached: the page methods of the workspace service under
// kServicePrefix, and the window's own "shell:" methods. Everything else that the service or the
// shell offers (Run, Shutdown, the tray feed, ...) has no name here and so no way in. Each call's
// arguments are checked against the method's argument kinds before it runs; an unknown method or
// a wrong argument is an error answer, never a crash.
//
// Each call runs on a task of its own with a context of its own, cancelled by the page's cancel
// message or by Close. Its answer is one AnswerFunc call, from that task: the result as a JSON
// value, or the error's text. The bridge never logs arguments or results, and wipes the parsed
// message and the call's arguments once they are used (WipeJson); the answer's holder wipes it.
//
// The tasks run on worker threads that the bridge keeps: a call takes a worker that waits idle,
// or starts a new one when none does, up to kMaxWorkers; beyond them calls wait in a queue of at
// most kMaxQueuedCalls, in order, and a call beyond that is answered kBridgeBusy at once. The page
// is outside input: however it floods the bridge, the threads stay at the cap and every call is
// answered. A worker idle for kWorkerIdleLife ends. (A thread made for each call would wait for
// the scheduler's next tick on a loaded machine before it first runs, where a waiting worker that
// is woken runs at once: that wait was most of a short call's time.)
//
// Thread safety: Bind before the first Handle; Handle and Close from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"

namespace movra::desktop {

// The service's full name; page methods are called as kServicePrefix + "." + name.
inline constexpr std::string_view kServicePrefix = "movra/internal.WorkspaceService";
inline constexpr std::string_view kShellMinimise = "shell:minimise";
inline constexpr std::string_view kShellClose = "shell:close";
inline constexpr std::string_view kShellBeginDrag = "shell:beginDrag";
inline constexpr std::string_view kShellOpenURL = "shell:openURL";
inline constexpr std::string_view kShellSetClipboard = "shell:setClipboard";

// How long a worker waits idle for the next call before it ends.
inline constexpr std::chrono::seconds kWorkerIdleLife{30};
// The most worker threads at once, and the most calls waiting for one. The page's own calls in
// flight stay far below: a few long ones (a share, a connection, a sign-in) beside its polling.
inline constexpr size_t kMaxWorkers = 16;
inline constexpr size_t kMaxQueuedCalls = 64;

// Error texts of the bridge itself.
inline constexpr std::string_view kUnknownMethod = "unknown method";
inline constexpr std::string_view kBadArguments = "invalid arguments";
inline constexpr std::string_view kNotAvailable = "NotImplemented";
inline constexpr std::string_view kBridgeClosed = "bridge closed";
inline constexpr std::string_view kBridgeBusy = "Movra 正忙，请稍后再试。";

enum class ArgKind { kString, kBool, kObject, kStringList };

struct AllowedMethod {
  std::string_view name;  // "GetAppState", or a "shell:" name
  std::vector<ArgKind> args;
};

// The allow-list: every method the page can reach, with its argument kinds.
std::span<const AllowedMethod> AllowedMethods();
// The allowed for a full method name as the page sends it, or nullptr.
const AllowedMethod* FindAllowedMethod(std::string_view full_name);

class Bridge {
 public:
  // The method's work: arguments already checked against its kinds.
  using MethodFunc =
      std::function<core::Result<core::Json>(const core::Context& ctx, const core::Json& args)>;
  // One answer: a JSON result, or the error text.
  using AnswerFunc = std::function<void(core::Result<core::Json> answer)>;

  Bridge();
  ~Bridge() { Close(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Installs the work of an allowed method (its short name); fails for a name outside the
  // allow-list. An allowed method without work answers kNotAvailable.
  core::Status Bind(std::string_view name, MethodFunc fn);

  // Handles one message of the page. `answer` is called exactly once: for a call when it ends
  // (on the call's task, or at once for a refused call), for every other message at once with
  // null. Messages that do not parse or have an unknown type are answered with null and dropped.
  void Handle(std::string_view message, AnswerFunc answer);

  // True once the page has said it listens (reset by PageGone).
  bool PageReady() const;
  // The page went away (reload, navigation): its calls are cancelled.
  void PageGone();

  // Cancels every call, waits for their tasks and for the workers to end; later calls are
  // answered kBridgeClosed.
  void Close();

  // The worker threads alive now (for tests).
  size_t Workers() const;

 private:
  void Call(const core::Json& message, AnswerFunc answer);
  void CancelCall(const core::Json& message);
  // Whether a new task finds a worker or a place in the queue; mu_ held.
  bool RoomLocked() const;
  // Hands a task to an idle worker, to a new one below the cap, or to the queue; mu_ held, and
  // RoomLocked true.
  void RunLocked(std::function<void()> task);
  // A worker's life: tasks until Close, or until it waited kWorkerIdleLife for none.
  void Work();

  std::map<std::string, MethodFunc, std::less<>> methods_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool ready_ = false;
  struct Flight {
    uint64_t serial = 0;
    core::CancelFunc cancel;
  };
  std::map<int64_t, Flight> calls_;  // in flight, by the page's id
  uint64_t serial_ = 0;
  core::WaitGroup tasks_;
  std::deque<std::function<void()>> queued_;  // tasks no worker took yet
  std::condition_variable work_;              // a task queued, or the bridge closed
  std::condition_variable workers_gone_;      // the last worker ended
  size_t workers_ = 0, idle_ = 0, busy_ = 0;  // busy_: running a task
};

// Overwrites every string in `value` with zeros: the page's messages, a call's arguments and its
// answer may carry passwords (a sign-in, a share, a remembered password).
void WipeJson(core::Json& value);

// Checks a call's arguments against the kinds; the error names the first bad one.
core::Status CheckArguments(const AllowedMethod& allowed, const core::Json& args);

}  // namespace movra::desktop
