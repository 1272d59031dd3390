// Start-up of both host builds: flags, the checks before loading, the start-up response, the
// protected standard output, and how the process ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/j2534host/host_fixture.h"

namespace movra::j2534host_test {
namespace {

using namespace std::chrono_literals;

std::vector<HostBuild> Builds() {
  std::vector<HostBuild> builds{X64Build()};
  if (auto i386 = I386Build()) {
    builds.push_back(*i386);
  } else {
    std::printf("no way to run i386 programs here: the 32-bit host is not tested\n");
  }
  return builds;
}

// The start-up response of a host that cannot load, and how it ends.
struct LoadFailure {
  std::optional<Response> startup;
  std::optional<platform::ExitStatus> status;
  std::string rest, stderr_text;
};

LoadFailure StartAndFinish(const HostBuild& build, const Workspace& ws,
                           std::vector<std::string> flags) {
  Host host(build, ws, std::move(flags));
  LoadFailure f;
  if (!host.Started()) return f;
  f.startup = host.Next();
  f.status = host.Finish(&f.rest);
  f.stderr_text = host.Stderr();
  return f;
}

TEST(HostStartup, ReadyThenEndOfInputEndsCleanly) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    const fs::path lib = ws.Copy(build.sim);
    Host host(build, ws, {"-dll", lib.string()});
    ASSERT_TRUE(host.Started());
    std::optional<Response> ready = host.Next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, Response{}) << "ID 0, Op 0, status 0, nothing else";
    std::string rest;
    auto status = host.Finish(&rest);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->Text() << " " << host.Stderr();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(host.Stderr(), "");
    // Freed without a PassThruClose, since no device was open.
    auto lines = ws.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["op"], "load");
    EXPECT_EQ(lines.front()["arch"], build.name == "x64" ? "x64" : "x86");
    EXPECT_EQ(lines.back()["op"], "unload");
    EXPECT_TRUE(ws.Calls("Close").empty());
  }
}

// Started as the launcher starts it: told to end with its parent, which it follows from then on.
TEST(HostStartup, ServesWhenToldToEndWithItsParent) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    const fs::path lib = ws.Copy(build.sim);
    Host host(build, ws, {"-dll", lib.string()}, "", /*watch_parent=*/true);
    ASSERT_TRUE(host.Started());
    std::optional<Response> ready = host.Next();
    ASSERT_TRUE(ready) << "the parent's descriptor was taken";
    EXPECT_EQ(ready->Status, 0u);
    EXPECT_EQ(host.Call(Op(j2534::kOpOpen)).Status, 0u);
    auto status = host.Finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << status->Text() << " " << host.Stderr();
  }
}

