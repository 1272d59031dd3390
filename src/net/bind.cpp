/*
 * Turns address text into a bound socket in one pass: split, check, resolve if needed, create, set
 * options, bind, read back the local address. Everything before socket() can return without
 * cleanup; after it, a failed bind must close the descriptor, and success hands it to the caller.
 */
#include "net/bind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/context.h"
#include "net/addr.h"
#include "net/errors.h"
#include "net/resolver.h"

namespace movra::net::detail {

core::Result<BoundSocket> BindSocket(std::string_view address, int type) {
  auto split = SplitHostPort(address);
  if (!split) return core::Fail(split.error());
  auto port = ParsePort(split->second);
  if (!port) return core::Fail(port.error());
  std::string host = split->first;
  if (auto st = ValidateHost(host); !st) return core::Fail(st.error());
  const bool any = host.empty();
  if (!any && !IsIPLiteral(host)) {
    auto ips = SystemResolver()->LookupHost(core::Context::Background(), host);
    if (!ips) return core::Fail(ips.error());
    // The first result stands unless the loop finds an address without a colon, meaning IPv4.
    host = ips->front();
    for (const auto& ip : *ips) {
      if (ip.find(':') == std::string::npos) {
        host = ip;
        break;
      }
    }
  }
  auto bind_to = SockAddr::FromIP(any ? "::" : host, *port);
  if (!bind_to) return core::Fail(bind_to.error());
  int fd = socket(bind_to->Family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && any && errno == EAFNOSUPPORT) {
    // No IPv6 here: every IPv4 address instead.
    bind_to = SockAddr::FromIP("0.0.0.0", *port);
    fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return core::Fail(ErrnoError("socket", errno));
  int one = 1, zero = 0;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (any && bind_to->Family() == AF_INET6) {
    // Cleared before bind so that the "::" socket also takes IPv4 traffic, whatever the system
    // default.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (bind(fd, bind_to->Raw(), bind_to->Size()) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    return core::Fail(ErrnoError("bind", e));
  }
  // With port 0 the kernel picks the port during bind, so the real one has to be read back.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return BoundSocket{fd, SockAddr::FromRaw(reinterpret_cast<sockaddr*>(&ss), len)};
}

}  // namespace movra::net::detail
