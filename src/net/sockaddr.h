// SockAddr: an IP socket address (IPv4 or IPv6, with port), a value type over sockaddr_storage.
//
// Addresses that come from the kernel are normalised: an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) becomes the plain IPv4 address, so a dual-stack socket reports the same
// peer text as an IPv4 one. Thread-compatible value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::net {

class SockAddr {
 public:
  SockAddr() = default;

  // From an IP literal (zone allowed for IPv6) and a port.
  static core::Result<SockAddr> FromIP(std::string_view ip, uint16_t port);
  // From "ip:port" / "[ip]:port" with an IP literal host; an empty host is the unspecified
  // address of family (AF_INET6 by default, which accepts IPv4 too on dual-stack sockets).
  static core::Result<SockAddr> Parse(std::string_view ip_port, int empty_host_family = AF_INET6);
  // From what the kernel filled in; IPv4-mapped addresses are unmapped.
  static SockAddr FromRaw(const sockaddr* sa, socklen_t len);

  bool Valid() const { return storage_.ss_family == AF_INET || storage_.ss_family == AF_INET6; }
  int Family() const { return storage_.ss_family; }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t Size() const;
  // The same address as an IPv4-mapped IPv6 one, for sending from an AF_INET6 socket.
  SockAddr ToV6() const;

  std::string IP() const;  // "127.0.0.1", "::1", "fe80::1%eth0"
  uint16_t Port() const;
  std::string String() const;  // "127.0.0.1:80", "[::1]:80"
  bool IsLoopback() const;

  bool operator==(const SockAddr& other) const;

 private:
  sockaddr_storage storage_{};
};

}  // namespace movra::net
