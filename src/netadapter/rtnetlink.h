// A small rtnetlink client over libmnl: link and IPv4 address dumps, one link by index, the
// link's administrative state and alias, IPv4 addresses and IPv4 routes of the main table.
//
// The socket belongs to the network namespace of the thread that opened it, whatever thread uses
// it later; the capture device keeps one so that its link checks look at its own namespace. One
// request at a time: a socket is not to be used by two threads at once. Rows carry only what
// netlink reports (LinkRow::Wireless and DevType stay empty; the inventory fills them from sysfs).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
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
  uint32_t Flags = 0;    // IFA_F_* (IFA_FLAGS when present, else ifa_flags)
  uint32_t Created = 0;  // ifa_cacheinfo.cstamp: creation time in 1/100 s since boot
};

// One IPv4 route of the main table, as far as this program reads or writes them.
struct RouteRow {
  std::array<uint8_t, 4> Dst{};
  int Bits = 0;
  int Oif = 0;                       // RTA_OIF, 0 when absent
  uint32_t Priority = 0;             // RTA_PRIORITY (the metric)
  uint8_t Protocol = 0;              // rtm_protocol (RTPROT_*)
  uint8_t Scope = 0;                 // rtm_scope
  uint8_t Type = 0;                  // rtm_type
  std::array<uint8_t, 4> Gateway{};  // RTA_GATEWAY, zero when on-link
};

// The changes that need CAP_NET_ADMIN: made over a socket of this process when it holds the
// right, or asked of the network helper (helper_client.h) when it does not. Errors carry the
// errno (platform::ErrnoOf) either way.
class LinkWriter {
 public:
  virtual ~LinkWriter() = default;
  virtual core::Status SetLink(int index, bool up, const std::string* alias) = 0;
  virtual core::Status AddIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) = 0;
  virtual core::Status DeleteIPv4Address(int index, const std::array<uint8_t, 4>& addr,
                                         int bits) = 0;
  virtual core::Status AddRoute(const RouteRow& route) = 0;
  virtual core::Status DeleteRoute(const RouteRow& route) = 0;
};

class RtnlSocket final : public LinkWriter {
 public:
  // Errors carry the errno (platform::ErrnoOf).
  static core::Result<RtnlSocket> Open();

  RtnlSocket(RtnlSocket&&) noexcept;
  RtnlSocket& operator=(RtnlSocket&&) noexcept;
  ~RtnlSocket() override;

  core::Result<std::vector<LinkRow>> Links();
  // ENODEV when no link has that index.
  core::Result<LinkRow> Link(int index);
  // The frames the link dropped on their way out (tx_dropped of its 64-bit statistics); for a TAP
  // link, frames for the program that found its queue full. ENODATA without statistics.
  core::Result<uint64_t> TxDropped(int index);
  core::Result<std::vector<AddrRow>> IPv4Addresses();

  // Sets or clears IFF_UP and, when alias is given, the link's alias (IFLA_IFALIAS).
  core::Status SetLink(int index, bool up, const std::string* alias) override;
  // Adds a permanent address with its subnet broadcast (none for /31 and /32). EEXIST when the
  // address is already on the link.
  core::Status AddIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) override;
  // EADDRNOTAVAIL when it is not there.
  core::Status DeleteIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) override;
  // Every IPv4 unicast route of the main table.
  core::Result<std::vector<RouteRow>> IPv4Routes();
  // Creates a unicast route in the main table; EEXIST when one with the same destination and
  // metric exists (NLM_F_EXCL).
  core::Status AddRoute(const RouteRow& route) override;
  // ESRCH when no such route exists.
  core::Status DeleteRoute(const RouteRow& route) override;

 private:
  explicit RtnlSocket(mnl_socket* socket);
  // Sends request (a netlink message) and runs callback over every answer until it is done.
  core::Status Exchange(void* request, int (*callback)(const ::nlmsghdr*, void*), void* data);

  mnl_socket* socket_ = nullptr;
  uint32_t port_ = 0;
  uint32_t seq_ = 0;
};

}  // namespace movra::netadapter
