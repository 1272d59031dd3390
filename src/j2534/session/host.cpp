/*
 * Starts the child that runs a vendor driver, carries framed calls over its pipes and ends it.
 * StartHost builds a command from the driver's architecture, spawns it, registers the job, wraps
 * the pipes in one stream and accepts the host only after a valid start-up response, read through
 * the same Exchange that later serves requests. A waiter thread closes a channel when the child
 * exits, and Close relies on that channel to choose between a quiet end and a kill. A cancelled
 * Exchange also finishes in Close, so the host cannot be used after it.
 */
#include "j2534/session/host.h"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "j2534/session/host_stream.h"
#include "j2534/trusted_file.h"
#include "j2534/winbackend/message.h"
#include "j2534/wire_conn.h"
#include "platform/sys_error.h"

namespace movra::session {
namespace {

using winbackend::Fill;
using winbackend::Wrap;

// Waits for done, at most `limit` (forever when limit is nullopt); true when it closed.
bool WaitDone(const core::Chan<std::monostate>& done,
              std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    (void)done.Recv();
    return true;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), *limit);
  auto got = done.Recv(ctx);
  cancel();
  // An empty result means the limit ran out first; the child may still be running, and Close takes
  // that as its cue to kill.
  return got.has_value();
}

// The executable and arguments for a driver (see StartHost).
core::Result<platform::SpawnOptions> HostCommand(const core::Context& ctx, bool dice,
                                                 const HostOptions& options,
                                                 const winbackend::Driver& driver) {
  // Checked before any work so that a context that has already ended comes back as its own error,
  // not wrapped in a start failure.
  if (auto err = ctx.Err()) return core::Fail(*err);
  platform::SpawnOptions command;
  if (driver.Architecture == winbackend::kArchX64) {
    command.executable = options.HostExecutable;
    command.args = {std::string(kHostModeArg), "-dll", driver.Path, "-device-name", driver.Name};
    if (dice) command.args.push_back("-compact-ioctl-arrays");
  } else if (driver.Architecture == winbackend::kArchX86) {
    if (!options.HostExecutableX86) return core::Fail(std::string(kErrX86HostMissing));
    auto staged = options.HostExecutableX86();
    if (!staged) return core::Fail(Wrap(kErrPrepareX86HostFormat, staged.error()));
    // Staging runs without the context, so it is checked again here before anything is spawned.
    if (auto err = ctx.Err()) return core::Fail(*err);
    command.executable = *staged;
    command.args = {"-dll", driver.Path};
    // The 32-bit host gets the device name only together with the compact flag, while the x64
    // branch passes the name in both cases.
    if (dice)
      command.args.insert(command.args.end(),
                          {"-device-name", driver.Name, "-compact-ioctl-arrays"});
  } else {
    return core::Fail(std::string(kErrUnsupportedArchitecture));
  }
  // Covers both architectures, and also an unset path, because an empty path is not absolute.
  if (!command.executable.is_absolute()) return core::Fail(std::string(kErrHostPathUnknown));
  ConfigureHostProcess(command);
  return command;
}

// One record for the whole process, created on first use. It is atomic because several starts may
// read and update it at once.
std::atomic<I386Road>& Road() {
  static std::atomic<I386Road> road{I386Road::kUnknown};
  return road;
}

// The file at path, opened and checked by the rule for files the program runs.
core::Result<platform::UniqueFd> OpenChecked(const std::filesystem::path& path) {
  auto trusted = j2534::OpenTrustedFile(path.string());
  if (trusted) return platform::UniqueFd(trusted->fd);
  const j2534::TrustFailure& why = trusted.error();
  switch (why.kind) {
    case j2534::TrustFailure::Kind::kLookup:
      return core::Fail(Fill(kErrHostLookupFormat, {why.path, std::strerror(why.err)}));
    case j2534::TrustFailure::Kind::kNotRegular:
      return core::Fail(Fill(kErrHostNotRegularFormat, {why.path}));
    case j2534::TrustFailure::Kind::kForeignOwner:
      return core::Fail(Fill(kErrHostForeignOwnerFormat, {why.path}));
    case j2534::TrustFailure::Kind::kWritableByOthers:
      break;
  }
  // Reached only for the writable-by-others kind; every other kind has returned inside the switch.
  return core::Fail(Fill(kErrHostWritableFormat, {why.path}));
}

core::Result<std::unique_ptr<platform::Process>> Spawn(const HostOptions& options,
                                                       const platform::SpawnOptions& command) {
  return options.launcher ? options.launcher(command) : platform::Process::Spawn(command);
}

