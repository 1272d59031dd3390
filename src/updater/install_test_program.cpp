// The program the install tests update: a stand-in for movra with the same records (built with
// movra_release_sections) and the real updater inside.
//
//   <program> --update-from <url> <ca.pem> <release> [args...]
//       at version v2.0.0: downloads the release over HTTPS, verifies it, starts the install
//       and quits as the desktop does; at any other version only records its start;
//   <program> --linger [args...]   records its start and ends three seconds later (time for a
//       slow, sanitized helper to start and find it running);
//   <program> --movra-install-update-v1 ...   the update helper.
//
// Every start appends "<version>" and its arguments, each after a tab, as one line to the file
// named by MOVRA_TEST_RECORD. MOVRA_TEST_DOWNLOAD_ROOT is the staging root; MOVRA_TEST_FAULT
// names a helper step that fails; MOVRA_TEST_OLD_EXIT_MS is the helper's wait for the old
// program, which stays MOVRA_TEST_LINGER_MS after the install started; MOVRA_TEST_PKEXEC takes
// the root road through that stand-in pkexec. A start with a failure handed over records it
// ("failure=<text>") and does not update.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "http/client.h"
#include "platform/process.h"
#include "updater/signature.h"
#include "updater/updater.h"

extern char** environ;

namespace {

using namespace movra;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

int Refused(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreSigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  updater::Env env;
  env.download_root = EnvOr("MOVRA_TEST_DOWNLOAD_ROOT", "/nonexistent");
  if (const std::string ms = EnvOr("MOVRA_TEST_OLD_EXIT_MS", ""); !ms.empty())
    env.timings.old_exit = std::chrono::milliseconds(std::stoi(ms));
  if (const std::string fault = EnvOr("MOVRA_TEST_FAULT", ""); fault.starts_with("swap:")) {
    // "swap:<file>:<path>": once the new program is in place, another file is put at its path.
    const size_t colon = fault.find(':', 5);
    const std::string from = fault.substr(5, colon - 5), to = fault.substr(colon + 1);
    env.fault = [from, to](std::string_view step) -> core::Status {
      if (step == "exchanged" && ::rename(from.c_str(), to.c_str()) != 0)
        return core::Fail("swap failed");
      return core::Ok();
    };
  } else if (!fault.empty()) {
    env.fault = [fault](std::string_view step) -> core::Status {
      if (step == fault) return core::Fail("injected fault at " + fault);
      return core::Ok();
    };
  }
  // "MOVRA_TEST_PKEXEC": the program is replaced through that stand-in pkexec, as a program
  // only root may replace; the program itself is the installed one.
  if (const std::string pkexec = EnvOr("MOVRA_TEST_PKEXEC", ""); !pkexec.empty()) {
    env.pkexec = pkexec;
    env.needs_root = [](const std::filesystem::path&) { return true; };
    std::error_code ec;
    env.installed_program = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  if (auto st = updater::RunHelper(args, env)) {
    if (*st) return 0;
    std::fprintf(stderr, "%s\n", st->error().Text().c_str());
    return 1;
  }

  // The version of the bytes running, wherever their file is now.
  const int self_fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  auto image = updater::ReadWholeFd(self_fd);
  ::close(self_fd);
  core::Result<std::string> version = image ? updater::ExecutableVersion(*image)
                                            : core::Result<std::string>(core::Fail(image.error()));
  std::string line = version ? *version : "unknown";
  for (const auto& a : args) line += "\t" + a;
  const auto failure = updater::TakeUpdateFailure();
  if (failure) line += "\tfailure=" + *failure;
  // Without MOVRA_TEST_RECORD (a restart whose environment came from the allow-list) the record
  // goes to MOVRA_CONFIG_FILE, with the user and how many MOVRA_TEST_ variables came through.
  std::string record = EnvOr("MOVRA_TEST_RECORD", "");
  if (record.empty()) {
    record = EnvOr("MOVRA_CONFIG_FILE", "/dev/null");
    int test_vars = 0;
    for (char** e = environ; e && *e; ++e)
      test_vars += std::string_view(*e).starts_with("MOVRA_TEST_");
    line += "\tuid=" + std::to_string(::getuid()) + "\ttest-vars=" + std::to_string(test_vars);
  }
  line += "\n";
  const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return 2;
  ::close(fd);
  if (!args.empty() && args[0] == "--linger") std::this_thread::sleep_for(std::chrono::seconds(3));
  // A start after a failed update shows the failure instead of trying again.
  if (failure || !version || *version != "v2.0.0" || args.size() < 4 || args[0] != "--update-from")
    return 0;

  // The update check of the old program: download, verify, install, quit.
  auto ca = core::ReadFileLimited(args[2], 1 << 20);
  if (!ca) return Refused(ca.error());
  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  tls->root_pems.push_back(*ca);
  auto client = http::NewClient({.timeout = std::chrono::seconds(30), .tls = tls});
  if (!client) return Refused(client.error());
  http::Request request;
  request.url = args[1];
  request.headers = {{"Accept", "application/octet-stream"}, {"Cache-Control", "no-cache"}};
  request.max_body_bytes = size_t{256} << 20;
  auto response = (*client)->Do(core::Context::Background(), request);
  if (!response) return Refused(response.error());
  if (response->status != 200)
    return Refused(core::Error::New("HTTP " + std::to_string(response->status)));
  auto download = updater::NewDownload(env);
  if (!download) return Refused(download.error());
  const std::string& body = response->body;
  for (size_t done = 0; done < body.size();) {
    const ssize_t n = ::write(download->file.Get(), body.data() + done, body.size() - done);
    if (n <= 0) return Refused(core::Error::New("write the download"));
    done += static_cast<size_t>(n);
  }
  if (::fsync(download->file.Get()) != 0) return Refused(core::Error::New("fsync the download"));
  download->file.Reset();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (auto st = updater::VerifyRelease(self, download->path, args[3]); !st) {
    updater::RemoveDownload(download->path, env);
    return Refused(st.error());
  }
  if (auto st = updater::StartInstall(download->path, env); !st) {
    updater::RemoveDownload(download->path, env);
    return Refused(st.error());
  }
  // Quit: the helper waits for this process to end (a test may make it late).
  if (const std::string ms = EnvOr("MOVRA_TEST_LINGER_MS", ""); !ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
  return 0;
}
