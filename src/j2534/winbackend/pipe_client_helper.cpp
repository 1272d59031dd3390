// Test helper: a pipe client to run as another user. Connects to the socket named by its
// argument, writes "ping" and waits for one byte.
// Exit codes: 0 a byte came back, 2 the connection was refused (the errno is printed),
// 3 the server closed the connection without answering, 1 a usage or other error.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) return 1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, argv[1]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::printf("%s\n", std::strerror(errno));
    return 2;
  }
  (void)::send(fd, "ping", 4, MSG_NOSIGNAL);
  char reply = 0;
  const ssize_t n = ::recv(fd, &reply, 1, 0);
  return n == 1 ? 0 : 3;
}
