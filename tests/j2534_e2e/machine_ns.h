// The movra program run on a test PC's machine folders: in a mount namespace of its own in which
// the PC's movra folder is /var/lib/movra and its run folder /run/movra, so the program works on
// its built-in machine paths and the real machine is never touched. Needs root (CLONE_NEWNS);
// the namespace, and the tmpfs mounts that hide the real /var/lib and /run in it, end with the
// program. With a hosts file, that file is the namespace's /etc/hosts (names the test maps to
// loopback).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace movra::j2534_e2e {

// The machine folders as the program knows them.
inline const std::filesystem::path kMachineDir = "/var/lib/movra";
inline const std::filesystem::path kMachineRun = "/run/movra";

inline platform::SpawnOptions ProgramOnMachine(const std::filesystem::path& program,
                                               const std::filesystem::path& movra_dir,
                                               const std::filesystem::path& run,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& hosts = {}) {
  static constexpr const char* kMount =
      "set -e; mount -t tmpfs -o mode=0755 movra-e2e /var/lib; mkdir /var/lib/movra;"
      " mount --bind \"$1\" /var/lib/movra;"
      " mount -t tmpfs -o mode=0755 movra-e2e /run; mkdir /run/movra;"
      " mount --bind \"$2\" /run/movra;"
      " if [ -n \"$3\" ]; then mount --bind \"$3\" /etc/hosts; fi; shift 3; exec \"$@\"";
  platform::SpawnOptions spawn;
  spawn.executable = "/usr/bin/unshare";
  spawn.args = {"--mount",    "--propagation", "private",       "/bin/sh",
                "-c",         kMount,          "movra-machine", movra_dir.string(),
                run.string(), hosts.string(),  program.string()};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.stdin_mode = platform::Stdio::kNull;
  spawn.stdout_mode = platform::Stdio::kNull;
  spawn.stderr_mode = platform::Stdio::kInherit;
  return spawn;
}

}  // namespace movra::j2534_e2e
