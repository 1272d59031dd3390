/*
 * Turns the program's arguments into the page's start address, after waiting for the process that
 * a relaunched desktop names. StartupURL drives it: RelaunchFrom parses the process ID, the wait
 * runs if there is one, and StartAddress then puts the language into the query. Relaunch arguments
 * that do not parse mean no wait rather than an error.
 */
#include "startup/words.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "startup/language.h"

namespace movra::startup {

std::string Usage() {
  return "usage: movra [WORD]\n"
         "  (no word)                     open the window, or bring the running one forward\n"
         "  --help                        print this usage and exit\n"
         "  --version                     print the version and exit\n"
         "  --relaunch-from=PID           open the window once process PID has ended\n"
         "  --page-driver=FILE            (tests) open the window with a test driver announced in "
         "FILE\n"
         "  --j2534-host FLAG...          host a shared J2534 interface (-h after it: its flags)\n"
         "  --j2534-sync-registry PROFILE (the program itself) apply a J2534 registry profile\n"
         "  --j2534-stage-x86-host        (the program itself) stage the 32-bit J2534 host\n"
         "  --j2534-install               (the program itself) install the PassThru library\n"
         "  --j2534-uninstall             (the program itself) remove the PassThru library\n"
         "  --j2534-register-mapping ...  (the program itself) register a J2534 share's device\n"
         "  --j2534-remove-mapping ...    (the program itself) remove a J2534 share's device\n"
         "  --movra-install-update-v1 ... (the program itself) install a downloaded update\n"
         "  --movra-elevated-desktop ...  (the program itself) the elevated relaunch\n";
}

std::optional<pid_t> RelaunchFrom(std::span<const std::string> args, pid_t self) {
  // The size test comes first because args[1] exists only past it; args[0] is not looked at.
  if (args.size() != 2 || !args[1].starts_with(kRelaunchFromPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(args[1]).substr(kRelaunchFromPrefix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;  // from_chars alone would take a prefix
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // 4294967296 is one past uint32_t and ends here as out of range; 4294967295 still parses and
  // falls to the INT32_MAX bound below.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // A number that does not fit a pid_t names no process Linux can have.
  if (id == 0 || id > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  // Waiting for itself could only run out the limit, since the process cannot end normally while
  // it blocks in the wait.
  if (static_cast<pid_t>(id) == self) return std::nullopt;
  return static_cast<pid_t>(id);
}

void WaitForPreviousProcess(pid_t pid, std::chrono::milliseconds limit) {
  // The descriptor stays tied to this process even if its number is reused later, and it also
  // works for processes that are not children, unlike waitpid.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  // Fixed once, so that polls interrupted by signals share one limit instead of each starting a
  // new one.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond truncates to 0 and ends the wait; a negative value would
    // make poll wait without a timeout.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n != 0 && !(n < 0 && errno == EINTR)) break;  // ended, or the wait itself failed
  }
  ::close(fd);
}

namespace {

// The query escaping of URL forms: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give table indexes 8 to 15 rather than negative ones.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string StartAddress(std::string_view system_language) {
  if (system_language.empty()) return "/";
  return "/?systemLanguage=" + QueryEscape(system_language);
}

std::string StartupURL(std::span<const std::string> args, const StartupURLEnv& env) {
  pid_t self = env.self != 0 ? env.self : ::getpid();
  if (auto previous = RelaunchFrom(args, self)) {
    if (env.wait) {
      env.wait(*previous);
    } else {
      WaitForPreviousProcess(*previous);
    }
  }
  return StartAddress(env.system_language ? env.system_language() : SystemUILanguage());
}

}  // namespace movra::startup
