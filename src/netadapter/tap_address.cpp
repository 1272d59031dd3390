/*
 * Puts one IPv4 address and a set of on-link routes on a single link and takes them off again. A
 * lookup before adding tells entries that were already there from ours, and a lookup before
 * deleting confirms that the entry still matches the record. assigned_ and routes_ are that
 * record, and removal works from them alone. Reads go over rtnl_, changes through Writer(). The
 * address is configured once per object, while routes may be added in several calls and removed
 * from a given position on.
 */
#include "netadapter/tap_address.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

core::Error Coded(std::string_view code, std::string_view message) {
  return endpoint::NewError(code, message);
}

bool ValidPrefix(const endpoint::IPv4Prefix& prefix) {
  return prefix.Bits >= 1 && prefix.Bits <= 32;
}

}  // namespace

std::array<uint8_t, 4> NetworkOf(const endpoint::IPv4Prefix& prefix) {
  std::array<uint8_t, 4> out = prefix.Addr;
  for (int i = 0; i < 4; ++i) {
    int keep = std::clamp(prefix.Bits - 8 * i, 0, 8);
    out[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return out;
}

bool AllowedSessionRoute(const endpoint::IPv4Prefix& prefix) {
  if (prefix.Bits < 8 || prefix.Bits > 32) return false;
  uint8_t first = NetworkOf(prefix)[0];
  // 0/8 "this network", 127/8 loopback, 224/4 multicast, 240/4 reserved and the broadcast.
  return first != 0 && first != 127 && first < 224;
}

// An empty optional means the dump worked and the address is absent; an error means nothing is
// known. The prefix length is not compared, so Configure can tell a mismatch from absence.
core::Result<std::optional<AddrRow>> TapAddressing::FindAddress(
    const std::array<uint8_t, 4>& addr) {
  auto rows = rtnl_.IPv4Addresses();
  if (!rows) return core::Fail(rows.error());
  for (const auto& row : *rows)
    if (row.Index == index_ && row.Addr == addr) return std::optional<AddrRow>(row);
  return std::optional<AddrRow>();
}

core::Status TapAddressing::Configure(const core::Context& ctx,
                                      const endpoint::IPv4Prefix& prefix) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (!ValidPrefix(prefix))
    return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgInvalidTAPAddress));
  if (assigned_) return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgTAPConfigured));
  auto before = FindAddress(prefix.Addr);
  if (!before) return core::Fail(OSError("检查 TAP IP", before.error()));
  if (*before) return core::Fail(Coded(kCodeRouteConflict, kMsgAddressPresent));

  // Netlink requests finish at once; the caller's cancellation is looked at again in the wait.
  auto added = Writer().AddIPv4Address(index_, prefix.Addr, prefix.Bits);
  // Looked up even when the add failed: the add's error is returned either way, but a row that is
  // there gets checked and recorded first.
  auto row = FindAddress(prefix.Addr);
  if (!row || !*row) {
    if (!added) return core::Fail(OSError("配置 TAP IPv4 地址", added.error()));
    return core::Fail(
        OSError("确认 TAP IPv4 地址",
                row ? platform::SysError("RTM_GETADDR", EADDRNOTAVAIL) : row.error()));
  }
  if ((*row)->Bits != prefix.Bits || ((*row)->Flags & IFA_F_PERMANENT) == 0)
    return core::Fail(Coded(kCodeRouteConflict, kMsgAddressMismatch));
  // Recorded before the wait, so that after a timeout, cancellation or conflict RemoveAddress
  // still knows what to delete.
  assigned_ = **row;
  if (!added) return core::Fail(OSError("配置 TAP IPv4 地址", added.error()));

  auto [wait_ctx, cancel] = core::WithTimeout(ctx, timings_.wait);
  AddrRow current = **row;
  for (;;) {
    if (wait_ctx.Err()) {
      cancel();
      // wait_ctx ends on the caller's cancellation as well as on the timeout; ctx tells which of
      // the two it was.
      if (auto err = ctx.Err()) return core::Fail(*err);
      return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgAddressTimeout));
    }
    // Tested before the tentative flag, so a failed address is neither taken as ready nor polled
    // until the timeout.
    if (current.Flags & IFA_F_DADFAILED) {
      cancel();
      return core::Fail(Coded(kCodeRouteConflict, kMsgAddressConflict));
    }
    if ((current.Flags & IFA_F_TENTATIVE) == 0) {
      cancel();
      return core::Ok();
    }
    wait_ctx.WaitFor(timings_.poll);
    auto again = FindAddress(prefix.Addr);
    if (!again || !*again) {
      cancel();
      return core::Fail(
          OSError("等待 TAP IPv4 地址",
                  again ? platform::SysError("RTM_GETADDR", EADDRNOTAVAIL) : again.error()));
    }
    current = **again;
  }
}

