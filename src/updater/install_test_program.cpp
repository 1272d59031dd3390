// The program the install tests update: a stand-in for movra with the same records (built with
// movra_release_sections) and the real updater inside.
//
//   <program> --update-from <url> <ca.pem> <release> [args...]
//       at version v2.0.0: downloads the release over HTTPS, verifies it, starts the install
//       and quits as the desktop does; at any other version only records its start;
//   <program> --movra-install-update-v1 ...   the update helper.
//
// Every start appends "<version>" and its arguments, each after a tab, as one line to the file
// named by MOVRA_TEST_RECORD. MOVRA_TEST_DOWNLOAD_ROOT is the staging root; MOVRA_TEST_FAULT
// names a helper step that fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.h"
#include "http/client.h"
#include "platform/process.h"
#include "updater/updater.h"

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
  if (const std::string fault = EnvOr("MOVRA_TEST_FAULT", ""); !fault.empty()) {
    env.fault = [fault](std::string_view step) -> core::Status {
      if (step == fault) return core::Fail("injected fault at " + fault);
      return core::Ok();
    };
  }
  if (auto st = updater::RunHelper(args, env)) {
    if (*st) return 0;
    std::fprintf(stderr, "%s\n", st->error().Text().c_str());
    return 1;
  }

  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto version = updater::ExecutableVersion(self);
  std::string line = version ? *version : "unknown";
  for (const auto& a : args) line += "\t" + a;
  line += "\n";
  const std::string record = EnvOr("MOVRA_TEST_RECORD", "/dev/null");
  const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return 2;
  ::close(fd);
  if (!version || *version != "v2.0.0" || args.size() < 4 || args[0] != "--update-from") return 0;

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
  if (auto st = updater::VerifyRelease(self, download->path, args[3]); !st) {
    updater::RemoveDownload(download->path, env);
    return Refused(st.error());
  }
  if (auto st = updater::StartInstall(download->path, env); !st) {
    updater::RemoveDownload(download->path, env);
    return Refused(st.error());
  }
  return 0;  // quit: the helper waits for this process to end
}