TEST(HostStartup, LoadFailuresAnswerWithTheReason) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    const bool x64 = build.name == "x64";
    const auto& files = passthru_sim::Files();
    Workspace ws;
    const fs::path other = ws.Copy(x64 ? files.i386 : files.x64, "other/vendor.so");
    const fs::path no_read_version = ws.Copy(files.without_read_version, "nrv/vendor.so");
    const fs::path wrong_machine = ws.Copy(files.wrong_machine, "wm/vendor.so");
    const fs::path open_dir = ws.Copy(build.sim, "open/vendor.so");
    fs::permissions(open_dir.parent_path(), fs::perms::all);
    const fs::path sticky_dir = ws.Copy(build.sim, "sticky/vendor.so");
    fs::permissions(sticky_dir.parent_path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path open_file = ws.Copy(build.sim, "file/vendor.so");
    fs::permissions(open_file, fs::perms::owner_all | fs::perms::group_write |
                                   fs::perms::group_read | fs::perms::others_read);
    const fs::path folder = ws.Dir() / "folder.so";
    fs::create_directory(folder);
    const std::string arch_other = x64 ? "x86" : "x64";
    const std::string host_name = x64 ? "amd64" : "386";
    const struct {
      std::vector<std::string> flags;
      std::string error;
    } cases[] = {
        {{"-dll", "vendor.so"}, "厂商 DLL 必须使用绝对路径"},
        {{}, "厂商 DLL 必须使用绝对路径"},
        {{"-dll", other.string()},
         "厂商 DLL 位数 " + arch_other + " 与 Host (" + host_name + ") 不匹配"},
        {{"-dll", no_read_version.string()},
         x64 ? "厂商 DLL 缺少 PassThruReadVersion"
             : "厂商 DLL 位数 x64 与 Host (386) 不匹配"},  // (an x86-64 build only)
        {{"-dll", wrong_machine.string()}, "不受支持的 DLL 架构 0x00b7"},
        {{"-dll", open_dir.string()},
         "厂商 DLL 或其文件夹可被其他用户写入 (" + open_dir.parent_path().string() + ")"},
        {{"-dll", open_file.string()},
         "厂商 DLL 或其文件夹可被其他用户写入 (" + open_file.string() + ")"},
        {{"-dll", folder.string()}, "厂商 DLL 不是普通文件 (" + folder.string() + ")"},
        {{"-dll", (ws.Dir() / "missing.so").string()},
         "检查厂商 DLL 路径: No such file or directory"},
        {{"-dll", open_dir.string(), "-device-name", "bad \xff name"},
         "厂商 DLL 或其文件夹可被其他用户写入 (" + open_dir.parent_path().string() + ")"},
        {{"-dll", sticky_dir.string(), "-device-name", "bad \xff name"},
         "厂商设备名称无法用 Windows ANSI 编码表示"},
    };
    // (The sticky folder passes the folder check, so the device name is what fails there.)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      LoadFailure f = StartAndFinish(build, ws, c.flags);
      ASSERT_TRUE(f.startup);
      EXPECT_EQ(f.startup->ID, 0u);
      EXPECT_EQ(f.startup->Op, 0u);
      EXPECT_EQ(f.startup->Status, static_cast<uint32_t>(ERR_FAILED));
      EXPECT_EQ(f.startup->Error, c.error);
      ASSERT_TRUE(f.status);
      EXPECT_EQ(f.status->code, 1);
      EXPECT_EQ(f.rest, "") << "nothing after the start-up response";
      EXPECT_EQ(f.stderr_text, c.error + "\n");
    }
    // A PIE program exports the functions but is no library (the 64-bit build's ELF check).
    if (x64) {
      const fs::path exe = ws.Copy(files.executable, "exe/vendor.so");
      LoadFailure f = StartAndFinish(build, ws, {"-dll", exe.string()});
      ASSERT_TRUE(f.startup);
      EXPECT_EQ(f.startup->Error, "PE 文件不是 DLL");
    }
    // Only the library without PassThruReadVersion got as far as being loaded (and freed).
    auto loads = ws.Calls("load");
    ASSERT_EQ(loads.size(), x64 ? 1u : 0u);
    if (x64) {
      EXPECT_EQ(loads[0]["variant"], "without-read-version");
      EXPECT_EQ(ws.Lines().back()["op"], "unload");
    }
  }
}

