/*
 * Runs helper programs as child processes and collects their output. RunTool puts the input in a
 * temporary file, StartTool spawns the program with a pipe for both output streams, and
 * RunningTool::Wait drains that pipe before it reaps the child. RunningTool owns the process ID
 * and the pipe's read end, with -1 meaning that nothing is owned.
 */
#include "tests/support/control/external_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace movra::testsupport {
namespace {

core::Error Errno(std::string_view what, int err) {
  return core::Error::New(std::string(what) + ": " + std::strerror(err));
}

// The input goes through an unlinked temporary file, so a tool that prints a lot before reading
// its input cannot deadlock against us.
core::Result<int> InputFile(std::string_view input) {
  char name[] = "/tmp/movra-tool-input-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return core::Fail(Errno("mkstemp", errno));
  ::unlink(name);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return core::Fail(Errno("write tool input", err));
    }
    // A write may take fewer bytes than asked; the next round continues after them.
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // The offset was put back to 0 because the child's duplicate shares it; left at the end, the
  // tool would read empty input.
  return fd;
}

}  // namespace

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pipe.
RunningTool::RunningTool(RunningTool&& other) noexcept
    : pid_(other.pid_), output_fd_(other.output_fd_) {
  other.pid_ = -1;
  other.output_fd_ = -1;
}

RunningTool::~RunningTool() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

// Reads to the end before waiting: a child that prints more than the pipe holds would block in its
// write and never exit if waitpid came first.
ToolResult RunningTool::Wait() {
  ToolResult result;
  char buf[4096];
  while (output_fd_ >= 0) {
    ssize_t n = ::read(output_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
  int status = 0;
  while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // WEXITSTATUS has a meaning only after a normal exit; a child ended by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

core::Result<RunningTool> StartTool(const std::vector<std::string>& argv, int input_fd) {
  if (argv.empty()) return core::Fail("StartTool: no program");
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the duplicates made on
  // descriptors 1 and 2 do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return core::Fail(Errno("pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must stay unchanged until posix_spawn returns.
  // The closing null pointer marks the end of the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now on both paths; while it stayed open, Wait would never
  // see the end of the output. posix_spawn returns its error number instead of setting errno,
  // hence rc in the message.
  if (rc != 0) {
    ::close(out[0]);
    return core::Fail(Errno("spawn " + argv[0], rc));
  }
  return RunningTool(pid, out[0]);
}

core::Result<ToolResult> RunTool(const std::vector<std::string>& argv, std::string_view input) {
  auto in = InputFile(input);
  if (!in) return core::Fail(in.error());
  auto child = StartTool(argv, *in);
  ::close(*in);
  if (!child) return core::Fail(child.error());
  return child->Wait();
}

std::optional<std::string> PythonCryptographyMissing() {
  if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
  // Importing the module is the test: the interpreter exits with a nonzero code when the package
  // is absent.
  auto r = RunTool({kPython, "-c", "import cryptography.hazmat.primitives.asymmetric.ed25519"});
  if (!r || r->exit_code != 0) return "python3-cryptography is not installed";
  return std::nullopt;
}

std::optional<std::string> OpenSSLMissing() {
  if (::access(kOpenSSL, X_OK) != 0) return std::string(kOpenSSL) + " is not installed";
  return std::nullopt;
}

}  // namespace movra::testsupport
