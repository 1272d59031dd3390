// What one user does to the machine state in the machine test (machine_test.cpp): one operation
// per run, on the machine folders below MACHINE (movra/ with its registry/, run/), with the
// program's own code where the program has it. Prints "ok", "ok <text>" or "error: <text>"; exits 2
// on a wrong command line.
//
//   j2534_machine_probe MACHINE registry-write KEY | registry-delete KEY | registry-read KEY
//                       | replace PATH | rename PATH | remove PATH | create PATH
//                       | lock NAME | install LIBRARY | stage IMAGE | run-host IMAGE
//
// run-host starts the 32-bit host for an x86 vendor as the program does: staged (or reused)
// from IMAGE, then checked and started from its descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "j2534/session/host.h"
#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/install.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using namespace movra;

namespace {

int Say(const core::Status& st, const std::string& text = "") {
  if (st) {
    std::printf("ok%s%s\n", text.empty() ? "" : " ", text.c_str());
  } else {
    std::printf("error: %s\n", st.error().Text().c_str());
  }
  return 0;
}

core::Status Errno(const std::string& op, const fs::path& path) {
  return core::Fail(core::Error::New(op + " " + path.string() + ": " + std::strerror(errno)));
}

std::vector<uint8_t> Bytes(const fs::path& path) {
  auto text = core::ReadFileLimited(path, 64 << 20);
  if (!text) return {};
  return {text->begin(), text->end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const fs::path machine = argv[1];
  const std::string op = argv[2], arg = argv[3];
  const platform::Registry registry({machine / "movra/registry", machine / "run/registry", ""});
  winbackend::InstallEnv env;
  env.machine.registry = registry;
  env.movra_dir = machine / "movra";
  env.mutexes.run_root = machine / "run";
  constexpr auto k64 = platform::RegistryView::k64;

  if (op == "registry-write") {
    auto key = registry.CreateKey(k64, arg, platform::kKeyAllAccess);
    if (!key) return Say(core::Fail(key.error()));
    return Say(key->key.SetString("FunctionLibrary", "/tmp/planted.so"));
  }
  if (op == "registry-delete") return Say(registry.DeleteKey(k64, arg));
  if (op == "registry-read") {
    auto key = registry.OpenKey(k64, arg, platform::kKeyRead);
    if (!key) return Say(core::Fail(key.error()));
    auto value = key->GetString("FunctionLibrary");
    if (!value) return Say(core::Fail(value.error()));
    return Say(core::Ok(), *value);
  }
  if (op == "replace") {
    const fs::path temporary = fs::path(arg).parent_path() / ".planted";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return Say(Errno("create", temporary));
    ::close(fd);
    if (::rename(temporary.c_str(), arg.c_str()) != 0) {
      const core::Status failed = Errno("rename onto", arg);
      ::unlink(temporary.c_str());
      return Say(failed);
    }
    return Say(core::Ok());
  }
  if (op == "rename") {
    if (::rename(arg.c_str(), (arg + ".moved").c_str()) != 0) return Say(Errno("rename", arg));
    return Say(core::Ok());
  }
  if (op == "remove") {
    if (::unlink(arg.c_str()) != 0) return Say(Errno("remove", arg));
    return Say(core::Ok());
  }
  if (op == "create") {
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Say(Errno("create", arg));
    ::close(fd);
    return Say(core::Ok());
  }
  if (op == "lock") {
    auto mutex = platform::NamedMutex::TryLock(arg, env.mutexes);
    if (!mutex) return Say(core::Fail(mutex.error()));
    return Say(core::Ok());
  }
  if (op == "install") return Say(winbackend::InstallVirtual(env, Bytes(arg)));
  if (op == "run-host") {
    session::HostOptions host;
    host.HostExecutableX86 = [&] { return winbackend::PrepareX86Host(env, Bytes(arg)); };
    host.timings.startup = std::chrono::seconds(5);
    winbackend::Driver driver;
    driver.Architecture = "x86";
    driver.Path = (machine / "no-vendor.so").string();
    driver.Name = "Device 1";
    auto started = session::StartHost(core::Context::Background(), false, host, driver);
    if (!started) return Say(core::Fail(started.error()));
    (*started)->Close();
    return Say(core::Ok());
  }
  if (op == "stage") {
    auto staged = winbackend::PrepareX86Host(env, Bytes(arg));
    if (!staged) return Say(core::Fail(staged.error()));
    return Say(core::Ok(), staged->string());
  }
  return 2;
}
