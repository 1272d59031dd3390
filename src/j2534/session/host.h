// The host process: where a vendor's PassThru library runs on the sharing PC.
//
// The vendor library is never loaded into the program. StartHost starts a host process for the
// chosen driver (the program itself with "--j2534-host" for an x64 library, the staged 32-bit
// host program for an x86 one), waits for its start-up response, and hands back a HostProcess
// that carries one request and one response at a time over the child's standard input and
// output (the call record's frames, j2534/wire.h).
//
// Ownership and lifetime: the HostProcess owns the child. The child leads a process group of its
// own (its job, winbackend/job.h); killing the job ends the host and everything it started. The
// child watches this process and ends with it however it ends. Close ends the host (end of input,
// then a kill after the grace time); the destructor closes as a last resort.
//
// Thread safety: Exchange calls must not overlap (the caller runs one call at a time); Close,
// Done and Pid may be used from any thread at any time, also while an Exchange runs (Close then
// ends it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <variant>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/job.h"
#include "j2534/wire.h"
#include "net/conn.h"
#include "platform/process.h"

namespace movra::session {

// The system's texts.
inline constexpr std::string_view kErrX86HostMissing = "缺少 x86 J2534 Host。";
inline constexpr std::string_view kErrPrepareX86HostFormat = "准备 x86 J2534 Host: %w";
inline constexpr std::string_view kErrUnsupportedArchitecture = "不支持的 J2534 厂商驱动位数。";
inline constexpr std::string_view kErrHostPathUnknown = "无法确定 J2534 Host 的启动路径。";
inline constexpr std::string_view kErrStartHostFormat = "启动 %s J2534 Host 失败: %w";
inline constexpr std::string_view kErrTrackHostFormat = "无法为 J2534 Host 启用进程回收: %w";
inline constexpr std::string_view kErrVendorLoadFormat = "厂商驱动加载失败: %s";
inline constexpr std::string_view kErrHostNotReady = "厂商驱动加载失败或 Host 未在时限内就绪。";

// Why a staged host is not started (the cause under kErrStartHostFormat): it does not pass the
// rule for files the program runs (j2534/trusted_file.h), or the emulator does not.
inline constexpr std::string_view kErrHostForeignOwnerFormat =
    "J2534 Host 或其文件夹属于其他用户 (%s)";
inline constexpr std::string_view kErrHostWritableFormat =
    "J2534 Host 或其文件夹可被其他用户写入 (%s)";
inline constexpr std::string_view kErrHostNotRegularFormat = "J2534 Host 不是普通文件 (%s)";
inline constexpr std::string_view kErrHostLookupFormat = "检查 J2534 Host 路径 %s: %s";
inline constexpr std::string_view kErrNoI386Format =
    "此内核不能运行 32 位程序，且 x86 模拟器 %s 无法使用: %w";

inline constexpr std::string_view kHostModeArg = "--j2534-host";
inline constexpr std::string_view kDefaultEmulatorI386 = "/usr/bin/qemu-i386";

// How this process runs the 32-bit host: found out by its first start (the kernel refuses an i386
// program with ENOEXEC when it has no 32-bit support) and kept for the process's life.
enum class I386Road { kUnknown, kNative, kEmulated };
I386Road CurrentI386Road();

struct HostTimings {
  // The start-up response must come within this time.
  std::chrono::milliseconds startup{8000};
  // How long Close lets a host end by itself after its input closed, before killing it.
  std::chrono::milliseconds close_grace{500};
};

// Starts a configured child; the default is platform::Process::Spawn. A test seam (for example
// to run the 32-bit host under an emulator).
using HostLauncher =
    std::function<core::Result<std::unique_ptr<platform::Process>>(const platform::SpawnOptions&)>;

// What StartHost reads of the session's options.
struct HostOptions {
  // Absolute path of the program's own executable (x64 drivers).
  std::filesystem::path HostExecutable;
  // Stages and names the 32-bit host program (x86 drivers); unset: x86 drivers fail.
  std::function<core::Result<std::filesystem::path>()> HostExecutableX86;
  HostLauncher launcher;
  HostTimings timings;
  // Runs the 32-bit host where the kernel runs no i386 programs (Debian's qemu-user), with the
  // host's arguments, pipes and process group: the emulator is the child and runs the host in
  // its own process.
  std::filesystem::path emulator_i386{kDefaultEmulatorI386};
  // What is known of how i386 programs run; empty: this process's own record (CurrentI386Road).
  // Tests hand a fresh one.
  std::shared_ptr<std::atomic<I386Road>> i386_road;
};

class HostProcess {
 public:
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Writes `request` as one frame when given, then reads the next frame as a response. It does
  // not check that the response belongs to the request. When ctx ends first the host is killed
  // and closed (unusable afterwards) and the context's error is returned.
  core::Result<j2534::Response> Exchange(const core::Context& ctx, const j2534::Request* request);
  // Writes `request` as one frame, on the calling task, when the host's input takes it without
  // waiting; the Exchange that follows (with no request) sends first what the input did not
  // take at once and reads the response. False, having written nothing, when the request must
  // go with Exchange instead.
  bool Post(const j2534::Request& request);
  // On the task that runs Exchange, between calls: waits until the host's output has something to
  // read or has ended (true: the answer to a posted request, or the host's end), or kick_fd is
  // readable (false). Reads nothing. An error when the host cannot be waited on this way.
  core::Result<bool> AwaitOutput(int kick_fd);
  // Ends the host: its input is closed; a host still running after the grace time is killed.
  // Only the first call does the work; the others wait for it. Never fails.
  void Close();
  // Closed once the child has exited.
  core::Chan<std::monostate> Done() const { return done_; }
  pid_t Pid() const { return pid_; }

 private:
  friend core::Result<std::shared_ptr<HostProcess>> StartHost(const core::Context&, bool,
                                                              const HostOptions&,
                                                              const winbackend::Driver&);
  HostProcess(std::shared_ptr<platform::Process> process, net::ConnPtr stream,
              winbackend::JobCloser job, HostTimings timings);
  // Kills the job and the child at once (from any thread, also after Close).
  void Kill();

  const std::shared_ptr<platform::Process> process_;
  const pid_t pid_;
  const net::ConnPtr stream_;  // writes reach the child's input, reads come from its output
  const winbackend::JobCloser job_;
  const HostTimings timings_;
  core::Chan<std::monostate> done_;
  std::thread waiter_;
  core::Once stop_;
};

// The child's launch settings: standard input and output on pipes, standard error on the null
// device, watching this process (the host ends with it).
void ConfigureHostProcess(platform::SpawnOptions& options);

// Starts the host for `driver` and waits for its start-up response. `dice` is whether the
// sharer's registry profile is DiCE-compatible. The command line, one argument per item:
//   x64: HostExecutable --j2534-host -dll <Path> -device-name <Name> [-compact-ioctl-arrays]
//   x86: <HostExecutableX86()> -dll <Path> [-device-name <Name> -compact-ioctl-arrays]
// (the architecture compared exactly; the executable must be absolute). The 32-bit host must
// pass the rule for files the program runs (j2534/trusted_file.h) and is started from the
// descriptor that was checked; where the kernel runs no i386 programs, under emulator_i386
// (checked the same way) given that descriptor as /proc/self/fd/N. Every failure carries one of
// the texts above, or the context's error when it had ended before anything started.
core::Result<std::shared_ptr<HostProcess>> StartHost(const core::Context& ctx, bool dice,
                                                     const HostOptions& options,
                                                     const winbackend::Driver& driver);

}  // namespace movra::session
