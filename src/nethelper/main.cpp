// movra-nethelper: the program's network helper. Installed root:movra 0750 with
// cap_net_admin,cap_net_raw+ep and started only by the program, over a socket pair on its
// standard input (see server.h). It takes no arguments and reads no environment.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "nethelper/server.h"

namespace {

// Keeps the two network rights and nothing else (root's other rights included), and hands none
// of them on.
bool KeepNetworkRightsOnly() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t keep = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
  data[0].effective &= keep;
  data[0].permitted &= keep;
  data[0].inheritable = 0;
  data[1] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
}

}  // namespace

int main(int argc, char**) {
  // Nothing it runs could gain rights; nothing from the caller's environment steers it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 2;
  ::clearenv();
  ::close_range(3, ~0U, 0);
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    std::fputs("movra-nethelper: takes no arguments; it is started by movra\n", stderr);
    return 2;
  }
  if (!KeepNetworkRightsOnly()) return 2;
  return movra::nethelper::Serve(0, {});
}