// Root may hand the file to another user; without that right the case is skipped.
TEST(HostStartup, LibraryOfAnotherUserIsRefused) {
  Workspace ws;
  const fs::path lib = ws.Copy(passthru_sim::Files().x64, "nobody/vendor.so");
  if (::chown(lib.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot change owners here";
  LoadFailure f = StartAndFinish(X64Build(), ws, {"-dll", lib.string()});
  ASSERT_TRUE(f.startup);
  EXPECT_EQ(f.startup->Error, "厂商 DLL 或其文件夹属于其他用户 (" + lib.string() + ")");
  ASSERT_TRUE(::chown(lib.c_str(), 0, 0) == 0 || ::geteuid() != 0);
  ASSERT_EQ(::chown(lib.parent_path().c_str(), 65534, 65534), 0);
  f = StartAndFinish(X64Build(), ws, {"-dll", lib.string()});
  ASSERT_TRUE(f.startup);
  EXPECT_EQ(f.startup->Error,
            "厂商 DLL 或其文件夹属于其他用户 (" + lib.parent_path().string() + ")");
}

// A loader error naming a long path still fits the record: cut at 1,024 bytes, on a character
// boundary, and the reason arrives.
TEST(HostStartup, LongLoaderErrorIsCutToFit) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    // Folder names of 61 characters, 181 bytes each: "a" then 60 times "厂".
    fs::path rel;
    for (int i = 0; i < 6; ++i) {
      std::string part(1, static_cast<char>('a' + i));
      for (int k = 0; k < 60; ++k) part += "厂";
      rel /= part;
    }
    const fs::path lib =
        ws.Copy(build.name == "x64" ? UNRESOLVED_X64 : UNRESOLVED_I386, rel / "vendor.so");
    LoadFailure f = StartAndFinish(build, ws, {"-dll", lib.string()});
    ASSERT_TRUE(f.startup) << "the start-up response must encode";
    EXPECT_EQ(f.startup->Status, static_cast<uint32_t>(ERR_FAILED));
    const std::string& error = f.startup->Error;
    EXPECT_TRUE(error.starts_with("加载厂商 DLL: " + ws.Dir().string())) << error;
    EXPECT_LE(error.size(), 1024u);
    EXPECT_GT(error.size(), 1020u);
    EXPECT_TRUE(j2534::ValidUTF8(error));
    // The whole reason goes to standard error.
    EXPECT_NE(f.stderr_text.find("movra_host_test_missing_symbol"), std::string::npos)
        << f.stderr_text;
    ASSERT_TRUE(f.status);
    EXPECT_EQ(f.status->code, 1);
  }
}

TEST(HostStartup, FlagsAnswerNothingOnStandardOutput) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    const struct {
      std::vector<std::string> flags;
      int code;
      std::string stderr_start;
    } cases[] = {
        {{"-h"}, 0, "Usage of j2534host:\n"},
        {{"--help"}, 0, "Usage of j2534host:\n"},
        {{"-nope"}, 1, "flag provided but not defined: -nope\nUsage of j2534host:\n"},
        {{"-dll"}, 1, "flag needs an argument: -dll\n"},
    };
    for (const auto& c : cases) {
      Host host(build, ws, c.flags);
      ASSERT_TRUE(host.Started());
      std::string rest;
      auto status = host.Finish(&rest);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, c.code) << c.stderr_start;
      EXPECT_EQ(rest, "") << c.stderr_start;
      EXPECT_TRUE(host.Stderr().starts_with(c.stderr_start)) << host.Stderr();
      if (c.code == 1) {
        // The last line is the error once more, as the entry prints it.
        const std::string first = c.stderr_start.substr(0, c.stderr_start.find('\n') + 1);
        EXPECT_TRUE(host.Stderr().ends_with(first)) << host.Stderr();
      }
    }
  }
}

// Whatever the vendor prints, and whatever it starts, stays off the response stream.
TEST(HostStartup, VendorOutputAndChildrenNeverReachThePipes) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    const fs::path lib = ws.Copy(build.sim);
    const fs::path pid_file = ws.Dir() / "sleeper.pid";
    Host host(build, ws, {"-dll", lib.string()},
              "fault Open stdout NOISE\\n;fault Connect spawn " + pid_file.string() +
                  ";fault load stdout LOADING\\n");
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.Next());
    Response open = host.Call(Op(j2534::kOpOpen));
    EXPECT_EQ(open.Status, 0u);
    Response channel = host.Call(Connect(open.Handle, CAN, 500000));
    EXPECT_EQ(channel.Status, 0u);
    // The sleeper the vendor started holds nothing of ours: the output ends with the host.
    std::string rest;
    auto status = host.Finish(&rest);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << host.Stderr();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(host.Stderr(), "");
    std::ifstream in(pid_file);
    pid_t sleeper = 0;
    in >> sleeper;
    EXPECT_GT(sleeper, 0);
    host.Process().Close();  // the sleeper is in the host's process group
  }
}

TEST(HostStartup, BrokenRequestsEndTheHostWithoutAnAnswer) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    const fs::path lib = ws.Copy(build.sim);
    const std::vector<uint8_t> cases[] = {
        {0, 0, 0, 0},              // length 0
        {0x01, 0x00, 0x04, 0x00},  // 262,145
        {3, 0, 0, 0, 1, 2, 3},     // a payload that is no request
        {0x05, 0x00},              // input ends inside the length
    };
    for (const auto& bytes : cases) {
      Host host(build, ws, {"-dll", lib.string()});
      ASSERT_TRUE(host.Started());
      ASSERT_TRUE(host.Next());
      host.SendRaw(bytes);
      std::string rest;
      auto status = host.Finish(&rest);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 1) << bytes.size();
      EXPECT_EQ(rest, "");
    }
  }
}

