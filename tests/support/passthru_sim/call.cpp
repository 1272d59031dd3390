/*
 * Frames a call into the simulator with a Call object. Its constructor counts the call, runs the
 * faults that act beforehand and decides whether a status is imposed; Return fixes the outcome,
 * and the destructor logs it and updates the simulator's activity. Faults at load time use the
 * same matching, and a failure they leave is imposed on later calls other than GetLastError.
 * fault_mu guards the call counts, the simulator's own mutex its shared state, and the error text
 * is kept per thread.
 */
#include "call.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace movra::passthru_sim {
namespace {

// Per thread, so a failure on one thread doesn't overwrite the text another is about to read. It
// starts zeroed, which reads as an empty text.
thread_local char tls_error[PASSTHRU_TEXT_SIZE];

std::mutex fault_mu;
// Guarded by fault_mu. Made on first use: the load faults count their calls from the library's
// constructor, which the loader may run before this file's own initialisers.
std::map<std::string, uint32_t>& CallCounts() {
  static std::map<std::string, uint32_t> counts;
  return counts;
}
std::optional<std::pair<int32_t, std::string>> load_failure;  // set while loading only

// These actions run in Call's constructor. The others are left for the imposed status or for the
// call's own code to query through Has.
bool PreAction(FaultAction action) {
  switch (action) {
    case FaultAction::kHang:
    case FaultAction::kDelay:
    case FaultAction::kAbort:
    case FaultAction::kExit:
    case FaultAction::kStdout:
    case FaultAction::kSpawn:
      return true;
    default:
      return false;
  }
}

// After these no destructor runs, so the log line has to be written beforehand.
bool Terminal(FaultAction action) {
  return action == FaultAction::kHang || action == FaultAction::kAbort ||
         action == FaultAction::kExit;
}

// The faults that apply to this call of op, in script order; counts the call.
std::vector<const Fault*> MatchFaults(std::string_view op, std::optional<uint32_t> ioctl) {
  const Script& script = TheSim().script;
  std::lock_guard lock(fault_mu);
  // Counts whether or not a fault matches. A call with an ioctl gets a second count: for op "A"
  // and ioctl 3 the keys are "A" and "A#3", and a fault naming an ioctl is measured against the
  // second.
  const uint32_t nth = ++CallCounts()[std::string(op)];
  uint32_t nth_ioctl = 0;
  if (ioctl) nth_ioctl = ++CallCounts()[std::string(op) + "#" + std::to_string(*ioctl)];
  std::vector<const Fault*> out;
  for (const auto& fault : script.faults) {
    if (fault.op != op) continue;
    uint32_t n = nth;
    if (fault.ioctl) {
      if (!ioctl || *fault.ioctl != *ioctl) continue;
      n = nth_ioctl;
    }
    // With from 2 and times 3 this lets calls 2, 3 and 4 through; at call 5 the difference is 3
    // and the fault is over. Testing n < from first keeps the unsigned subtraction from wrapping.
    if (n < fault.from || n - fault.from >= fault.times) continue;
    // Points into the script's own list, which must therefore stay unchanged while a Call holds
    // the result.
    out.push_back(&fault);
  }
  return out;
}

// Leaves a child running that nobody here waits for, and writes its pid to the file so that it can
// be found. The child inherits descriptors not marked close-on-exec, such as stdout, so a pipe
// there stays open as long as it lives. If the spawn fails, no pid file is written.
void SpawnSleeper(const std::string& pid_file) {
  char name[] = "sleep", seconds[] = "3600";
  char* argv[] = {name, seconds, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return;
  const int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(pid) + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void RunPreAction(const Fault& fault, JsonLine& line) {
  if (Terminal(fault.action)) {
    line.Str("fault", fault.action == FaultAction::kHang    ? "hang"
                      : fault.action == FaultAction::kAbort ? "abort"
                                                            : "exit");
    WriteInspectLine(line);
  }
  switch (fault.action) {
    case FaultAction::kHang:
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case FaultAction::kAbort:
      std::abort();
    case FaultAction::kExit:
      std::_Exit(static_cast<int>(fault.number));
    case FaultAction::kDelay:
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.number));
      break;
    case FaultAction::kStdout: {
      // The text goes out twice, once straight to the descriptor and once through stdio, so both
      // routes to stdout are exercised. The flush makes the second copy appear now.
      [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, fault.text.data(), fault.text.size());
      std::fputs(fault.text.c_str(), stdout);
      std::fflush(stdout);
      break;
    }
    case FaultAction::kSpawn:
      SpawnSleeper(fault.text);
      break;
    default:
      break;
  }
}

}  // namespace

