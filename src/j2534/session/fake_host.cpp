// Test stand-in for the host runtime: speaks the host's side of the exchange (one start-up
// response, then one response per request) with behaviours chosen by the -dll argument's file
// name, so the launcher's tests can provoke every outcome:
//   ready       ready, then answers every request (ID and Op echoed, Handle = request Handle + 1)
//   fail-text   start-up response with status 7 and a text, then exit 1
//   bad-id      a first response with a non-zero ID and no text
//   silent      writes nothing and keeps running whatever happens to its input
//   exit        ready, then exits at once
//   ignore-eof  ready, answers requests, and keeps running after its input ends
//   child       starts a child process (its pid written to the file named by -device-name),
//               is ready, then reads requests and never answers
//   hang        ready, then reads requests and never answers
// Built twice: for the program's architecture (watching its parent like the real host) and, where
// the compiler can, as a 32-bit program for the staged-host tests.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "j2534/wire.h"
#ifdef MOVRA_FAKE_HOST_WATCH_PARENT
#include "platform/process.h"
#endif

extern char** environ;

namespace {

using namespace movra::j2534;

class FdReader final : public WireReader {
 public:
  WireResult<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(0, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(WireError{WireError::Code::kStream, "read"});
    }
  }
};

class FdWriter final : public WireWriter {
 public:
  WireResult<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(1, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(WireError{WireError::Code::kStream, "write"});
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

[[noreturn]] void Forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--probe") return 0;
#ifdef MOVRA_FAKE_HOST_WATCH_PARENT
  if (::getenv(movra::platform::kParentPidfdEnv) != nullptr && !movra::platform::DieWithParent())
    return 1;
#endif
  std::string dll, device;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-dll") dll = argv[i + 1];
    if (std::string_view(argv[i]) == "-device-name") device = argv[i + 1];
  }
  const std::string mode = dll.substr(dll.rfind('/') + 1);
  FdReader in;
  FdWriter out;
  if (mode == "silent") Forever();
  if (mode == "fail-text") {
    Response failed;
    failed.Status = 7;
    failed.Error = "vendor library refused to load";
    (void)WriteResponse(out, failed);
    return 1;
  }
  if (mode == "bad-id") {
    Response odd;
    odd.ID = 5;
    odd.Op = kOpOpen;
    (void)WriteResponse(out, odd);
    Forever();
  }
  if (mode == "child") {
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "1000";
    char* child_argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&child, sleep_path, nullptr, nullptr, child_argv, environ) != 0) return 1;
    if (FILE* f = std::fopen(device.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(child));
      std::fclose(f);
    }
  }
  if (!WriteResponse(out, Response{})) return 1;
  if (mode == "exit") return 0;
  const bool answer = mode == "ready" || mode == "ignore-eof";
  for (;;) {
    auto request = ReadRequest(in);
    if (!request) break;
    if (!answer) continue;
    Response response;
    response.ID = request->ID;
    response.Op = request->Op;
    response.Handle = request->Handle + 1;
    if (!WriteResponse(out, response)) return 1;
  }
  if (mode == "ignore-eof") Forever();
  return 0;
}