// Starts the 32-bit host of `command` from its checked descriptor: natively, or under the
// emulator once a native start met a kernel without 32-bit support.
core::Result<std::unique_ptr<platform::Process>> LaunchX86(const HostOptions& options,
                                                           platform::SpawnOptions command) {
  // The descriptor stays open in this local until the function returns, so the numbers stored in
  // the commands remain valid through either spawn. The command is taken by value, so the caller's
  // copy never holds that number.
  auto host = OpenChecked(command.executable);
  if (!host) return core::Fail(host.error());
  command.executable_fd = host->Get();
  std::atomic<I386Road>& known = options.i386_road ? *options.i386_road : Road();
  const I386Road road = known.load();
  if (road != I386Road::kEmulated) {
    auto started = Spawn(options, command);
    // Falls through to the emulator only when the road is still unknown and the error is ENOEXEC.
    // A different failure, such as ENOENT, is returned and leaves the road unknown, so the next
    // start tries natively again. Once a native start has worked, even ENOEXEC is returned as it
    // is.
    if (started || road == I386Road::kNative || platform::ErrnoOf(started.error()) != ENOEXEC) {
      if (started) known.store(I386Road::kNative);
      return started;
    }
    // Stored before the emulator is checked, so later starts skip the native attempt even if the
    // emulator turns out to be unusable now.
    known.store(I386Road::kEmulated);
    core::LogWarn("本机内核不能直接运行 32 位程序，x86 J2534 Host 改由模拟器运行",
                  {{"emulator", options.emulator_i386.string()}});
  }
  auto emulator = OpenChecked(options.emulator_i386);
  if (!emulator) {
    core::LogError(
        "本机内核不能运行 32 位程序，x86 J2534 Host 的模拟器无法使用",
        {{"emulator", options.emulator_i386.string()}, {"error", emulator.error().Text()}});
    return core::Fail(Wrap(kErrNoI386Format, {options.emulator_i386.string()}, emulator.error()));
  }
  platform::SpawnOptions emulated = command;
  emulated.executable = options.emulator_i386;
  emulated.executable_fd = emulator->Get();
  // The emulator opens the host through this inherited descriptor, so it runs the file that was
  // checked even if the path is replaced meanwhile. Its command line becomes the /proc/self/fd
  // path followed by the original arguments, for example "-dll" and the driver path.
  emulated.passed_fds = {host->Get()};
  emulated.args = {fmt::format("/proc/self/fd/{}", platform::kFirstPassedFd)};
  emulated.args.insert(emulated.args.end(), command.args.begin(), command.args.end());
  return Spawn(options, emulated);
}

}  // namespace

I386Road CurrentI386Road() { return Road().load(); }

void ConfigureHostProcess(platform::SpawnOptions& options) {
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kNull;
  options.watch_parent = true;
}

// pid_ reads the member process_, not the moved-from parameter, so process_ must stay declared
// before pid_. The waiter starts last and captures copies of the process and channel, never this
// object.
HostProcess::HostProcess(std::shared_ptr<platform::Process> process, net::ConnPtr stream,
                         winbackend::JobCloser job, HostTimings timings)
    : process_(std::move(process)),
      pid_(process_->Pid()),
      stream_(std::move(stream)),
      job_(std::move(job)),
      timings_(timings),
      done_(0) {
  // Observes the exit only (the child stays unreaped until Close, keeping its group's number).
  waiter_ = std::thread([process = process_, done = done_] {
    (void)process->Wait(core::Context::Background());
    // Closing the channel instead of sending a value releases all present and future waiters,
    // which Close and outside holders of Done both need.
    done.Close();
  });
}

HostProcess::~HostProcess() { Close(); }

void HostProcess::Kill() {
  job_();
  (void)process_->Kill();
}

core::Result<j2534::Response> HostProcess::Exchange(const core::Context& ctx,
                                                    const j2534::Request* request) {
  // The end of the context kills the host and closes the stream, which ends the I/O below. The
  // hook holds only what outlives this object.
  auto stop = core::AfterFunc(ctx, [job = job_, process = process_, stream = stream_] {
    job();
    (void)process->Kill();
    (void)stream->Close();
  });
  // Wrapped in a lambda so that its early returns still reach the stop() call below; returning
  // directly would skip the check for a context that ended first.
  core::Result<j2534::Response> result = [&]() -> core::Result<j2534::Response> {
    if (request != nullptr) {
      if (auto st = j2534::WriteRequest(*stream_, *request); !st) return core::Fail(st.error());
    } else if (stream_->Unsent()) {
      // Sends the rest of a frame that Post could only partly hand over; the host cannot answer
      // until it has the whole request.
      if (auto st = stream_->Flush(); !st) return core::Fail(st.error());
    }
    return j2534::ReadResponse(*stream_);
  }();
  // True means the hook was cancelled before it ran, so the host is untouched and the result
  // stands, even when it is an I/O error.
  if (stop()) return result;
  // The context ended first: the host is gone, whatever the I/O brought.
  Kill();
  Close();
  return core::Fail(ctx.Err().value_or(core::ErrCanceled()));
}

