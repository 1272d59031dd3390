/*
 * Converts between text, raw kernel address structures and one tagged storage value. Parse splits
 * the text and hands the host to FromIP, which has getaddrinfo decode the literal and passes the
 * result through FromRaw, so text and kernel input get the same unmapping. The family field of
 * storage_ is the tag that the accessors test before they cast; a zeroed value has neither IP
 * family and gives size 0, port 0 and empty text. Ports stay in network byte order in storage_ and
 * are swapped only on the way in and out.
 */
#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

#include <fmt/core.h>
#include "core/quote.h"
#include "net/addr.h"

namespace movra::net {

core::Result<SockAddr> SockAddr::FromIP(std::string_view ip, uint16_t port) {
  if (!IsIPLiteral(ip)) return core::Fail(fmt::format("not an IP address: {}", core::Quote(ip)));
  addrinfo hints{};
  // AI_NUMERICHOST rules out a name lookup. Unlike inet_pton, getaddrinfo also turns a zone such
  // as %eth0 into the scope id.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host(ip);
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return core::Fail(fmt::format("not an IP address: {}", core::Quote(ip)));
  }
  SockAddr out = FromRaw(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (out.Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.storage_)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.storage_)->sin6_port = htons(port);
  }
  return out;
}

core::Result<SockAddr> SockAddr::Parse(std::string_view ip_port, int empty_host_family) {
  auto split = SplitHostPort(ip_port);
  if (!split) return core::Fail(split.error());
  auto port = ParsePort(split->second);
  if (!port) return core::Fail(port.error());
  if (split->first.empty()) {
    return FromIP(empty_host_family == AF_INET ? "0.0.0.0" : "::", *port);
  }
  return FromIP(split->first, *port);
}

SockAddr SockAddr::FromRaw(const sockaddr* sa, socklen_t len) {
  SockAddr out;
  // Null or too long input gives the default value, for which Valid() is false, so the copy cannot
  // overrun the storage.
  if (sa == nullptr || len > sizeof(out.storage_)) return out;
  std::memcpy(&out.storage_, sa, len);
  if (out.Family() == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      // Both sides are in network byte order, so the port is copied without a swap.
      v4.sin_port = v6->sin6_port;
      std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
      // Cleared first, because the IPv4 structure is shorter and would leave the tail of the IPv6
      // one behind it.
      out.storage_ = {};
      std::memcpy(&out.storage_, &v4, sizeof(v4));
    }
  }
  return out;
}

socklen_t SockAddr::Size() const {
  switch (Family()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

SockAddr SockAddr::ToV6() const {
  if (Family() != AF_INET) return *this;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
  SockAddr out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  return out;
}

std::string SockAddr::IP() const {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text,
              sizeof(text));
    return text;
  }
  if (Family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    std::string out = text;
    if (v6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      out += '%';
      // An index without an interface name is written as its number, so the zone is not lost from
      // the text.
      out += if_indextoname(v6->sin6_scope_id, name) ? name : std::to_string(v6->sin6_scope_id);
    }
    return out;
  }
  return "";
}

uint16_t SockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (Family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

std::string SockAddr::String() const { return Valid() ? JoinHostPort(IP(), Port()) : ""; }

bool SockAddr::IsLoopback() const {
  if (Family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr) >> 24) == 127;
  }
  if (Family() == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
  }
  return false;
}

// Compares fields rather than raw storage, so padding and the IPv6 flow label play no part. The
// scope does: fe80::1 on two interfaces is two addresses.
bool SockAddr::operator==(const SockAddr& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return true;
}

}  // namespace movra::net
