// The other process of the single-instance tests:
//   own <folder>                  takes the instance ("owner" or "none"), reports each
//                                 activation ("activated <token>"), and gives it up when its
//                                 standard input ends
//   signal <folder> <token>       hands over ("found", "absent" or "error <text>")
//   raw-as <uid> <socket> <token> as user <uid>, sends an activation record straight to the
//                                 socket, past every check of the sender's side ("sent" or
//                                 "failed <errno>")
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "startup/instance.h"

using movra::startup::DesktopInstance;
using movra::startup::InstanceOptions;

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void WaitForStdinEnd() {
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "own") {
    auto got = DesktopInstance::Acquire(InstanceOptions{.folder = argv[2]}, "");
    if (!got) {
      Say("error " + got.error().Text());
      return 1;
    }
    if (!*got) {
      Say("none");
      return 0;
    }
    auto& instance = **got;
    if (auto st = instance.Listen([](const std::string& token) { Say("activated " + token); });
        !st) {
      Say("error " + st.error().Text());
      return 1;
    }
    Say("owner");
    WaitForStdinEnd();
    instance.Close();
    return 0;
  }
  if (mode == "signal" && argc == 4) {
    auto found = movra::startup::SignalDesktopInstance(InstanceOptions{.folder = argv[2]}, argv[3]);
    Say(!found ? "error " + found.error().Text() : *found ? "found" : "absent");
    return 0;
  }
  if (mode == "raw-as" && argc == 5) {
    uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      Say("failed setresuid " + std::to_string(errno));
      return 1;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[3], sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      Say("failed " + std::to_string(errno));
      return 1;
    }
    std::string record = std::string(movra::startup::kActivationMagic) + argv[4];
    if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) < 0) {
      Say("failed " + std::to_string(errno));
      return 1;
    }
    // Wait until the owner has closed our connection: then it has judged the record.
    char c;
    (void)::recv(fd, &c, 1, 0);
    Say("sent");
    return 0;
  }
  return 2;
}