std::string LastErrorText() { return tls_error; }

void SetLastErrorText(std::string_view text) {
  // Longer texts are cut so that the terminator fits.
  const size_t n = std::min(text.size(), sizeof tls_error - 1);
  std::memcpy(tls_error, text.data(), n);
  tls_error[n] = '\0';
}

Call::Call(std::string_view op, std::optional<uint32_t> ioctl) : line_(op) {
  Sim& sim = TheSim();
  {
    // Counted before the faults run, so a call that hangs or is delayed already shows as active.
    std::lock_guard lock(sim.mu);
    ++sim.calls_active;
  }
  faults_ = MatchFaults(op, ioctl);
  for (const Fault* fault : faults_)
    if (PreAction(fault->action)) RunPreAction(*fault, line_);
  // GetLastError keeps working, so that a caller can read why everything else fails.
  const bool last_error = op == "GetLastError";
  // A script error wins over a load failure, and that over a status fault. Return marks the call
  // as finished, so a later Return can't change the imposed status.
  if (!sim.script.error.empty() && !last_error) {
    imposed_ = Return(ERR_FAILED, "ptsim script " + sim.script.error);
    return;
  }
  if (load_failure && !last_error) {
    imposed_ = Return(load_failure->first, load_failure->second);
    return;
  }
  for (const Fault* fault : faults_) {
    // The first status fault in script order decides; further ones are ignored.
    if (fault->action != FaultAction::kStatus) continue;
    line_.Bool("fault_status", true);
    if (fault->number == ERR_DEVICE_NOT_CONNECTED) {
      std::lock_guard lock(sim.mu);
      sim.device.reset();  // the device is gone; the next Open starts afresh
      sim.changed.notify_all();
    }
    imposed_ = Return(static_cast<int32_t>(fault->number), fault->text);
    return;
  }
}

// The line is written before calls_active drops, so whoever waits for the count to reach zero
// finds the call already logged. A call that ended without Return is logged with a null status.
Call::~Call() {
  if (!returned_) line_.Null("status");
  WriteInspectLine(line_);
  Sim& sim = TheSim();
  std::lock_guard lock(sim.mu);
  --sim.calls_active;
  sim.last_activity = Clock::now();
  if (sim.shutting_down || sim.script.idle_exit_ms) sim.changed.notify_all();
}

std::optional<int32_t> Call::Imposed() { return imposed_; }

// The first matching fault supplies the number; without a match the caller's variable keeps its
// value.
bool Call::Has(FaultAction action, uint32_t* number) const {
  for (const Fault* fault : faults_) {
    if (fault->action != action) continue;
    if (number != nullptr) *number = fault->number;
    return true;
  }
  return false;
}

// The first result stands, and later calls just return it. Success leaves the thread's earlier
// error text in place. The log shows the status as unsigned, so -1 appears as 4294967295.
int32_t Call::Return(int32_t status, std::string_view error) {
  if (returned_) return status_;
  returned_ = true;
  status_ = status;
  line_.Num("status", static_cast<uint32_t>(status));
  if (status != STATUS_NOERROR) {
    SetLastErrorText(error);
    line_.Str("error", error);
  }
  return status;
}

void RunLoadFaults() {
  JsonLine line("load-fault");
  for (const Fault* fault : MatchFaults("load", std::nullopt)) {
    if (PreAction(fault->action)) RunPreAction(*fault, line);
    // A status can't be returned from here, so the first one is kept for Call's constructor to
    // impose.
    if (fault->action == FaultAction::kStatus && !load_failure)
      load_failure = std::make_pair(static_cast<int32_t>(fault->number), fault->text);
  }
}

std::string MsgJson(const PASSTHRU_MSG& msg) {
  // DataSize may exceed the array, so the dump is capped at the array's size while data_size logs
  // the number as given.
  const size_t size = std::min<size_t>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE);
  return JsonLine::Object()
      .Num("protocol", msg.ProtocolID)
      .Num("rx_status", msg.RxStatus)
      .Num("tx_flags", msg.TxFlags)
      .Num("timestamp", msg.Timestamp)
      .Num("data_size", msg.DataSize)
      .Num("extra", msg.ExtraDataIndex)
      .Hex("data", msg.Data, size)
      .Text();
}

// A count of zero gives "[]" without touching msgs, which may then be null.
std::string MsgsJson(const PASSTHRU_MSG* msgs, uint32_t count) {
  std::string out = "[";
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out += MsgJson(msgs[i]);
  }
  return out + "]";
}

}  // namespace movra::passthru_sim
