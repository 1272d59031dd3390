// The movra program run on a test PC's machine folders: in a mount namespace of its own in which
// the PC's movra folder is /var/lib/movra and its run folder /run/movra, so the program works on
// its built-in machine paths and the real machine is never touched. Needs root (CLONE_NEWNS);
// the namespace, and the tmpfs mounts that hide the real /var/lib and /run in it, end with the
// program. With a hosts file, that file is the namespace's /etc/hosts (names the test maps to
// loopback). With a stand-in for the authorisation agent, that program is /usr/bin/pkexec in the
// namespace (an overlay on /usr/bin whose upper layer is on the namespace's own /run) and the
// socket it reaches the test's root side through is kElevationSocket there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace movra::j2534_e2e {

// The machine folders as the program knows them.
inline const std::filesystem::path kMachineDir = "/var/lib/movra";
inline const std::filesystem::path kMachineRun = "/run/movra";
// Where the authorisation stand-in finds the test's elevation socket.
inline const std::filesystem::path kElevationSocket = "/run/movra-e2e-elevate";

// The authorisation stand-in and the socket of the test's root side that it speaks to.
struct Elevation {
  std::filesystem::path standin;
  std::filesystem::path socket;
};

inline platform::SpawnOptions ProgramOnMachine(const std::filesystem::path& program,
                                               const std::filesystem::path& movra_dir,
                                               const std::filesystem::path& run,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& hosts = {},
                                               const Elevation& elevation = {}) {
  static constexpr const char* kMount =
      "set -e; mount -t tmpfs -o mode=0755 movra-e2e /var/lib; mkdir /var/lib/movra;"
      " mount --bind \"$1\" /var/lib/movra;"
      " mount -t tmpfs -o mode=0755 movra-e2e /run; mkdir /run/movra;"
      " mount --bind \"$2\" /run/movra;"
      " if [ -n \"$3\" ]; then mount --bind \"$3\" /etc/hosts; fi;"
      " if [ -n \"$4\" ]; then mkdir -p /run/.movra-e2e-pk/up /run/.movra-e2e-pk/work;"
      " cp \"$4\" /run/.movra-e2e-pk/up/pkexec; chmod 0755 /run/.movra-e2e-pk/up/pkexec;"
      " mount -t overlay -o lowerdir=/usr/bin,upperdir=/run/.movra-e2e-pk/up,"
      "workdir=/run/.movra-e2e-pk/work movra-e2e /usr/bin;"
      " touch /run/movra-e2e-elevate; mount --bind \"$5\" /run/movra-e2e-elevate; fi;"
      " shift 5; exec \"$@\"";
  platform::SpawnOptions spawn;
  spawn.executable = "/usr/bin/unshare";
  spawn.args = {"--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                kMount,
                "movra-machine",
                movra_dir.string(),
                run.string(),
                hosts.string(),
                elevation.standin.string(),
                elevation.socket.string(),
                program.string()};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.stdin_mode = platform::Stdio::kNull;
  spawn.stdout_mode = platform::Stdio::kNull;
  spawn.stderr_mode = platform::Stdio::kInherit;
  return spawn;
}

}  // namespace movra::j2534_e2e
