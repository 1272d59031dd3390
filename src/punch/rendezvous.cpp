#include "punch/rendezvous.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "net/addr.h"
#include "punch/errors.h"

namespace movra::punch {

bool IsUnspecifiedOrMulticast(const net::SockAddr& addr) {
  if (addr.Family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr.Raw());
    const uint32_t ip = ntohl(v4->sin_addr.s_addr);
    return ip == 0 || (ip >> 28) == 0xe;
  }
  if (addr.Family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr.Raw());
    return IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&v6->sin6_addr);
  }
  // Any other family counts as unusable, so the selection loop skips it.
  return true;
}

core::Result<Rendezvous> ResolveRendezvous(const core::Context& ctx, net::Resolver& resolver,
                                           std::string_view punch_address) {
  std::string text(punch_address);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto url = http::ParseURL(text);
  if (!url || url->scheme != "https" || url->Hostname().empty() || url->has_user_info ||
      !(url->path.empty() || url->path == "/") || url->has_query || url->has_fragment) {
    return core::Fail(ErrInvalidRendezvousAddress());
  }
  uint16_t port = 443;
  if (std::string digits = url->Port(); !digits.empty()) {
    auto parsed = net::ParsePort(digits);
    if (!parsed || *parsed == 0) return core::Fail(ErrInvalidRendezvousPort());
    port = *parsed;
  }

  const std::string host = url->Hostname();
  std::vector<std::string> ips;
  if (net::IsIPLiteral(host)) {
    ips.push_back(host);
  } else {
    auto looked_up = resolver.LookupHost(ctx, host);
    if (!looked_up) return core::Fail(core::Error::Wrap(kCtxResolve, looked_up.error()));
    ips = std::move(*looked_up);
  }
  std::optional<net::SockAddr> v4, v6;
  for (const std::string& ip : ips) {
    auto addr = net::SockAddr::FromIP(ip, port);  // IPv4-mapped comes back as IPv4
    if (!addr || IsUnspecifiedOrMulticast(*addr)) continue;
    if (addr->Family() == AF_INET) {
      v4 = *addr;
      break;
    }
    if (!v6) v6 = *addr;
  }
  if (!v4 && !v6) return core::Fail(ErrNoUsableRendezvousAddress());

  Rendezvous out;
  out.base = *url;
  // Clearing a lone "/" keeps an appended request path from starting with two slashes.
  out.base.path.clear();
  out.udp = v4 ? *v4 : *v6;
  return out;
}

}  // namespace movra::punch
