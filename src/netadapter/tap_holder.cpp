// Test helper: joins a network namespace, holds one tap link open and prints "ready"; lets go
// when its standard input closes. Usage: netadapter_tap_holder <netns path> <link name>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strlen(argv[2]) >= IFNAMSIZ) return 2;
  int ns = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return 3;
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 4;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, argv[2]);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return 5;
  std::puts("ready");
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
  }
  return 0;
}