core::Status TapAddressing::RemoveAddress() {
  if (!assigned_) return core::Ok();
  auto row = FindAddress(assigned_->Addr);
  if (!row) return core::Fail(OSError("查询待清理的 TAP IPv4 地址", row.error()));
  if (!*row) return core::Ok();
  // Someone else's address of the same value (removed and re-added) is left alone.
  if ((*row)->Created != assigned_->Created || (*row)->Bits != assigned_->Bits ||
      ((*row)->Flags & IFA_F_PERMANENT) != (assigned_->Flags & IFA_F_PERMANENT))
    return core::Ok();
  auto deleted = Writer().DeleteIPv4Address(index_, assigned_->Addr, assigned_->Bits);
  // EADDRNOTAVAIL means the address went away between lookup and delete, which is the wanted end
  // state. assigned_ stays set, so a later Configure is still refused.
  if (!deleted && platform::ErrnoOf(deleted.error()) != EADDRNOTAVAIL)
    return core::Fail(OSError("清理 TAP IPv4 地址", deleted.error()));
  return core::Ok();
}

RouteRow TapAddressing::SessionRoute(const endpoint::IPv4Prefix& prefix) const {
  RouteRow row;
  // FindRoute compares destinations exactly, so the host bits must be cleared here.
  row.Dst = NetworkOf(prefix);
  row.Bits = prefix.Bits;
  row.Oif = index_;
  row.Priority = kRouteMetric;
  row.Protocol = kRouteProtocol;
  row.Scope = RT_SCOPE_LINK;
  row.Type = RTN_UNICAST;
  return row;
}

// The protocol is not part of the match: a route that someone else made with the same key is found
// too, and RemoveRoutes compares the protocol itself.
core::Result<std::optional<RouteRow>> TapAddressing::FindRoute(const RouteRow& key) {
  auto rows = rtnl_.IPv4Routes();
  if (!rows) return core::Fail(rows.error());
  for (const auto& row : *rows)
    if (row.Dst == key.Dst && row.Bits == key.Bits && row.Oif == key.Oif &&
        row.Priority == key.Priority && row.Gateway == key.Gateway)
      return std::optional<RouteRow>(row);
  return std::optional<RouteRow>();
}

core::Status TapAddressing::ConfigureRoutes(const core::Context& ctx,
                                            std::span<const endpoint::IPv4Prefix> prefixes) {
  for (const auto& prefix : prefixes)
    if (!AllowedSessionRoute(prefix))
      return core::Fail(Coded(kCodeRouteConflict, kMsgRouteRefused));
  // Marks where this call's routes begin, so the rollback leaves those of earlier calls in place.
  size_t first = routes_.size();
  auto result = [&]() -> core::Status {
    for (const auto& prefix : prefixes) {
      if (auto err = ctx.Err()) return core::Fail(*err);
      RouteRow route = SessionRoute(prefix);
      auto found = FindRoute(route);
      if (!found) return core::Fail(OSError("检查 TAP 路由", found.error()));
      if (*found) continue;  // someone else's: neither changed nor recorded
      auto added = Writer().AddRoute(route);
      if (added) {
        routes_.push_back(route);
        continue;
      }
      // Another program may have added the same route since the lookup. If the route still isn't
      // found, EEXIST came from a different one, for instance on another link, and is an error.
      if (platform::ErrnoOf(added.error()) == EEXIST) {
        auto raced = FindRoute(route);
        if (raced && *raced) continue;
      }
      return core::Fail(OSError("添加 TAP 路由", added.error()));
    }
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Ok();
  }();
  if (result) return result;
  if (auto removed = RemoveRoutes(first); !removed)
    return core::Fail(core::Error::Join({result.error(), removed.error()}));
  return result;
}

// first must not exceed RouteCount(). With routes A, B, C and first = 1, a failed delete of C
// leaves A and C recorded, so a later call can try C again.
core::Status TapAddressing::RemoveRoutes(size_t first) {
  std::vector<core::Error> errors;
  std::vector<RouteRow> kept(routes_.begin(), routes_.begin() + static_cast<ptrdiff_t>(first));
  for (size_t i = first; i < routes_.size(); ++i) {
    const RouteRow& route = routes_[i];
    auto found = FindRoute(route);
    if (!found) {
      errors.push_back(OSError("检查待清理的 TAP 路由", found.error()));
      kept.push_back(route);
      continue;
    }
    // Gone, or no longer carrying our mark: nothing of ours to remove.
    if (!*found || (*found)->Protocol != route.Protocol || (*found)->Priority != route.Priority)
      continue;
    auto deleted = Writer().DeleteRoute(route);
    if (!deleted && platform::ErrnoOf(deleted.error()) != ESRCH) {
      errors.push_back(OSError("清理 TAP 路由", deleted.error()));
      kept.push_back(route);
    }
  }
  routes_ = std::move(kept);
  if (errors.empty()) return core::Ok();
  return core::Fail(errors.size() == 1 ? errors.front() : core::Error::Join(errors));
}

}  // namespace movra::netadapter
