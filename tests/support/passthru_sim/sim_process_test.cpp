// The simulator in a child process, driven by the C harness: faults that end or stall the
// process, write to its standard output or leave children behind, and the i386 build.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/support/passthru_sim/seed.h"

namespace movra::passthru_sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::Process;
using platform::SpawnOptions;

// Gathers the child's output until end of file, a read error, the deadline or the size cap, and
// returns whatever came by then; the caller cannot tell from the result which of these ended it.
// The cap is tested before each read, so the result can pass 1 MiB by at most 511 bytes.
std::string ReadUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[512];
  while (out.size() < (1 << 20)) {
    // The time left is worked out anew on each round, so a child that keeps writing small pieces
    // cannot push the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file comes only when every holder of the pipe's write end has closed it, so a
    // surviving grandchild that inherited it would keep this loop going until the deadline.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class SimProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/movra-ptsim-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the harness on the library with the script; `args` follow the library's path.
  std::unique_ptr<Process> Start(const std::string& script, std::vector<std::string> args = {},
                                 bool i386 = false) {
    SpawnOptions options;
    const fs::path harness = i386 ? Files().harness_i386 : Files().harness;
    options.args = {(i386 ? Files().i386 : Files().x64).string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Under qemu the emulator is the executable and the harness becomes its first argument, giving
    // harness, library, args. The insert at the front therefore has to follow the lines that put
    // the library and `args` in place.
    if (i386 && !RunsNatively(harness)) {
      options.executable = "/usr/bin/qemu-i386";
      options.args.insert(options.args.begin(), harness.string());
    } else {
      options.executable = harness;
    }
    // The log path has to match the one Log() opens; `script` goes in whole as the inline fault
    // text.
    options.env = {"PTSIM_LOG=" + (dir_ / "calls.jsonl").string(), "PTSIM_FAULTS=" + script};
    auto p = Process::Spawn(options);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful spawn.
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  struct Outcome {
    std::string out;
    std::optional<ExitStatus> status;  // none: still running when the time was up (then killed)
  };
  // One deadline covers both the reading and the wait, so the call is bounded by about `limit` and
  // not twice that. Output is drained before waiting, because a child blocked on a full pipe would
  // never exit.
  Outcome Finish(Process& p, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::UniqueFd out = p.TakeStdout();
    Outcome outcome{ReadUntil(out.Get(), deadline), std::nullopt};
    auto [ctx, cancel] = core::WithDeadline(core::Context::Background(), deadline);
    // A wait that fails, as it does when the deadline passes, leaves the status empty; tests read
    // that as "did not end by itself".
    if (auto status = p.Wait(ctx)) outcome.status = *status;
    cancel();
    p.Close();
    return outcome;
  }

  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (lines.size() < 10000 && std::getline(in, line))
      lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Decides by trying: the program must both start and exit with success on --probe. A kernel
  // without i386 support already fails at the spawn, which counts as false and not as a test
  // failure.
  static bool RunsNatively(const fs::path& program) {
    auto probe = Process::Spawn(SpawnOptions{.executable = program, .args = {"--probe"}});
    if (!probe) return false;
    auto status = (*probe)->Wait(core::Context::Background());
    return status && status->Success();
  }

  fs::path dir_;
};

TEST_F(SimProcessTest, HarnessSessionOnBothArchitectures) {
  // The x64 round runs first, since GTEST_SKIP leaves the test body and would otherwise drop it on
  // machines that cannot run i386 programs.
  for (const bool i386 : {false, true}) {
    if (i386 && (Files().i386.empty() ||
                 (!RunsNatively(Files().harness_i386) && !fs::exists("/usr/bin/qemu-i386")))) {
      GTEST_SKIP() << "no way to run i386 programs here";
    }
    // The checks on the first and last log lines below are about this round alone, so the previous
    // round's log has to go.
    fs::remove(dir_ / "calls.jsonl");
    auto p = Start("", {}, i386);
    ASSERT_TRUE(p);
    Outcome outcome = Finish(*p);
    ASSERT_TRUE(outcome.status);
    EXPECT_TRUE(outcome.status->Success()) << outcome.out;
    EXPECT_NE(outcome.out.find(i386 ? "pointer_bits=32" : "pointer_bits=64"), std::string::npos);
    EXPECT_NE(outcome.out.find("vin=1PTSIM0000000001X"), std::string::npos) << outcome.out;
    auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front()["arch"], i386 ? "x86" : "x64");
    EXPECT_EQ(log.back()["op"], "unload");
  }
}

// Faults that end the process or change what the caller sees, as the host will meet them.
TEST_F(SimProcessTest, FaultsThatEndOrMarkTheProcess) {
  // `code` is -1 where a signal ended the process. `in_output` is a line that shows how far the
  // session got: with ReadMsgs aborting, the write before it must still have reported status=0.
  const struct {
    std::string script;
    std::vector<std::string> args;
    int code, signal;
    std::string in_output;
  } cases[] = {
      {"fault Connect status 7 text boom",
       {},
       1,
       0,
       "PassThruConnect status=7 channel=0 error=boom"},
      {"fault load status 8 text unplugged",
       {},
       1,
       0,
       "PassThruOpen status=8 device=0 error=unplugged"},
      {"fault ReadMsgs abort", {}, -1, SIGABRT, "PassThruWriteMsgs status=0"},
      {"fault WriteMsgs exit 3", {}, 3, 0, "PassThruStartMsgFilter status=0"},
      {"idle-exit 1000 7", {"6000"}, 7, 0, "PassThruOpen status=0"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "calls.jsonl");
    auto p = Start(c.script, c.args);
    ASSERT_TRUE(p);
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = Finish(*p);
    ASSERT_TRUE(outcome.status) << c.script;
    EXPECT_EQ(outcome.status->code, c.code) << c.script << "\n" << outcome.out;
    EXPECT_EQ(outcome.status->signal, c.signal) << c.script;
    EXPECT_NE(outcome.out.find(c.in_output), std::string::npos) << c.script << "\n" << outcome.out;
    // Only the idle-exit case has arguments. Its script ends the process after 1000 ms with code 7
    // while the harness pauses for 6000 ms, so a run under 5000 ms shows that the simulator ended
    // it and not the pause.
    if (!c.args.empty()) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms)
          << "idle exit comes before the harness's pause ends";
    }
  }
}

