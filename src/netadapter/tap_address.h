// The IPv4 address and the session routes of one TAP link, over rtnetlink.
//
// Configure puts the leased address on the link (with its subnet broadcast) and waits until it is
// usable; ConfigureRoutes adds on-link routes for the share's networks, marked with the program's
// own route protocol number kRouteProtocol. Only what was added here is removed again, and only
// while it is still the same: the address while its creation stamp, prefix length and flags are
// unchanged, a route while it still carries our protocol and metric on this link. Routes and
// addresses that existed before are left alone.
//
// Routes pushed by the other PC are limited to /8 or longer outside the special ranges (0/8,
// 127/8, 224/4, 240/4, 255.255.255.255/32), so a peer can never divert the host's traffic around
// its default route (two /1 routes would).
//
// Not thread-safe: the TAP device serialises every call under its configure lock. The socket
// stays in the network namespace it was opened in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "netadapter/rtnetlink.h"

namespace movra::netadapter {

// The program's mark on its routes (RTPROT_*; above the kernel's own and the well-known daemons').
inline constexpr uint8_t kRouteProtocol = 0xC5;
inline constexpr uint32_t kRouteMetric = 5;

inline constexpr std::string_view kCodeRouteConflict = "route_conflict";
inline constexpr std::string_view kMsgInvalidTAPAddress = "中转未提供有效的 TAP IPv4 地址";
inline constexpr std::string_view kMsgTAPConfigured = "TAP 已配置本次会话地址";
inline constexpr std::string_view kMsgAddressPresent = "分配的 IPv4 地址已配置在 TAP 上";
inline constexpr std::string_view kMsgAddressMismatch = "TAP 地址配置与分配的 IPv4 地址不匹配";
inline constexpr std::string_view kMsgAddressConflict = "Windows 检测到分配的 IPv4 地址冲突";
inline constexpr std::string_view kMsgAddressTimeout = "等待 TAP IPv4 地址就绪超时";
inline constexpr std::string_view kMsgRouteRefused = "Movra 仅可为本会话添加非默认 IPv4 路由";

struct AddressTimings {
  std::chrono::milliseconds wait = std::chrono::seconds(8);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};

// Whether a peer's route prefix may be installed (the rule in the header comment).
bool AllowedSessionRoute(const endpoint::IPv4Prefix& prefix);
// The network address of a prefix (host bits cleared).
std::array<uint8_t, 4> NetworkOf(const endpoint::IPv4Prefix& prefix);

class TapAddressing {
 public:
  // Reads over rtnl; changes over writer, or over rtnl itself when writer is null.
  TapAddressing(RtnlSocket rtnl, int index, AddressTimings timings = {},
                std::shared_ptr<LinkWriter> writer = nullptr)
      : rtnl_(std::move(rtnl)), index_(index), timings_(timings), writer_(std::move(writer)) {}

  // Adds prefix's address once per link and waits until it is usable (neither tentative nor
  // failed duplicate detection).
  core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix);
  // Adds on-link routes for prefixes (all checked first; none added when one is refused). On
  // failure, the routes this call added are removed again.
  core::Status ConfigureRoutes(const core::Context& ctx,
                               std::span<const endpoint::IPv4Prefix> prefixes);
  // Removes the routes recorded from index first on; the ones that fail stay recorded.
  core::Status RemoveRoutes(size_t first);
  // Removes the address that Configure added, if it is still that one.
  core::Status RemoveAddress();

  size_t RouteCount() const { return routes_.size(); }

 private:
  core::Result<std::optional<AddrRow>> FindAddress(const std::array<uint8_t, 4>& addr);
  core::Result<std::optional<RouteRow>> FindRoute(const RouteRow& key);
  RouteRow SessionRoute(const endpoint::IPv4Prefix& prefix) const;
  LinkWriter& Writer() { return writer_ ? *writer_ : rtnl_; }

  RtnlSocket rtnl_;
  int index_;
  AddressTimings timings_;
  std::shared_ptr<LinkWriter> writer_;
  std::optional<AddrRow> assigned_;
  std::vector<RouteRow> routes_;
};

}  // namespace movra::netadapter
