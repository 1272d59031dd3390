/*
 * Runs the helper program as a real child and compares what it prints, how it ends and what /proc
 * shows of it with what the options asked for. Tests usually start it through Helper and Start,
 * then read a line from its standard output. That line carries the answer or the pids, and also
 * shows that the child is past start-up and may be signalled or inspected. Closing the child's
 * standard input is the usual way to let it exit by itself. The tests change their own process too
 * (environment, SIGPIPE), so these changes reach children started later in the same run.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/prctl.h>

namespace movra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path must be absolute, since Spawn refuses any other. The options not set here keep their
// defaults: pipes for input and output, /dev/null for errors, no_new_privs on.
SpawnOptions Helper(std::vector<std::string> args) {
  return SpawnOptions{.executable = MOVRA_PROCESS_HELPER, .args = std::move(args)};
}

// A failed spawn is recorded but does not end the test, because ASSERT macros cannot be used in a
// function that returns a value. The caller gets null and has to check it before use.
std::unique_ptr<Process> Start(SpawnOptions options) {
  auto p = Process::Spawn(options);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// One line from fd (without the newline), waiting at most `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.size() < 4096) {
    // Computed anew for each byte, so the limit covers the whole line: if the first byte comes
    // after 1200 ms of 5000, 3800 remain for the rest.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested before the poll because a negative timeout would make poll wait
    // without end. A timeout returns the part read so far, just as end-of-file does.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    // One byte at a time, so whatever follows the newline stays in the pipe.
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// There is no time limit: this returns at end-of-file, so the child must exit or close its output.
// A child that reads its input to the end needs that input closed first. The size check comes
// before each read, so the result can pass 65536 by up to 255 bytes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while (out.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// Polls because a grandchild is not ours to wait for. The time is counted in sleeps, not by a
// clock: 5000 ms means 500 rounds, and a last look after the final sleep.
bool DiesWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ProcessEnded(pid);
}

// A snapshot: call it on a running child that has already printed its line. While a program is
// still being loaded, the dynamic loader may hold library files open, and they would be listed
// too.
std::set<int> OpenFds(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

TEST(ProcessTest, PipesCarryTheStandardStreams) {
  auto p = Start(Helper({"echo"}));
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(p->TakeStdin()) << "a pipe end is handed over once";
  ASSERT_EQ(::write(in.Get(), "hello\n", 6), 6);
  // Echo stops only at the end of its input; without this the ReadAll below would block forever.
  in.Reset();
  EXPECT_EQ(ReadAll(out.Get()), "hello\n");
  auto status = p->Wait(core::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_EQ(p->Close().code, 0) << "Close reaps and returns the same status";
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> args;
    bool kill;
    int code, signal;
    std::string text;
  };
  // A killed child has no exit code, so code keeps its default of -1 and signal is 9. A child that
  // exits by itself has signal 0, whatever its code.
  const Case cases[] = {
      {{"exit", "3"}, false, 3, 0, "exit status 3"},
      {{"exit", "0"}, false, 0, 0, "exit status 0"},
      {{"wait"}, true, -1, SIGKILL, "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    auto p = Start(Helper(c.args));
    ASSERT_TRUE(p);
    if (c.kill) {
      UniqueFd out = p->TakeStdout();
      EXPECT_EQ(ReadLine(out.Get()), "ready");
      ASSERT_TRUE(p->Kill());
    }
    auto status = p->Wait(core::Context::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code) << c.text;
    EXPECT_EQ(status->signal, c.signal) << c.text;
    EXPECT_EQ(status->Text(), c.text);
  }
}

TEST(ProcessTest, RefusesWhatCannotStart) {
  auto relative = Process::Spawn(SpawnOptions{.executable = "platform_process_helper"});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().Text().find("must be absolute"), std::string::npos);
  auto missing = Process::Spawn(SpawnOptions{.executable = "/nonexistent/helper"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos)
      << missing.error().Text();
}

// Descriptors the parent opened without O_CLOEXEC (as a library might) stay out of the child;
// a watched child gets exactly one more, the parent's pidfd.
TEST(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  UniqueFd plain(::open("/dev/null", O_RDONLY));
  int raw_pipe[2];
  // Plain pipe sets no close-on-exec flag, so only Spawn's own closing keeps these two ends out of
  // the child.
  ASSERT_EQ(::pipe(raw_pipe), 0);
  UniqueFd pipe_r(raw_pipe[0]), pipe_w(raw_pipe[1]);
  ASSERT_TRUE(plain);
  for (bool watch : {false, true}) {
    SpawnOptions options = Helper({"wait"});
    options.watch_parent = watch;
    options.stderr_mode = Stdio::kInherit;
    auto p = Start(options);
    ASSERT_TRUE(p);
    UniqueFd out = p->TakeStdout();
    ASSERT_EQ(ReadLine(out.Get()), "ready");
    std::set<int> expected = {0, 1, 2};
    if (watch) expected.insert(3);
    EXPECT_EQ(OpenFds(p->Pid()), expected) << "watch_parent=" << watch;
    if (watch) {
      // A pidfd has no path; the link's text shows what kind of descriptor sits at 3.
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p->Pid()) + "/fd/3").string(),
                "anon_inode:[pidfd]");
    }
  }
}

// A child run by descriptor runs the file that was opened, even after its path leads elsewhere;
// it keeps that descriptor and the passed ones at their numbers, and nothing else.
TEST(ProcessTest, RunsTheOpenedFileWithItsPassedDescriptors) {
  char tmpl[] = "/tmp/movra-process-exec-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path copy = dir / "helper";
  fs::copy_file(MOVRA_PROCESS_HELPER, copy);
  // The open descriptor keeps the file's contents alive after its name is removed. Both
  // descriptors are close-on-exec here, so Spawn has to hand them over on purpose.
  UniqueFd exe(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(exe && passed);
  // The path now leads to nothing runnable.
  fs::remove(copy);
  // The removal has to come first: writing into the old file would change the very file that exe
  // is open on.
  std::ofstream(copy) << "not a program\n";
  for (bool watch : {false, true}) {
    SpawnOptions options = Helper({"wait"});
    options.executable = copy;
    options.executable_fd = exe.Get();
    options.passed_fds = {passed.Get()};
    options.watch_parent = watch;
    auto p = Start(options);
    ASSERT_TRUE(p);
    UniqueFd out = p->TakeStdout();
    ASSERT_EQ(ReadLine(out.Get()), "ready") << "watch_parent=" << watch;
    // With one passed descriptor, it is at 4 and the executable at 4 + 1 = 5. Without watch_parent
    // number 3 stays empty rather than the others moving down, so the set is 0, 1, 2, 4, 5.
    std::set<int> expected = {0, 1, 2, kFirstPassedFd, ExecutableFdNumber(options)};
    if (watch) expected.insert(3);
    EXPECT_EQ(OpenFds(p->Pid()), expected) << "watch_parent=" << watch;
    const std::string fd_dir = "/proc/" + std::to_string(p->Pid()) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fd_dir + std::to_string(kFirstPassedFd)), "/dev/null");
    p->Close();
  }
  fs::remove_all(dir);
}

TEST(ProcessTest, ChildGetsItsOwnGroupAndEnvironment) {
  ::setenv("MOVRA_PROCESS_TEST_INHERITED", "from-parent", 1);
  struct Case {
    bool inherit;
    std::vector<std::string> env;
    std::string name, want;
  };
  const Case cases[] = {
      {true, {}, "MOVRA_PROCESS_TEST_INHERITED", "from-parent"},
      {true,
       {"MOVRA_PROCESS_TEST_INHERITED=overridden"},
       "MOVRA_PROCESS_TEST_INHERITED",
       "overridden"},
      {false, {"ONLY=this"}, "MOVRA_PROCESS_TEST_INHERITED", "(unset)"},
      {false, {"ONLY=this"}, "ONLY", "this"},
  };
  for (const auto& c : cases) {
    SpawnOptions options = Helper({"env", c.name});
    options.inherit_env = c.inherit;
    options.env = c.env;
    auto p = Start(options);
    ASSERT_TRUE(p);
    // This holds even if the child has already exited, as it stays a zombie with its group number
    // until Close.
    EXPECT_EQ(::getpgid(p->Pid()), p->Pid());
    UniqueFd out = p->TakeStdout();
    EXPECT_EQ(ReadLine(out.Get()), c.want) << c.name;
  }
  ::unsetenv("MOVRA_PROCESS_TEST_INHERITED");
}

// The program ignores SIGPIPE; its children start with the default again.
TEST(ProcessTest, IgnoredSigpipeIsNotInherited) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child sees the
  // default only because Spawn resets it. The setting lasts for the rest of this test process.
  IgnoreSigpipe();
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  auto p = Start(Helper({"sigpipe"}));
  ASSERT_TRUE(p);
  UniqueFd out = p->TakeStdout();
  EXPECT_EQ(ReadLine(out.Get()), "default");
}

// Children start with no_new_privs unless the caller turns it off; the caller keeps its own.
TEST(ProcessTest, ChildrenStartWithNoNewPrivs) {
  for (bool nnp : {true, false}) {
    auto options = Helper({"nnp"});
    options.no_new_privs = nnp;
    auto p = Start(options);
    ASSERT_TRUE(p);
    UniqueFd out = p->TakeStdout();
    EXPECT_EQ(ReadLine(out.Get()), nnp ? "set" : "unset");
  }
  // The flag can't be cleared once set, so Spawn must not set it on the calling thread. This check
  // and the "unset" round also need the test program to have been started without it, since
  // children inherit it.
  EXPECT_EQ(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
}

TEST(ProcessTest, CloseKillsTheWholeGroup) {
  auto p = Start(Helper({"grandchild"}));
  ASSERT_TRUE(p);
  UniqueFd out = p->TakeStdout();
  const pid_t grandchild = std::stoi(ReadLine(out.Get()));
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), p->Pid());
  EXPECT_FALSE(ProcessEnded(grandchild));
  EXPECT_EQ(p->Close().signal, SIGKILL);
  // Close reaps only the child; the grandchild's end is not waited for there and may show a little
  // later.
  EXPECT_TRUE(DiesWithin(grandchild, 5000ms));
  EXPECT_EQ(p->Close().signal, SIGKILL) << "a second Close returns the first status";
  EXPECT_TRUE(p->Signal(SIGTERM)) << "signalling a reaped child does nothing";
}

// SignalChild reaches the child alone: its own child keeps running until Close ends the group.
TEST(ProcessTest, SignalChildLeavesTheRestOfTheGroup) {
  auto p = Start(Helper({"grandchild"}));
  ASSERT_TRUE(p);
  UniqueFd out = p->TakeStdout();
  const pid_t grandchild = std::stoi(ReadLine(out.Get()));
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(p->SignalChild(SIGTERM));
  auto status = p->Wait(core::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  // The grandchild inherited the write end of its own input pipe, so the child's death brings it
  // no end-of-file and it goes on waiting.
  EXPECT_FALSE(ProcessEnded(grandchild));
  p->Close();
  EXPECT_TRUE(DiesWithin(grandchild, 5000ms));
  EXPECT_TRUE(p->SignalChild(SIGTERM)) << "signalling a reaped child does nothing";
}

// A child that exits by itself leaves its group behind; Close still ends it.
TEST(ProcessTest, CloseKillsTheGroupOfAnExitedChild) {
  auto p = Start(Helper({"grandchild"}));
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout();
  const pid_t grandchild = std::stoi(ReadLine(out.Get()));
  in.Reset();  // the child exits
  auto status = p->Wait(core::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_FALSE(ProcessEnded(grandchild));
  // The child ended before the group was killed, so Close reports its own exit status and not
  // SIGKILL.
  EXPECT_TRUE(p->Close().Success());
  EXPECT_TRUE(DiesWithin(grandchild, 5000ms));
}

// The owner is killed outright (no destructor runs): the watched child and its own child end.
TEST(ProcessTest, WatchedChildDiesWithItsParent) {
  auto owner = Start(Helper({"owner"}));
  ASSERT_TRUE(owner);
  UniqueFd out = owner->TakeStdout();
  std::istringstream line(ReadLine(out.Get()));
  pid_t child = 0, grandchild = 0;
  line >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ProcessEnded(child));
  // The watched child leads its own group, so this kill does not reach it. It ends through its
  // watcher or, if it sees the end of its input first, through its exit hook; either way the
  // grandchild must go too.
  ASSERT_EQ(::kill(owner->Pid(), SIGKILL), 0);
  EXPECT_TRUE(DiesWithin(child, 5000ms));
  EXPECT_TRUE(DiesWithin(grandchild, 5000ms));
}

// A watched child that exits by itself (its input ended) ends its own children first and keeps
// its exit status: that is what happens when its parent dies and the end of input wins the race.
TEST(ProcessTest, WatchedChildTakesItsChildrenAlongWhenItExits) {
  SpawnOptions options = Helper({"watched"});
  options.watch_parent = true;
  auto p = Start(options);
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout();
  std::istringstream line(ReadLine(out.Get()));
  pid_t child = 0, grandchild = 0;
  line >> child >> grandchild;
  ASSERT_GT(grandchild, 0);
  in.Reset();
  // This process is the parent and stays alive, so the watcher has no cause to act and the exit
  // hook must do the work. Wait does not touch the group, and p is still open at the last check.
  auto status = p->Wait(core::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
  EXPECT_TRUE(DiesWithin(grandchild, 5000ms)) << "before the owner's Close";
}

TEST(ProcessTest, DieWithParentNeedsTheDescriptor) {
  ::unsetenv(kParentPidfdEnv);
  // This runs in the test program itself, not in a child.
  EXPECT_FALSE(DieWithParent());
  ::setenv(kParentPidfdEnv, "0", 1);  // standard input is no pidfd
  EXPECT_FALSE(DieWithParent());
  EXPECT_EQ(std::getenv(kParentPidfdEnv), nullptr) << "the variable is consumed";
}

TEST(ProcessTest, WaitEndsWithItsContext) {
  auto p = Start(Helper({"wait"}));
  ASSERT_TRUE(p);
  UniqueFd out = p->TakeStdout();
  ASSERT_EQ(ReadLine(out.Get()), "ready");

  auto [timed, cancel_timed] = core::WithTimeout(core::Context::Background(), 30ms);
  auto status = p->Wait(timed);
  cancel_timed();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(core::ErrDeadlineExceeded()));

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  status = p->Wait(ctx);
  // Joined before the assertion, which may return early: destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(core::ErrCanceled()));
  EXPECT_FALSE(p->Exited()) << "the child keeps running";
}

TEST(ProcessTest, CloseWakesAWaiterOnAnotherThread) {
  auto p = Start(Helper({"wait"}));
  ASSERT_TRUE(p);
  // The starting value has signal 0, so the check for SIGKILL can pass only if the waiter stored a
  // result. It is read after the join, so the two threads do not race on it.
  core::Result<ExitStatus> waited = ExitStatus{};
  std::thread waiter([&] { waited = p->Wait(core::Context::Background()); });
  // Gives the waiter time to block in Wait, the case meant here, though a sleep cannot guarantee
  // it.
  std::this_thread::sleep_for(20ms);
  p->Close();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->signal, SIGKILL);
}

// Whatever loaded code writes to descriptor 1 after DetachStdStreams never reaches the pipe.
TEST(ProcessTest, DetachedStreamsKeepStrayOutputOut) {
  auto p = Start(Helper({"detach"}));
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout();
  ASSERT_EQ(::write(in.Get(), "frame\n", 6), 6);
  in.Reset();
  // The helper wrote "noise" twice, through stdio and through write; both went to /dev/null,
  // leaving its own line and the echoed input.
  EXPECT_EQ(ReadAll(out.Get()), "clean\nframe\n");
  auto status = p->Wait(core::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

}  // namespace
}  // namespace movra::platform
