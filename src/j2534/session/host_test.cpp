/*
 * Checks how StartHost builds and refuses commands, and how the HostProcess it returns talks,
 * fails and ends. The HostCommandTest cases put in a launcher that records the spawn options and
 * fails, so no process is needed. The HostProcessTest cases run the program named by
 * MOVRA_FAKE_HOST and pick its behaviour by the last part of the driver path, such as
 * "/fake/hang". The HostX86Test cases cover the 32-bit host, run by the kernel or by an emulator,
 * and the files that must be refused.
 */
#include "j2534/session/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/install_fixture.h"
#include "platform/process.h"
#include "platform/sys_error.h"

namespace movra::session {
namespace {

namespace fs = std::filesystem;
using winbackend::Driver;

// Writes to a host that died must fail with EPIPE, as in the program.
const bool kSigpipeIgnored = (platform::IgnoreSigpipe(), true);

Driver MakeDriver(std::string arch, std::string path, std::string name = "Device 1") {
  Driver d;
  d.Architecture = std::move(arch);
  d.Path = std::move(path);
  d.Name = std::move(name);
  return d;
}

// Records the command it is given and starts nothing.
struct RecordingLauncher {
  // One entry for each attempted start, so an empty list shows that a refusal came before the
  // launch.
  std::vector<platform::SpawnOptions> calls;
  // The returned function holds a pointer to this object, so the launcher must outlive the options
  // it is put in.
  HostLauncher Get() {
    return
        [this](
            const platform::SpawnOptions& o) -> core::Result<std::unique_ptr<platform::Process>> {
          calls.push_back(o);
          // This text comes back at the end of StartHost's own message, which
          // ArgumentsFollowTheArchitecture compares in full.
          return core::Fail("not started");
        };
  }
};

HostOptions FakeOptions() {
  HostOptions o;
  o.HostExecutable = MOVRA_FAKE_HOST;
  o.timings.startup =
      std::chrono::milliseconds(20000);  // only a bound: sanitizer builds start slowly
  // Kept short because a host that ignores the end of its input makes Close wait this long before
  // it is killed.
  o.timings.close_grace = std::chrono::milliseconds(100);
  return o;
}

// The mode travels as the driver path: "ready" becomes "/fake/ready". A failed start is recorded
// as a test failure with its message and gives null, so callers assert on the pointer before using
// it.
std::shared_ptr<HostProcess> StartFake(const std::string& mode, HostOptions o = FakeOptions(),
                                       std::string name = "Device 1") {
  auto host = StartHost(core::Context::Background(), false, o,
                        MakeDriver("x64", "/fake/" + mode, std::move(name)));
  EXPECT_TRUE(host) << (host ? "" : host.error().Text());
  return host ? *host : nullptr;
}

j2534::Request CloseRequest(uint64_t id) {
  j2534::Request r;
  r.ID = id;
  r.Op = j2534::kOpClose;
  // The fake host's answer carries 42, so a test can tell a real answer from the request sent back
  // unchanged.
  r.Handle = 41;
  return r;
}

// A private folder of the test's (root's or the test user's, 0700 under the sticky /tmp) with
// a file the rule for programs accepts.
struct TrustedFolder {
  TrustedFolder() {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/movra-host-test-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    host = dir / "host";
    std::ofstream(host) << "a staged host\n";
    // Set explicitly so that the umask cannot change the starting point: the owner may write,
    // group and others may not. UntrustedHostIsNeverRun spoils this state one step at a time.
    fs::permissions(host, fs::perms(0755));
  }
  ~TrustedFolder() { fs::remove_all(dir); }
  fs::path dir, host;
};

TEST(HostCommandTest, ArgumentsFollowTheArchitecture) {
  TrustedFolder folder;
  struct Case {
    std::string arch;
    bool dice;
    std::string executable;
    std::vector<std::string> args;
  };
  // The x64 host is the program itself, told its role by "--j2534-host", and gets the device name
  // in both rows. The x86 host needs no such switch and gets the name only together with
  // "-compact-ioctl-arrays", which the dice flag adds for both.
  const std::vector<Case> cases = {
      {"x64",
       false,
       "/opt/movra/movra",
       {"--j2534-host", "-dll", "/v/pt.so", "-device-name", "Device 1"}},
      {"x64",
       true,
       "/opt/movra/movra",
       {"--j2534-host", "-dll", "/v/pt.so", "-device-name", "Device 1", "-compact-ioctl-arrays"}},
      {"x86", false, folder.host, {"-dll", "/v/pt.so"}},
      {"x86",
       true,
       folder.host,
       {"-dll", "/v/pt.so", "-device-name", "Device 1", "-compact-ioctl-arrays"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch + (c.dice ? " dice" : ""));
    RecordingLauncher launcher;
    HostOptions o;
    o.HostExecutable = "/opt/movra/movra";
    // Gives a real file, since an x86 host is opened and checked before the launch. The x64 path
    // is only recorded here and need not exist.
    o.HostExecutableX86 = [&] { return core::Result<fs::path>(folder.host); };
    o.launcher = launcher.Get();
    auto host = StartHost(core::Context::Background(), c.dice, o, MakeDriver(c.arch, "/v/pt.so"));
    // The launcher fails on purpose, so a refused start is the expected result even for a correct
    // command.
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().Text(), "启动 " + c.arch + " J2534 Host 失败: not started");
    // An assertion and not an expectation, because calls[0] below would be out of range with an
    // empty list.
    ASSERT_EQ(launcher.calls.size(), 1u);
    const platform::SpawnOptions& got = launcher.calls[0];
    EXPECT_EQ(got.executable, c.executable);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.stdin_mode, platform::Stdio::kPipe);
    EXPECT_EQ(got.stdout_mode, platform::Stdio::kPipe);
    EXPECT_EQ(got.stderr_mode, platform::Stdio::kNull);
    EXPECT_TRUE(got.watch_parent);
    // The 32-bit host runs from the descriptor that was checked.
    EXPECT_EQ(got.executable_fd >= 0, c.arch == "x86");
  }
}

TEST(HostCommandTest, RefusalsStartNothing) {
  const core::Error boom = core::Error::New("boom");
  struct Case {
    std::string name;
    std::string arch;
    std::string executable;
    std::function<core::Result<fs::path>()> x86;
    std::string want;
  };
  // Makes a provider that hands out a fixed path without touching the disk, enough for paths that
  // are refused by their form.
  const auto staged = [](const char* p) {
    return [p] { return core::Result<fs::path>(fs::path(p)); };
  };
  // Architecture names are compared exactly, so "X64" is refused like "arm64" or an empty name.
  // Both kinds of host need an absolute path. An error from the x86 provider is passed on behind a
  // prefix, so "boom" becomes "准备 x86 J2534 Host: boom".
  const std::vector<Case> cases = {
      {"upper case", "X64", "/opt/movra/movra", nullptr, std::string(kErrUnsupportedArchitecture)},
      {"other", "arm64", "/opt/movra/movra", nullptr, std::string(kErrUnsupportedArchitecture)},
      {"empty", "", "/opt/movra/movra", nullptr, std::string(kErrUnsupportedArchitecture)},
      {"relative x64", "x64", "movra", nullptr, std::string(kErrHostPathUnknown)},
      {"no x86 host", "x86", "/opt/movra/movra", nullptr, std::string(kErrX86HostMissing)},
      {"x86 staging fails", "x86", "/opt/movra/movra",
       [boom] { return core::Result<fs::path>(core::Fail(boom)); }, "准备 x86 J2534 Host: boom"},
      {"relative x86", "x86", "/opt/movra/movra", staged("host-x86"),
       std::string(kErrHostPathUnknown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLauncher launcher;
    HostOptions o;
    o.HostExecutable = c.executable;
    o.HostExecutableX86 = c.x86;
    o.launcher = launcher.Get();
    auto host = StartHost(core::Context::Background(), false, o, MakeDriver(c.arch, "/v/pt.so"));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().Text(), c.want);
    EXPECT_TRUE(launcher.calls.empty());
  }
}

TEST(HostCommandTest, EndedContextStartsNothing) {
  RecordingLauncher launcher;
  HostOptions o = FakeOptions();
  o.launcher = launcher.Get();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the start, so StartHost has to look at the context before it reaches the
  // launcher.
  cancel();
  auto host = StartHost(ctx, false, o, MakeDriver("x64", "/fake/ready"));
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().Is(core::ErrCanceled()));
  EXPECT_TRUE(launcher.calls.empty());
}

TEST(HostProcessTest, StartsAndExchanges) {
  auto host = StartFake("ready");
  ASSERT_TRUE(host);
  // Three calls over one process show that the stream stays in step: each answer must carry the id
  // of its own request.
  for (uint64_t id = 1; id <= 3; ++id) {
    const j2534::Request request = CloseRequest(id);
    auto response = host->Exchange(core::Context::Background(), &request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->ID, id);
    EXPECT_EQ(response->Op, j2534::kOpClose);
    EXPECT_EQ(response->Handle, 42u);
  }
  // Taken before Close, so that the check below can ask the system about this very process.
  const pid_t pid = host->Pid();
  host->Close();
  EXPECT_TRUE(host->Done().Closed());
  EXPECT_TRUE(platform::ProcessEnded(pid));
}

// A start that fails must leave no process behind, whether the host reports an error, answers
// wrongly or says nothing.
TEST(HostProcessTest, StartUpFailures) {
  struct Case {
    std::string mode;
    std::string want;
    bool short_startup = false;
  };
  // A failure the host describes itself is shown with its text. A wrong id and silence both end in
  // the same "not ready" message.
  const std::vector<Case> cases = {
      {"fail-text", "厂商驱动加载失败: vendor library refused to load"},
      {"bad-id", std::string(kErrHostNotReady)},
      {"silent", std::string(kErrHostNotReady), true},  // nothing within the start-up time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    HostOptions o = FakeOptions();
    // The silent host uses up the whole start-up time, so this case waits 300 ms and not the 20000
    // ms of FakeOptions.
    if (c.short_startup) o.timings.startup = std::chrono::milliseconds(300);
    std::optional<pid_t> pid;
    // A failed StartHost returns no HostProcess to ask for a pid, so the launcher notes it on the
    // way through to the real Spawn.
    HostLauncher spawn = [&](const platform::SpawnOptions& s) {
      auto p = platform::Process::Spawn(s);
      if (p) pid = (*p)->Pid();
      return p;
    };
    o.launcher = spawn;
    auto host =
        StartHost(core::Context::Background(), false, o, MakeDriver("x64", "/fake/" + c.mode));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().Text(), c.want);
    // Shows that the process did start; without it the next check would have no pid to look at.
    ASSERT_TRUE(pid);
    EXPECT_TRUE(platform::ProcessEnded(*pid));  // closed (and killed where it would not end)
  }
}

