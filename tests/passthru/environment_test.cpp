// The library is loaded into other programs, some of them set-user-ID or set-group-ID: there it
// must not let the caller's environment choose its socket or its trace. A probe program loads
// it, once as it is and once as a set-group-ID copy (the kernel then marks the process for
// secure execution), with MOVRA_RUN_DIR naming a folder where a scripted server listens and with
// HOME and MOVRA_J2534_TRACE asking for a trace.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace movra::passthru::testing {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  int exit_code = -1;
  std::string output;
};

// Runs the probe in a mount namespace of its own in which /run is an empty tmpfs and root's home
// is `root_home_stand_in`: a library that ignores the variables falls back to those defaults,
// and must find nothing of the real machine there.
ProbeRun RunProbe(const fs::path& probe, const fs::path& library,
                  const std::vector<std::string>& env, const fs::path& root_home,
                  const fs::path& root_home_stand_in) {
  ProbeRun run;
  // Everything the child needs is made before the fork: it only makes system calls after it.
  const std::string probe_path = probe.string(), library_path = library.string(),
                    home = root_home.string(), stand_in = root_home_stand_in.string();
  std::vector<char*> argv = {const_cast<char*>(probe_path.c_str()),
                             const_cast<char*>(library_path.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(120);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    if (mount("movra-test", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) _exit(122);
    if (mount(stand_in.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(123);
    if (dup2(out[1], STDOUT_FILENO) < 0) _exit(124);
    execve(probe_path.c_str(), argv.data(), envp.data());
    _exit(125);
  }
  close(out[1]);
  char buf[256];
  for (int reads = 0; reads < 64; ++reads) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) {
      kill(child, SIGKILL);  // hung: the test fails on the output
      break;
    }
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int wstatus = 0;
  if (waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus))
    run.exit_code = WEXITSTATUS(wstatus);
  return run;
}

bool HasTraceFile(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with("Movra-J2534-")) return true;
  return false;
}

TEST_F(PassThruTest, SecureExecutionIgnoresTheCallersEnvironment) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: a set-group-ID program of another group, and a mount namespace";
  // Where a library that ignores HOME looks instead: root's home in the user database, which the
  // probe sees replaced by a folder of this test.
  const passwd* pw = getpwuid(0);
  std::error_code ec;
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/' ||
      fs::path(pw->pw_dir) == "/" || !fs::is_directory(pw->pw_dir, ec))
    GTEST_SKIP() << "root has no home folder in the user database to stand in for";
  const fs::path root_home = pw->pw_dir;
  const fs::path stand_in = root() / "root-home";
  fs::create_directory(stand_in);
  fs::permissions(stand_in, fs::perms::owner_all);

  server_ = std::make_unique<ScriptedServer>(DefaultSocket());
  const fs::path library = lib_dir() / "Movra.so";
  fs::copy_file(MOVRA_PASSTHRU_LIBRARY, library);
  const fs::path plain = root() / "probe";
  const fs::path setgid = root() / "probe-setgid";
  fs::copy_file(MOVRA_PASSTHRU_ENV_PROBE, plain);
  fs::copy_file(MOVRA_PASSTHRU_ENV_PROBE, setgid);
  // Group "nogroup": the probe runs with a real group of root and an effective one of nogroup.
  ASSERT_EQ(chown(setgid.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(setgid.c_str(), 02755), 0);
  const std::vector<std::string> env = {
      "MOVRA_RUN_DIR=" + run_dir().string(),
      "HOME=" + home().string(),
      "MOVRA_J2534_TRACE=1",
  };
  const struct {
    const fs::path& probe;
    const char* want_output;
    int connections;  // of the scripted server, counted from the start
    bool trace;       // a trace file in HOME's trace folder
  } cases[] = {
      // Heeded as usual: the server in MOVRA_RUN_DIR answers, the trace goes under HOME.
      {plain, "secure=0 open=0\n", 1, true},
      // Ignored: the default run folder has no socket, HOME's trace marker does not count, and
      // the variable does not switch a trace on in root's own folder either.
      {setgid, "secure=1 open=8\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe.filename().string());
    // HOME's trace folder also holds the marker file, which switches the trace on by itself.
    fs::remove_all(trace_dir(), ec);
    fs::create_directories(trace_dir());
    fs::permissions(trace_dir(), fs::perms::owner_all);
    std::ofstream(trace_dir() / "Movra-J2534.trace").flush();
    fs::remove_all(stand_in / ".cache", ec);
    ProbeRun run = RunProbe(c.probe, library, env, root_home, stand_in);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    if (c.probe == setgid && run.output.starts_with("secure=0"))
      GTEST_SKIP() << "this system starts set-group-ID programs without secure execution "
                      "(no_new_privs or a nosuid /tmp), so the case cannot be made here";
    EXPECT_EQ(run.output, c.want_output);
    EXPECT_EQ(server_->Connections(), c.connections);
    EXPECT_EQ(HasTraceFile(trace_dir()), c.trace);
    EXPECT_FALSE(HasTraceFile(stand_in / ".cache" / "movra"));
  }
}

}  // namespace
}  // namespace movra::passthru::testing
