/*
 * Gets the desktop running with two network capabilities by passing through pkexec, with the work
 * split between two processes. The unprivileged side, EnsureDesktopAdministrator, checks whether a
 * relaunch is needed, and LaunchElevatedDesktop packs the allowed environment into one argument,
 * starts pkexec and blocks until it ends. The root side, RunElevatedRelaunch, unpacks that
 * argument, becomes the invoking user again and replaces itself with the program. The two share no
 * memory: they agree only on the argument order (relaunch word, environment, desktop arguments),
 * the exit status and the kRelaunchedEnv marker, which stops a second attempt.
 */
#include "startup/elevation.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/encoding.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "startup/format.h"
#include "startup/registry_sync.h"
#include "startup/words.h"

extern char** environ;

namespace movra::startup {

namespace {

constexpr std::string_view kSafePath = "/usr/local/bin:/usr/bin:/bin";

// Copies the strings, so the result stays valid when the environment changes later; a null environ
// gives an empty list.
std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

const core::Error& ErrElevationDismissed() {
  static const core::Error& err = core::Lasting(core::Error::New("elevation dismissed"));
  return err;
}

core::Result<int> LaunchElevatedDesktop(std::span<const std::string> args,
                                        const ElevationEnv& env) {
  std::filesystem::path executable = env.executable;
  if (executable.empty()) {
    auto found = ExecutablePath();
    if (!found) return core::Fail(found.error());
    executable = *found;
  }
  auto wanted = AllowedEnvironment(env.environ.empty() ? ProcessEnvironment() : env.environ);
  core::Json encoded = core::Json::object();
  for (const auto& entry : wanted) {
    // Splits at the first '=', so "DBUS_SESSION_BUS_ADDRESS=unix:path=/b" keeps "unix:path=/b" as
    // its value. A name that occurs twice ends up with its last value.
    size_t eq = entry.find('=');
    encoded[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // pkexec starts its program with an environment of its own, so the session's variables travel as
  // an argument. The URL alphabet without padding keeps them one plain word.
  std::vector<std::string> relaunch = {std::string(kElevatedRelaunchWord),
                                       core::Base64RawURLEncode(core::DumpJson(encoded))};
  relaunch.insert(relaunch.end(), args.begin(), args.end());
  auto child = PkexecLauncher(env.pkexec, executable)(relaunch);
  if (!child) return core::Fail(Wrapf(kErrLaunchElevatedFormat, child.error()));
  // Waits without a deadline: the call lasts as long as the dialog and then the elevated desktop
  // itself.
  auto status = (*child)->Wait(core::Context::Background());
  (*child)->Close();
  if (!status) return core::Fail(Wrapf(kErrLaunchElevatedFormat, status.error()));
  // Tested before the code, since a process ended by a signal has no exit status of its own.
  if (status->signal != 0)
    return core::Fail(Wrapf(kErrLaunchElevatedFormat, core::Error::New(status->Text())));
  if (status->code == kPkexecDismissed) return core::Fail(ErrElevationDismissed());
  if (status->code == kPkexecFailed)
    return core::Fail(
        Wrapf(kErrLaunchElevatedFormat, core::Error::New("pkexec: " + status->Text())));
  return status->code;
}

Continuation EnsureDesktopAdministrator(std::span<const std::string> args,
                                        const ElevationEnv& env) {
  // The desktop needs no network rights: the network helper holds them and does the privileged
  // acts for this user (a user it refuses is told which group to join when sharing or
  // connecting). So the program never relaunches itself unless a caller asks for the check.
  auto elevated = env.elevated ? env.elevated() : core::Result<bool>(true);
  // A check that fails counts as not elevated and goes on to the relaunch.
  if (elevated && *elevated) return {true, 0};
  // Only the variable's presence counts, not its value; an explicit env.relaunched overrides it.
  bool relaunched = env.relaunched ? *env.relaunched : std::getenv(kRelaunchedEnv) != nullptr;
  if (relaunched) {
    // The root side dropped to the user with the capabilities and yet they are not there
    // (a file system mounted nosuid, a security module): asking again would loop.
    const std::string failure =
        Wrapf(kErrLaunchElevatedFormat,
              core::Error::New("the relaunched program holds no network capabilities"))
            .Text();
    core::LogError(failure);
    return {false, 1, failure};
  }
  auto ran = LaunchElevatedDesktop(args, env);
  // The elevated program has already run and ended, so this process must not start a desktop too:
  // a status of 3 gives {false, 3}.
  if (ran) return {false, *ran};
  if (ran.error().Is(ErrElevationDismissed())) return {false, 0};
  // The log on standard error carries it; the caller shows it where a display exists.
  core::LogError(ran.error().Text());
  return {false, 1, ran.error().Text()};
}

namespace {

// Replaces the calling thread's three sets with the same mask. Inheritable is included because the
// kernel raises an ambient capability only if it is both permitted and inheritable.
core::Status SetCapabilities(uint64_t caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    // Version 3 of the interface splits the 64-bit mask into two 32-bit words: capabilities 12 and
    // 13 give 0x3000 in word 0 and nothing in word 1.
    auto word = static_cast<uint32_t>(caps >> (32 * i));
    data[i].effective = data[i].permitted = data[i].inheritable = word;
  }
  if (::syscall(SYS_capset, &header, data) != 0)
    return core::Fail(platform::SysError("capset", errno));
  return core::Ok();
}

}  // namespace

// Checks every input and looks up the user and the executable before the first change of identity,
// so those failures leave the process as it was.
core::Status RunElevatedRelaunch(std::span<const std::string> args) {
  auto fail = [](std::string text) {
    return core::Fail(Wrapf(kErrLaunchElevatedFormat, core::Error::New(std::move(text))));
  };
  if (::getuid() != 0 || ::geteuid() != 0) return fail("the relaunch runs only as root");
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  uint32_t uid = 0;
  std::string_view uid_text = pkexec_uid ? pkexec_uid : "";
  // The whole text must be a number that fits: "1000" passes, while "1000x", "-1" and "4294967296"
  // are refused.
  auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if (uid_text.empty() || ec != std::errc() || end != uid_text.data() + uid_text.size())
    return fail("PKEXEC_UID is missing");
  if (args.empty()) return fail("no environment");
  auto bytes = core::Base64RawURLDecode(args[0]);
  if (!bytes) return fail("invalid environment");
  auto json = core::ParseJson(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json || !json->is_object()) return fail("invalid environment");

  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into this buffer, so it must live until the last use of pw_name and
  // pw_dir.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return fail("unknown user " + std::to_string(uid));

  std::vector<std::string> env;
  bool has_home = false;
  for (const auto& [name, value] : json->items()) {
    // Filters the names again, because the list comes from the user's side and this side runs as
    // root. Unfit entries are skipped without failing the relaunch.
    if (!EnvironmentNameAllowed(name) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    // JSON can carry a NUL inside a string, but an environment entry would end there and arrive
    // cut short.
    if (text.find('\0') != std::string::npos) continue;
    has_home = has_home || name == "HOME";
    env.push_back(name + "=" + text);
  }
  if (!has_home) env.push_back(std::string("HOME=") + pw.pw_dir);
  env.push_back(std::string("USER=") + pw.pw_name);
  env.push_back(std::string("LOGNAME=") + pw.pw_name);
  env.push_back("PATH=" + std::string(kSafePath));
  env.push_back(std::string(kRelaunchedEnv) + "=1");

  auto executable = ExecutablePath();
  if (!executable) return core::Fail(executable.error());

  // Keep the permitted set across the change of user, then narrow it to the two capabilities
  // and raise them as ambient ones, which survive the exec of an ordinary program file.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
    return core::Fail(platform::SysError("prctl", errno));
  // Groups come before the user: once setresuid leaves root, the effective capabilities are
  // cleared and the group calls would be refused.
  if (::initgroups(pw.pw_name, pw.pw_gid) != 0)
    return core::Fail(platform::SysError("initgroups", errno));
  if (::setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0)
    return core::Fail(platform::SysError("setresgid", errno));
  // Sets the real, effective and saved ids together, so no saved root id is left to switch back
  // to.
  if (::setresuid(uid, uid, uid) != 0) return core::Fail(platform::SysError("setresuid", errno));
  constexpr uint64_t kCaps = (uint64_t{1} << CAP_NET_ADMIN) | (uint64_t{1} << CAP_NET_RAW);
  // Must follow setresuid, which left only the permitted set; this makes the two capabilities
  // effective again and drops the others.
  if (auto st = SetCapabilities(kCaps); !st) return st;
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW})
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
      return core::Fail(platform::SysError("prctl ambient", errno));
  (void)::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);

  std::vector<std::string> argv_text = {executable->string()};
  // Skips args[0], the encoded environment, so the desktop sees its original arguments.
  argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
  std::vector<char*> argv;
  // Collects pointers into the strings: argv_text and env must not change from here until execve.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(executable->c_str(), argv.data(), envp.data());
  // Reached only when execve failed; by now the process is the user's and cannot go back to root.
  return core::Fail(platform::SysError("execve", errno));
}

void ClearAmbientCapabilities() {
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

}  // namespace movra::startup
