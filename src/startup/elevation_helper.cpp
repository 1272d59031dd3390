// The program of the elevation tests, in the roles the real one plays:
//   launch <pkexec> <report>        the desktop without capabilities: relaunches itself through
//                                   <pkexec> with "report <report>" and prints how it ended
//   --movra-elevated-desktop ...    the root side under the fake pkexec
//   report <file>                   the relaunched desktop: writes its user, capabilities and
//                                   environment to <file>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "startup/elevation.h"
#include "startup/words.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args[0] == movra::startup::kElevatedRelaunchWord) {
    auto st = movra::startup::RunElevatedRelaunch(std::span(args).subspan(1));
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  if (args[0] == "launch" && args.size() == 3) {
    movra::startup::ElevationEnv env;
    env.elevated = [] { return movra::core::Result<bool>(false); };
    env.pkexec = args[1];
    env.relaunched = false;
    std::vector<std::string> desktop_args = {"report", args[2]};
    auto next = movra::startup::EnsureDesktopAdministrator(desktop_args, env);
    std::printf("proceed=%d code=%d\n", next.proceed ? 1 : 0, next.exit_code);
    return 0;
  }
  if (args[0] == "report" && args.size() == 2) {
    std::ofstream out(args[1]);
    out << "uid=" << ::getuid() << " " << ::geteuid() << "\n";
    out << "gid=" << ::getgid() << " " << ::getegid() << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Cap")) out << line << "\n";
    for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
    return 0;
  }
  return 2;
}