TEST(HostStartup, EndOfInputClosesTheOpenDeviceOnce) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    Workspace ws;
    const fs::path lib = ws.Copy(build.sim);
    Host host(build, ws, {"-dll", lib.string()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.Next());
    Response open = host.Call(Op(j2534::kOpOpen));
    ASSERT_EQ(open.Status, 0u);
    ASSERT_EQ(host.Call(Connect(open.Handle, CAN, 500000)).Status, 0u);
    auto status = host.Finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success());
    auto closes = ws.Calls("Close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["device"], ws.Calls("Open")[0]["device"]);
    EXPECT_EQ(ws.Calls("Disconnect").size(), 0u) << "channels are not stopped one by one";
    EXPECT_EQ(ws.Lines().back()["op"], "unload");
  }
}

// The program ignores SIGPIPE from its first line on (it starts with the default action, as every
// child does): in host mode, whichever of its pipes has lost its reader, it ends with its exit
// code, never by the signal. A pipe "gone" here has no reader from before the program starts, so
// its first write meets the broken pipe whatever the timing.
TEST(HostStartup, PipeWithoutReaderEndsTheProgramWithItsCode) {
  const HostBuild build = X64Build();
  Workspace ws;
  const std::string lib = ws.Copy(build.sim).string();
  const struct {
    const char* name;
    std::vector<std::string> flags;
    bool stdout_gone, stderr_gone;
    bool gone_after_ready;  // standard output loses its reader after the start-up response
    int code;
  } cases[] = {
      {"usage, nobody reads standard error", {"-h"}, false, true, false, 0},
      {"flag error, nobody reads either stream", {"-nope"}, true, true, false, 1},
      {"start-up response, nobody reads it", {"-dll", lib}, true, false, false, 1},
      {"answer, its reader has gone", {"-dll", lib}, false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    platform::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]),
        err_read(err[0]), err_write(err[1]);
    if (c.stdout_gone) out_read.Reset();
    if (c.stderr_gone) err_read.Reset();
    // Everything the child uses is made before the fork: it only makes system calls after it.
    std::vector<std::string> args = {build.executable.string()};
    args.insert(args.end(), build.prefix.begin(), build.prefix.end());
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = "PTSIM_LOG=" + ws.Log().string();
    char* envp[] = {log.data(), nullptr};
    sigset_t none;
    sigemptyset(&none);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The default action, as a program is started by anyone (the test binary may ignore it).
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &action, nullptr);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(120);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(121);
    }
    in_read.Reset();
    out_write.Reset();
    err_write.Reset();
    if (c.gone_after_ready) {
      DeadlineReader reader(out_read.Get(), 60s);
      EXPECT_TRUE(j2534::ReadResponse(reader)) << "no start-up response";
      out_read.Reset();
      Request open = Op(j2534::kOpOpen);
      open.ID = 1;
      FdWriter writer(in_write.Get());
      EXPECT_TRUE(j2534::WriteRequest(writer, open));
    }
    int wstatus = 0;
    pid_t waited = 0;
    for (int i = 0; i < 6000 && waited == 0; ++i) {
      waited = ::waitpid(child, &wstatus, WNOHANG);
      if (waited == 0) std::this_thread::sleep_for(10ms);
    }
    if (waited == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &wstatus, 0);
      FAIL() << "the host did not end within 60 s";
    }
    ASSERT_EQ(waited, child);
    if (!WIFEXITED(wstatus)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(wstatus);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(wstatus), c.code);
    if (err_read.Valid() && c.code != 0) {
      // The reason is on standard error, which still has its reader.
      char buf[512];
      EXPECT_GT(::read(err_read.Get(), buf, sizeof buf), 0);
    }
  }
}

}  // namespace
}  // namespace movra::j2534host_test
