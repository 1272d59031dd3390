// The authorisation agent of a test PC whose desktop runs as an ordinary user: it stands at
// /usr/bin/pkexec in that PC's mount namespace (machine_ns.h) and is not set-user-ID. It hands
// its arguments (the program and its arguments, as pkexec gets them) to the test's root side on
// kElevationSocket, as one JSON array on one line, and ends with the exit status that side
// answers: the elevated program's, or 127 (a refused authorisation) when the request is refused
// or the socket cannot be reached. The root side decides what it runs; this program runs nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.h"
#include "tests/j2534_e2e/machine_ns.h"

namespace {

constexpr int kRefused = 127;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  movra::core::Json request = movra::core::Json::array();
  for (int i = 1; i < argc; ++i) request.push_back(argv[i]);
  const std::string path = movra::j2534_e2e::kElevationSocket.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return kRefused;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kRefused;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      !WriteAll(fd, movra::core::DumpJson(request) + "\n")) {
    ::close(fd);
    return kRefused;
  }
  // The answer: the exit status in decimal and a line break.
  std::string answer;
  char buf[16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || answer.size() > 8) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  char* end = nullptr;
  const long code = std::strtol(answer.c_str(), &end, 10);
  if (end == answer.c_str() || *end != '\n' || code < 0 || code > 255) return kRefused;
  return static_cast<int>(code);
}
