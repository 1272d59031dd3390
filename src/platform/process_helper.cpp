// The child of the process tests and the second process of the named-mutex tests.
//
//   platform_process_helper <mode> [args]
//
// Modes (each ends when standard input ends, unless said otherwise):
//   wait                 prints "ready"
//   echo                 copies standard input to standard output
//   exit <code>          exits at once with <code>
//   env <name>           prints the variable's value, or "(unset)"; exits
//   nnp                  prints "set" or "unset" (no_new_privs); exits
//   sigpipe              prints "default" or "ignored" (SIGPIPE's disposition); exits
//   grandchild           starts "wait" as a child in its own process group, prints its pid
//   watched              DieWithParent(), then as grandchild: prints "<own pid> <grandchild pid>"
//   owner                starts "watched" with watch_parent and passes its line on
//   detach               DetachStdStreams(), writes "noise" to the old standard output through
//                        stdio and write(1), then "clean" and each input line to the detached one
//   lock <root> <name>   NamedMutex::TryLock, prints "locked" or "busy"
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
#include "platform/process.h"

extern char** environ;

namespace {

using namespace movra::platform;

void Say(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Blocks until standard input ends.
int DrainStdin(int fd = STDIN_FILENO) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}

// A child in this process's group (plain posix_spawn: the group is the point).
pid_t StartGrandchild(const char* self) {
  char mode[] = "wait";
  char* argv[] = {const_cast<char*>(self), mode, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its standard input is a pipe nobody writes, so it waits until it is killed.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);  // the write end stays open in this process
  return pid;
}

int Run(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "wait") {
    Say("ready");
    return DrainStdin();
  }
  if (mode == "echo") {
    char buf[256];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
      if (::write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n) return 1;
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "env" && argc > 2) {
    const char* value = std::getenv(argv[2]);
    Say(value ? value : "(unset)");
    return 0;
  }
  if (mode == "nnp") {
    Say(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? "set" : "unset");
    return 0;
  }
  if (mode == "sigpipe") {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    Say(current.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
  }
  if (mode == "grandchild" || mode == "watched") {
    std::string prefix;
    if (mode == "watched") {
      if (auto st = DieWithParent(); !st) {
        Say("error " + st.error().Text());
        return 1;
      }
      prefix = std::to_string(::getpid()) + " ";
    }
    const pid_t grandchild = StartGrandchild(argv[0]);
    if (grandchild < 0) return 1;
    Say(prefix + std::to_string(grandchild));
    return DrainStdin();
  }
  if (mode == "owner") {
    auto child = Process::Spawn(
        SpawnOptions{.executable = argv[0], .args = {"watched"}, .watch_parent = true});
    if (!child) return 1;
    UniqueFd out = (*child)->TakeStdout();
    char buf[128];
    const ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n <= 0) return 1;
    if (::write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n) return 1;
    return DrainStdin();
  }
  if (mode == "detach") {
    auto streams = DetachStdStreams();
    if (!streams) return 1;
    std::printf("noise\n");
    std::fflush(stdout);
    Say("noise");
    std::string clean = "clean\n";
    if (::write(streams->out.Get(), clean.data(), clean.size()) < 0) return 1;
    char buf[256];
    ssize_t n;
    while ((n = ::read(streams->in.Get(), buf, sizeof buf)) > 0)
      if (::write(streams->out.Get(), buf, static_cast<size_t>(n)) != n) return 1;
    return 0;
  }
  if (mode == "lock" && argc > 3) {
    auto held = NamedMutex::TryLock(argv[3], NamedMutexOptions{.run_root = argv[2]});
    Say(held ? "locked" : "busy");
    return DrainStdin();
  }
  std::fprintf(stderr, "usage: %s <mode> [args]\n", argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