TEST(HostProcessTest, CloseOfAnExitedHostAndTwice) {
  auto host = StartFake("exit");
  ASSERT_TRUE(host);
  (void)host->Done().Recv();
  // The process is already gone at the first Close, and the second finds a closed host. Both must
  // simply return.
  host->Close();
  host->Close();
  // A call after the exit fails on the stream, not on a context.
  const j2534::Request request = CloseRequest(1);
  auto response = host->Exchange(core::Context::Background(), &request);
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().Is(core::ErrCanceled()));
}

TEST(HostProcessTest, ExitDuringCallFailsTheRead) {
  auto host = StartFake("exit");
  ASSERT_TRUE(host);
  // Passes no request, and expects the end of the host's output as the error, not the EPIPE that a
  // write to a dead host would give.
  auto response = host->Exchange(core::Context::Background(), nullptr);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(core::ErrEOF())) << response.error().Text();
}

TEST(HostProcessTest, HostIgnoringEndOfInputIsKilled) {
  auto host = StartFake("ignore-eof");
  ASSERT_TRUE(host);
  const pid_t pid = host->Pid();
  host->Close();  // the grace time is short here
  // Checked straight after Close, with no waiting in between: Close itself must see the process
  // through to its end.
  EXPECT_TRUE(host->Done().Closed());
  EXPECT_TRUE(platform::ProcessEnded(pid));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/movra-host-XXXXXX";
    // If no folder could be made, path_ stays empty and the tests fail later on the missing pid
    // file.
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error code form does not throw on a failed removal, which matters in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives nothing for a missing file, for text that is not a number and for a pid of zero or less.
std::optional<pid_t> ReadPid(const fs::path& file) {
  std::ifstream in(file);
  int pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

// A call that outlives its context costs the host its life, because a late answer could otherwise
// be taken for the answer to the next call. The whole process group must go, not just the host.
TEST(HostProcessTest, OverrunKillsHostAndItsChildren) {
  struct Case {
    std::string name;
    bool cancel_first;  // an already ended context instead of a deadline
  };
  for (const Case& c : {Case{"deadline", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pid_file = dir.path() / "child.pid";
    // The device name is free text handed to the host, so it serves here to tell the fake host
    // where to write its child's pid.
    auto host = StartFake("child", FakeOptions(), pid_file.string());
    ASSERT_TRUE(host);
    // Read once without waiting: the fake host must have written the file before it reports that
    // it is ready.
    const std::optional<pid_t> child = ReadPid(pid_file);
    ASSERT_TRUE(child);
    // Proves the child was alive beforehand, so that finding it gone later means something.
    EXPECT_FALSE(platform::ProcessEnded(*child));
    const pid_t pid = host->Pid();

    const j2534::Request request = CloseRequest(9);
    core::Context ctx;
    core::CancelFunc cancel;
    if (c.cancel_first) {
      std::tie(ctx, cancel) = core::WithCancel(core::Context::Background());
      cancel();
    } else {
      // The host gives no answer in this mode, so the 200 ms run out while Exchange is waiting.
      std::tie(ctx, cancel) =
          core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
    }
    auto response = host->Exchange(ctx, &request);
    // Releases the timeout's context. In the cancelled case this is a second call, which changes
    // nothing.
    cancel();
    ASSERT_FALSE(response);
    // The caller must see the context's own error, not the broken stream that follows from killing
    // the host.
    EXPECT_TRUE(
        response.error().Is(c.cancel_first ? core::ErrCanceled() : core::ErrDeadlineExceeded()))
        << response.error().Text();
    EXPECT_TRUE(host->Done().Closed());
    EXPECT_TRUE(platform::ProcessEnded(pid));
    // The child left in the host's group is gone as well (it is not our child: poll for its
    // end, bounded).
    for (int i = 0; i < 200 && !platform::ProcessEnded(*child); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 200 waits of 10 ms, about two seconds, before this check decides.
    EXPECT_TRUE(platform::ProcessEnded(*child));
    // Unusable afterwards.
    EXPECT_FALSE(host->Exchange(core::Context::Background(), &request));
  }
}

// The two threads may meet in either order: Close can come before the exchange begins or while it
// waits for an answer. Both must end in a failed call, so the test does not ask for a particular
// error.
TEST(HostProcessTest, CloseWhileAnotherTaskExchanges) {
  auto host = StartFake("hang");
  ASSERT_TRUE(host);
  std::thread closer([&] { host->Close(); });
  const j2534::Request request = CloseRequest(3);
  // The context has no deadline and the host stays silent, so it is Close that has to end this
  // call.
  auto response = host->Exchange(core::Context::Background(), &request);
  // Joined before Done is checked, because Exchange can return while Close is still clearing up.
  closer.join();
  EXPECT_FALSE(response);
  EXPECT_TRUE(host->Done().Closed());
}

// ---- The staged 32-bit host ------------------------------------------------------------------

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector and no error, so callers that depend on the
  // bytes must check for that.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks the kernel by running the program with "--probe". A spawn that is refused and a program
// that ends unsuccessfully both count as no.
bool KernelRuns32Bit(const fs::path& program) {
  auto p = platform::Process::Spawn({.executable = program,
                                     .args = {"--probe"},
                                     .stdin_mode = platform::Stdio::kNull,
                                     .stdout_mode = platform::Stdio::kNull});
  if (!p) return false;
  auto status = (*p)->Wait(core::Context::Background());
  return status && status->Success();
}

#ifdef MOVRA_FAKE_HOST_X86
// One call through a started host, then its end: the process is gone afterwards.
void ServesOneCallAndCloses(HostProcess& host) {
  const j2534::Request request = CloseRequest(77);
  auto response = host.Exchange(core::Context::Background(), &request);
  // An assertion leaves just this helper, not the test that called it, so after a failed exchange
  // the Close below is skipped.
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->ID, 77u);
  EXPECT_EQ(response->Handle, 42u);
  const pid_t pid = host.Pid();
  host.Close();
  EXPECT_TRUE(platform::ProcessEnded(pid));
}
#endif

// The staged host runs on any kernel: natively, or under the emulator where the kernel runs no
// i386 programs (as here in CI), with the same pipes and clean-up.
TEST(HostX86Test, StagedHostRunsOnThisKernel) {
#ifndef MOVRA_FAKE_HOST_X86
  GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
#else
  winbackend::fixture::TempMachine machine;
  const std::vector<uint8_t> image = ReadAll(MOVRA_FAKE_HOST_X86);
  ASSERT_FALSE(image.empty());
  auto staged = winbackend::PrepareX86Host(machine.env(), image);
  ASSERT_TRUE(staged) << staged.error().Text();
  // Found out by a direct spawn, apart from StartHost, so that the expected road does not come
  // from the code under test.
  const bool native = KernelRuns32Bit(*staged);
  if (!native) {
    ASSERT_TRUE(fs::exists(kDefaultEmulatorI386))
        << "this kernel runs no i386 programs and qemu-i386 is missing (scripts/deps.sh)";
  }

  HostOptions o = FakeOptions();
  o.HostExecutableX86 = [&] { return winbackend::PrepareX86Host(machine.env(), image); };
  std::vector<platform::SpawnOptions> launched;
  // Records the attempt and then really spawns, so both the number of starts and the running host
  // can be checked.
  o.launcher = [&](const platform::SpawnOptions& s) {
    launched.push_back(s);
    return platform::Process::Spawn(s);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Emptied in each round, so the counts below are for one start and not a running total.
    launched.clear();
    auto host = StartHost(core::Context::Background(), false, o, MakeDriver("x86", "/fake/ready"));
    ASSERT_TRUE(host) << host.error().Text();
    // This test leaves o.i386_road unset and reads the shared answer. The tests below bring their
    // own, so that a pretended refusal does not leak into it.
    EXPECT_EQ(CurrentI386Road(), native ? I386Road::kNative : I386Road::kEmulated);
    // The kernel is asked once; afterwards the road is known.
    const size_t want = native || round > 0 ? 1 : 2;
    // Under the emulator round 0 launches twice, first the host itself and then the emulator, and
    // round 1 once. On a native kernel both rounds launch once.
    ASSERT_EQ(launched.size(), want);
    const platform::SpawnOptions& last = launched.back();
    if (!native) {
      EXPECT_EQ(last.executable, fs::path(kDefaultEmulatorI386));
      ASSERT_EQ(last.passed_fds.size(), 1u);
      ASSERT_FALSE(last.args.empty());
      // The emulator is given the staged host as a descriptor path, so it opens the file that was
      // checked even if the name has since been given to another.
      EXPECT_EQ(last.args.front(), "/proc/self/fd/" + std::to_string(platform::kFirstPassedFd));
    }
    ServesOneCallAndCloses(**host);
  }
#endif
}

#ifdef MOVRA_FAKE_HOST_X86
// A launcher standing in for a kernel without 32-bit support: a start of anything but the
// emulator fails as execve would (ENOEXEC); the emulator starts for real.
HostLauncher KernelWithoutI386(std::vector<platform::SpawnOptions>& launched) {
  // The list is held by reference and must outlive the launcher. Attempts are recorded before they
  // are refused, so a refused native start counts too.
  return [&launched](
             const platform::SpawnOptions& s) -> core::Result<std::unique_ptr<platform::Process>> {
    launched.push_back(s);
    if (s.executable != fs::path(kDefaultEmulatorI386))
      return core::Fail(platform::PathSysError("spawn", s.executable, ENOEXEC));
    return platform::Process::Spawn(s);
  };
}
#endif

// On a kernel that refuses i386 programs the staged host runs under the emulator, given the
// checked descriptor, with the same pipes and clean-up; the kernel is asked once.
TEST(HostX86Test, EmulatedWhereTheKernelRefusesI386) {
#ifndef MOVRA_FAKE_HOST_X86
  GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
#else
  ASSERT_TRUE(fs::exists(kDefaultEmulatorI386)) << "qemu-i386 is missing (scripts/deps.sh)";
  winbackend::fixture::TempMachine machine;
  const std::vector<uint8_t> image = ReadAll(MOVRA_FAKE_HOST_X86);
  HostOptions o = FakeOptions();
  o.HostExecutableX86 = [&] { return winbackend::PrepareX86Host(machine.env(), image); };
  // A road of the test's own, starting as unknown, so the first round has to ask the pretended
  // kernel whatever the real one can do.
  o.i386_road = std::make_shared<std::atomic<I386Road>>(I386Road::kUnknown);
  std::vector<platform::SpawnOptions> launched;
  o.launcher = KernelWithoutI386(launched);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    launched.clear();
    auto host = StartHost(core::Context::Background(), false, o, MakeDriver("x86", "/fake/ready"));
    ASSERT_TRUE(host) << host.error().Text();
    EXPECT_EQ(o.i386_road->load(), I386Road::kEmulated);
    // Round 0 records the refused host and then the emulator. Round 1 goes straight to the
    // emulator, as the road is known.
    ASSERT_EQ(launched.size(), round == 0 ? 2u : 1u);
    const platform::SpawnOptions& last = launched.back();
    EXPECT_EQ(last.executable, fs::path(kDefaultEmulatorI386));
    // The emulator is started from an open descriptor as well; the staged host's descriptor is the
    // single one in passed_fds.
    EXPECT_GE(last.executable_fd, 0);
    ASSERT_EQ(last.passed_fds.size(), 1u);
    // After the program's path come the same arguments as in a native x86 start without the dice
    // flag, so no device name.
    EXPECT_EQ(last.args,
              (std::vector<std::string>{"/proc/self/fd/" + std::to_string(platform::kFirstPassedFd),
                                        "-dll", "/fake/ready"}));
    EXPECT_EQ(last.stdin_mode, platform::Stdio::kPipe);
    EXPECT_TRUE(last.watch_parent);
    ServesOneCallAndCloses(**host);
  }
#endif
}

// Where the kernel runs no i386 programs and the emulator is not there, the start says why.
TEST(HostX86Test, NoWayToRunI386IsReported) {
#ifndef MOVRA_FAKE_HOST_X86
  GTEST_SKIP() << "the compiler cannot build -m32 programs (g++-multilib)";
#else
  winbackend::fixture::TempMachine machine;
  const std::vector<uint8_t> image = ReadAll(MOVRA_FAKE_HOST_X86);
  HostOptions o = FakeOptions();
  o.HostExecutableX86 = [&] { return winbackend::PrepareX86Host(machine.env(), image); };
  o.i386_road = std::make_shared<std::atomic<I386Road>>(I386Road::kUnknown);
  // The path does not exist, so the emulator fails its own check after the kernel has refused the
  // host.
  o.emulator_i386 = "/nonexistent/qemu-i386";
  std::vector<platform::SpawnOptions> launched;
  o.launcher = KernelWithoutI386(launched);
  auto host = StartHost(core::Context::Background(), false, o, MakeDriver("x86", "/fake/ready"));
  ASSERT_FALSE(host);
  // The message gives both reasons in order: the kernel cannot run 32-bit programs, and the
  // emulator could not be used, with the path and the system's error.
  EXPECT_EQ(host.error().Text(),
            "启动 x86 J2534 Host 失败: 此内核不能运行 32 位程序，且 x86 模拟器 "
            "/nonexistent/qemu-i386 无法使用: 检查 J2534 Host 路径 /nonexistent/qemu-i386: "
            "No such file or directory");
  // The missing emulator is found out before a launch, so the list holds just the refused native
  // start.
  EXPECT_EQ(launched.size(), 1u) << "only the kernel was asked";
#endif
}

// A staged host that another user could have put or changed is refused with why, and nothing
// is started.
TEST(HostX86Test, UntrustedHostIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a file to another user";
  struct Case {
    std::string name;
    // Spoils the folder's host; the message expected after "启动 x86 J2534 Host 失败: ".
    std::function<std::string(const TrustedFolder&)> spoil;
  };
  // The refusals name the resolved path, which differs from the one in the folder object if a part
  // of it is a symbolic link.
  const auto canonical = [](const fs::path& p) { return fs::canonical(p).string(); };
  const std::vector<Case> cases = {
      {"group-writable host",
       [&](const TrustedFolder& f) {
         // Goes from 0755 to 0775: the one added bit, writing by the group, is enough for a
         // refusal.
         fs::permissions(f.host, fs::perms(0775));
         return "J2534 Host 或其文件夹可被其他用户写入 (" + canonical(f.host) + ")";
       }},
      {"host of another user",
       [&](const TrustedFolder& f) {
         EXPECT_EQ(::chown(f.host.c_str(), 65534, 65534), 0);
         return "J2534 Host 或其文件夹属于其他用户 (" + canonical(f.host) + ")";
       }},
      {"folder writable by all",
       [&](const TrustedFolder& f) {
         // The host file stays as it was. Whoever can write to the folder can swap the file, so
         // the folder is judged too, and the message names it.
         fs::permissions(f.dir, fs::perms(0777));
         return "J2534 Host 或其文件夹可被其他用户写入 (" + canonical(f.dir) + ")";
       }},
      {"a folder in its place",
       [&](const TrustedFolder& f) {
         fs::remove(f.host);
         fs::create_directory(f.host);
         // The new folder has to exist before this line, because fs::canonical fails on a missing
         // path.
         return "J2534 Host 不是普通文件 (" + canonical(f.host) + ")";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that one spoiled state does not carry over and hide the next.
    TrustedFolder folder;
    // Spoils the folder before the start and gives the expected reason, built from paths known
    // only at run time.
    const std::string want = c.spoil(folder);
    RecordingLauncher launcher;
    HostOptions o;
    o.HostExecutableX86 = [&] { return core::Result<fs::path>(folder.host); };
    o.launcher = launcher.Get();
    auto host = StartHost(core::Context::Background(), false, o, MakeDriver("x86", "/v/pt.so"));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().Text(), "启动 x86 J2534 Host 失败: " + want);
    EXPECT_TRUE(launcher.calls.empty());
  }
}

}  // namespace
}  // namespace movra::session
