// Child processes: started with posix_spawn, watched through a pidfd, killed with their whole
// process group.
//
// What Spawn promises:
//  - The child gets exactly the standard streams asked for (a pipe, /dev/null, or the caller's
//    own), the descriptors passed to it, and nothing else: every other descriptor is closed in
//    the child, whatever flags it had (so a descriptor that another thread or library opened
//    without O_CLOEXEC never leaks).
//  - The child starts a process group of its own, with default signal dispositions (the
//    program's ignored SIGPIPE is not handed on) and an empty signal mask.
//  - The child has no_new_privs unless the caller turns it off (SpawnOptions::no_new_privs).
//  - With `watch_parent`, the child also receives a pidfd of this process and the environment
//    variable kParentPidfdEnv naming its number; a child that calls DieWithParent() then kills its
//    own process group as soon as this process ends, however it ends. (PR_SET_PDEATHSIG would
//    follow the thread that spawned the child, not the process, and would leave the child's own
//    children alive.) Children that do not call it die only when their owner closes them.
//
// Ownership: the Process owns the child. Close() (also run by the destructor) kills the child's
// whole process group with SIGKILL and reaps the child; the group is killed before the child is
// reaped, so its number cannot have been reused. Wait() only observes the exit: the child stays
// a zombie until Close(), which also keeps the group's number reserved for the kill. Nobody else
// may reap the children (no SIGCHLD set to SIG_IGN, no waitpid(-1) elsewhere).
//
// The parent's ends of the pipes are close-on-exec; Take*() hands them over (the taker closes
// them); the ones not taken are closed with the Process. Reading a pipe whose child was killed
// ends with end-of-file, so a reader blocked on stdout returns after Close().
//
// Thread safety: Wait, Exited, Signal, Kill and Close may be called from any thread at the same
// time; Take* from one thread. Destroying the Process while another thread is in Wait is a
// caller bug.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/unique_fd.h"

namespace movra::platform {

// The variable through which a child started with watch_parent finds its parent's pidfd.
inline constexpr const char* kParentPidfdEnv = "MOVRA_PARENT_PIDFD";

enum class Stdio {
  kPipe,     // a pipe whose other end the Process holds
  kNull,     // /dev/null
  kInherit,  // the caller's own descriptor
  // A Unix socket pair (SOCK_SEQPACKET) whose other end the Process holds: for a child that
  // talks in messages and takes descriptors over its standard input. Standard input only.
  kSocket,
};

struct SpawnOptions {
  std::filesystem::path executable;  // absolute; never searched in PATH
  std::vector<std::string> args;     // argv[1..]; argv[0] is the executable's path
  // The child's environment: the caller's (inherit_env) with `env` ("NAME=value") added over it,
  // or `env` alone.
  bool inherit_env = true;
  std::vector<std::string> env;
  std::filesystem::path working_directory;  // empty: the caller's
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kNull;
  bool watch_parent = false;  // see DieWithParent
  // Descriptors the child keeps, at kFirstPassedFd, kFirstPassedFd + 1, ... in this order (the
  // caller keeps its own): for a program that opens one by /proc/self/fd/N, such as an emulator
  // given the program it runs that way.
  std::vector<int> passed_fds;
  // When set (>= 0), the child runs the file this descriptor is open on rather than the file at
  // `executable`, which then only names it (argv[0]): a program checked through the descriptor
  // runs exactly as checked, whatever the path leads to by now. The child keeps the descriptor,
  // after the passed ones (ExecutableFdNumber), as the kernel runs it by /proc/self/fd/N.
  int executable_fd = -1;
  // The child starts with no_new_privs: neither it nor anything it runs gains a right from a
  // set-user-ID or file-capability program. Off only for a child that must gain one (pkexec, the
  // network helper).
  // Such a child is started from a short-lived thread of its own, so a parent-death signal that
  // the child asks for (tied to the starting thread) would come almost at once: a child that must
  // die with this process uses watch_parent and DieWithParent instead.
  bool no_new_privs = true;
};

// The number of passed_fds[0] in the child (3 is the parent's pidfd of watch_parent).
inline constexpr int kFirstPassedFd = 4;
// The child's number of executable_fd.
inline int ExecutableFdNumber(const SpawnOptions& options) {
  return kFirstPassedFd + static_cast<int>(options.passed_fds.size());
}

struct ExitStatus {
  int code = -1;   // exit code when the child exited by itself
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal 9 (Killed)".
  std::string Text() const;
};

class Process {
 public:
  // Starts the child. Fails with the spawn's system error (a missing executable gives
  // ENOENT) or with "executable path must be absolute".
  static core::Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Readable (POLLIN) once the child has exited; owned by the Process.
  int PidFd() const { return pidfd_.Get(); }

  // The parent's pipe ends (invalid when that stream is not a pipe, or already taken).
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Blocks until the child exits, and returns how; the context's error when it ends first (the
  // child keeps running).
  core::Result<ExitStatus> Wait(const core::Context& ctx);
  // The exit status if the child has exited, without blocking.
  std::optional<ExitStatus> Exited();
  // Sends sig to the whole process group (nothing once Close has reaped the child).
  core::Status Signal(int sig);
  // Sends sig to the child alone, not to the processes it started (nothing once it is reaped).
  core::Status SignalChild(int sig);
  // SIGKILL to the whole process group.
  core::Status Kill() { return Signal(SIGKILL); }
  // Kills the whole group and reaps the child; returns its exit status. Runs once; later calls
  // return the same status.
  ExitStatus Close();
  // Gives the child up, for a child meant to outlive its starter: from now on nothing here
  // signals, kills or reaps it (once it ends it stays a zombie until this process ends).
  void Detach();

 private:
  Process(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
  // Records the status once the pidfd says the child exited (WNOWAIT: it stays a zombie).
  std::optional<ExitStatus> ObserveLocked();
  // Under mu_, before the child is reaped: sig to the child alone, through its pidfd.
  core::Status SignalChildLocked(int sig);

  const pid_t pid_;
  const UniqueFd pidfd_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_
  bool reaped_ = false;               // guarded by mu_
  UniqueFd stdin_, stdout_, stderr_;
};

// True when pid names no running process: none at all, or one that has ended and waits to be
// reaped (a zombie). For checks that a killed group is really gone, also for processes that are
// not our children.
bool ProcessEnded(pid_t pid);

// The program ignores SIGPIPE: a write to a closed pipe or socket fails with EPIPE instead of
// ending the process. Call once at start-up, before any thread is started.
void IgnoreSigpipe();

// In a child started with watch_parent: makes sure the child's whole process group ends as soon
// as the parent process does (also when the parent is already gone). Starts one watcher thread;
// takes the pidfd named by kParentPidfdEnv (marking it close-on-exec, so the child's own children
// do not inherit it) and removes the variable from the environment. It also makes the child's
// own children end when the child exits normally (an atexit hook): a child whose standard input
// ends because its parent died may exit before it learns of the death. Fails when the variable is
// missing or does not name a pidfd, or the child leads no process group. Call once, early, before
// other threads read the environment.
core::Status DieWithParent();

// The standard streams of a host process, moved away from descriptors 0 and 1.
struct StdStreams {
  UniqueFd in;   // what was standard input
  UniqueFd out;  // what was standard output
};
// Moves standard input and output to new close-on-exec descriptors and points 0 and 1 at
// /dev/null, so code loaded later (a vendor library) that reads or writes the standard streams
// never touches the exchange on them. Standard error is left alone. Call before other threads
// start.
core::Result<StdStreams> DetachStdStreams();

}  // namespace movra::platform