bool HostProcess::Post(const j2534::Request& request) {
  auto frame = j2534::FramedRequest(request);
  if (!frame) return false;
  // Both a failed write and a declined one give false, which tells the caller to pass the request
  // to Exchange.
  auto taken = stream_->TryWrite(*frame);
  // A failed write leaves the stream unusable: Exchange meets the same failure and reports it.
  return taken && *taken;
}

core::Result<bool> HostProcess::AwaitOutput(int kick_fd) {
  return AwaitChildOutput(*stream_, kick_fd);
}

void HostProcess::Close() {
  // The order matters: end of input first, then up to the grace time (500 ms by default), then a
  // kill and an unlimited wait. An early call from Exchange, after its Kill, normally passes the
  // first wait quickly.
  stop_.Do([this] {
    (void)stream_->CloseWrite();  // the host reads the end of its input and ends its loop
    if (!WaitDone(done_, timings_.close_grace)) {
      Kill();
      WaitDone(done_, std::nullopt);
    }
    (void)stream_->Close();
    // Runs even after a quiet exit, to end processes the host left behind in its group. It must
    // come before process_->Close(), while the unreaped child still reserves the group's number.
    job_();
    if (waiter_.joinable()) waiter_.join();
    process_->Close();
  });
}

core::Result<std::shared_ptr<HostProcess>> StartHost(const core::Context& ctx, bool dice,
                                                     const HostOptions& options,
                                                     const winbackend::Driver& driver) {
  auto command = HostCommand(ctx, dice, options, driver);
  if (!command) return core::Fail(command.error());
  const std::string_view arch = driver.Architecture;
  auto started =
      arch == winbackend::kArchX86 ? LaunchX86(options, *command) : Spawn(options, *command);
  if (!started) return core::Fail(Wrap(kErrStartHostFormat, {arch}, started.error()));
  // Shared because the waiter thread and the Exchange hook each keep the process alive
  // independently of the HostProcess.
  std::shared_ptr<platform::Process> process(std::move(*started));
  auto job = winbackend::TrackHost(process->Pid());
  if (!job) {
    process->Close();
    return core::Fail(Wrap(kErrTrackHostFormat, job.error()));
  }
  platform::UniqueFd in = process->TakeStdin(), out = process->TakeStdout();
  if (!in || !out) {
    (*job)();
    process->Close();
    return core::Fail(Wrap(kErrStartHostFormat, {arch},
                           core::Error::New("the host's standard streams are not pipes")));
  }
  auto stream = AdoptChildStreams(std::move(in), std::move(out),
                                  fmt::format("j2534 host {}", process->Pid()));
  if (!stream) {
    (*job)();
    process->Close();
    return core::Fail(Wrap(kErrStartHostFormat, {arch}, stream.error()));
  }
  // Uses new because the constructor is private and reachable only through friendship, which
  // std::make_shared does not have.
  std::shared_ptr<HostProcess> host(
      new HostProcess(std::move(process), std::move(*stream), std::move(*job), options.timings));

  // Derived from the caller's context, so the wait ends at whichever comes first: the caller's end
  // or the start-up limit.
  auto [ready_ctx, cancel] = core::WithTimeout(ctx, options.timings.startup);
  auto first = host->Exchange(ready_ctx, nullptr);
  cancel();
  if (first && first->ID == 0 && first->Op == 0 && first->Status == 0) return host;
  host->Close();
  // The host's own text takes precedence: status 7 with a text yields the vendor-load error. A
  // response with ID 5 and no text is reported as not ready, with its three numbers in the cause.
  if (first && !first->Error.empty()) return core::Fail(Fill(kErrVendorLoadFormat, {first->Error}));
  const core::Error cause =
      first ? core::Error::New(fmt::format("start-up response with ID {}, operation {}, status {}",
                                           first->ID, first->Op, first->Status))
            : first.error();
  return core::Fail(core::Error::WithCause(std::string(kErrHostNotReady), cause));
}

}  // namespace movra::session
