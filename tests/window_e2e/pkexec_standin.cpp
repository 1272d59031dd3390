// The window test's stand-in for pkexec (pkexec_standin.h): it runs nothing itself.
#include "tests/window_e2e/pkexec_standin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.h"

namespace {

constexpr int kRefused = 127;

}  // namespace

int main(int argc, char** argv) {
  movra::core::Json request = movra::core::Json::array();
  for (int i = 1; i < argc; ++i) request.push_back(argv[i]);
  const std::string line = movra::core::DumpJson(request);
  if (line.size() > movra::window_e2e::kMaxPkexecRequest) return kRefused;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, movra::window_e2e::kPkexecBrokerSocket,
              sizeof(movra::window_e2e::kPkexecBrokerSocket));
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return kRefused;

  // The command line, with standard input, output and error: the elevated program speaks to our
  // caller through them, as it would under pkexec.
  movra::window_e2e::StreamsMessage request_message(const_cast<char*>(line.data()), line.size());
  msghdr& msg = request_message.msg;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(movra::window_e2e::kStreams * sizeof(int));
  const int streams[movra::window_e2e::kStreams] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  std::memcpy(CMSG_DATA(cmsg), streams, sizeof(streams));
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(line.size())) return kRefused;

  // Our own copies go, so that the caller sees the end of its pipes when the elevated program's
  // end, not ours.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int stream : streams) ::dup2(null, stream);
    ::close(null);
  }

  char answer[16] = {};
  ssize_t n;
  do {
    n = ::recv(fd, answer, sizeof(answer) - 1, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return kRefused;
  char* end = nullptr;
  const long code = std::strtol(answer, &end, 10);
  if (end == answer || *end != '\n' || code < 0 || code > 255) return kRefused;
  return static_cast<int>(code);
}