TEST_F(SimProcessTest, AbortIsLoggedBeforeItHappens) {
  auto p = Start("fault ReadMsgs abort");
  ASSERT_TRUE(p);
  // The outcome is dropped on purpose; the call is here to let the process end, so that the log is
  // complete when it is read.
  Finish(*p);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["op"], "ReadMsgs");
  EXPECT_EQ(log.back()["fault"], "abort");
}

TEST_F(SimProcessTest, StrayStdoutWritesReachTheCallersStdout) {
  // The doubled backslash hands the script a backslash and an n, which the simulator turns into a
  // line break.
  auto p = Start("fault Open stdout NOISE\\n");
  ASSERT_TRUE(p);
  Outcome outcome = Finish(*p);
  ASSERT_TRUE(outcome.status);
  EXPECT_TRUE(outcome.status->Success());
  // Once through write(1), once through stdio.
  const size_t first = outcome.out.find("NOISE\n");
  ASSERT_NE(first, std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("NOISE\n", first + 1), std::string::npos) << outcome.out;
  EXPECT_LT(first, outcome.out.find("PassThruOpen status=0"));
}

// A hang never returns: the caller's deadline and kill are the only way out.
TEST_F(SimProcessTest, HangsStallUntilKilled) {
  for (const std::string script : {"fault Open hang", "fault load hang"}) {
    fs::remove(dir_ / "calls.jsonl");
    auto p = Start(script);
    ASSERT_TRUE(p);
    // Wait (bounded) until the hang is logged, so a slow machine cannot kill it before that.
    for (int i = 0; i < 200 && Log().empty(); ++i) std::this_thread::sleep_for(50ms);
    // The hang is already in the log, so a short limit is enough, and Finish then closes the
    // process.
    Outcome outcome = Finish(*p, 300ms);
    EXPECT_FALSE(outcome.status) << script << ": still running when the time was up";
    // The harness prints this line after Open returns, so it must be missing both when Open hangs
    // and when loading never gets that far.
    EXPECT_EQ(outcome.out.find("PassThruOpen status"), std::string::npos) << outcome.out;
    auto log = Log();
    ASSERT_FALSE(log.empty()) << script;
    EXPECT_EQ(log.back()["fault"], "hang") << script;
  }
}

// A child the vendor library starts stays in the caller's process group and ends with it.
TEST_F(SimProcessTest, SpawnedChildEndsWithTheGroup) {
  const fs::path pid_file = dir_ / "sleeper.pid";
  // The long pause keeps the harness alive while the child is looked up and checked; otherwise the
  // group might be gone by itself.
  auto p = Start("fault Open spawn " + pid_file.string(), {"10000"});
  ASSERT_TRUE(p);
  pid_t sleeper = 0;
  // The pid file appears some time after the spawn, and may be empty at first, so it is polled for
  // up to 500 x 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && sleeper == 0; ++i) {
    std::ifstream in(pid_file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) sleeper = std::stoi(line);
    if (sleeper == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sleeper, 0);
  // The group's ID equals the harness's own pid, so the harness leads the group and a kill sent to
  // that group reaches the sleeper too.
  EXPECT_EQ(::getpgid(sleeper), p->Pid());
  // Without this check a sleeper that had died early would make the result after Close
  // meaningless.
  EXPECT_FALSE(platform::ProcessEnded(sleeper));
  p->Close();
  bool dead = false;
  for (int i = 0; i < 500 && !dead; ++i) {
    dead = platform::ProcessEnded(sleeper);
    if (!dead) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dead);
}

}  // namespace
}  // namespace movra::passthru_sim
