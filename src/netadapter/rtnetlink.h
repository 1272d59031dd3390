// A small rtnetlink client over libmnl: link and IPv4 address dumps, one link by index.
//
// The socket belongs to the network namespace of the thread that opened it, whatever thread uses
// it later; the capture device keeps one so that its link checks look at its own namespace. One
// request at a time: a socket is not to be used by two threads at once. Rows carry only what
// netlink reports (LinkRow::Wireless and DevType stay empty; the inventory fills them from sysfs).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "netadapter/link.h"

struct mnl_socket;
struct nlmsghdr;

namespace movra::netadapter {

struct AddrRow {
  int Index = 0;
  std::array<uint8_t, 4> Addr{};
  int Bits = 0;
};

class RtnlSocket {
 public:
  // Errors carry the errno (platform::ErrnoOf).
  static core::Result<RtnlSocket> Open();

  RtnlSocket(RtnlSocket&&) noexcept;
  RtnlSocket& operator=(RtnlSocket&&) noexcept;
  ~RtnlSocket();

  core::Result<std::vector<LinkRow>> Links();
  // ENODEV when no link has that index.
  core::Result<LinkRow> Link(int index);
  core::Result<std::vector<AddrRow>> IPv4Addresses();

 private:
  explicit RtnlSocket(mnl_socket* socket);
  // Sends request (a netlink message) and runs callback over every answer until it is done.
  core::Status Exchange(void* request, int (*callback)(const ::nlmsghdr*, void*), void* data);

  mnl_socket* socket_ = nullptr;
  uint32_t port_ = 0;
  uint32_t seq_ = 0;
};

}  // namespace movra::netadapter
