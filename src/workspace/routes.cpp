// The session TAP's address checks, transport lookups, route plan and wrappers.
#include "workspace/routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "netadapter/rtnetlink.h"
#include "workspace/path.h"

namespace movra::workspace {

namespace {

// Keeps the virtual network's addresses and routes apart from this PC's own interfaces and from
// the transport addresses that carry the tunnel. Text and host names are reduced to IPv4 lists,
// which the interface check and the route plan take as input. A plan is given to WorkspaceAdapter,
// copied into each WorkspaceTAP it opens, and applied when that device is configured. Prefix tests
// work on host-order numbers, while IPv4 itself holds the octets in written order.
uint32_t ToU32(const IPv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

IPv4 FromU32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Shifting a 32-bit value by 32 is undefined, so 0 bits is handled apart; bits must not exceed 32.
// Mask(24) is 0xffffff00.
uint32_t Mask(int bits) { return bits <= 0 ? 0 : ~uint32_t{0} << (32 - bits); }

bool Contains(const endpoint::IPv4Prefix& p, const IPv4& a) {
  // With 0 bits both sides become 0, so a /0 prefix contains every address.
  return (ToU32(p.Addr) & Mask(p.Bits)) == (ToU32(a) & Mask(p.Bits));
}

std::optional<IPv4> ParseIPv4(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  IPv4 out;
  // s_addr is in network byte order, so a plain copy puts the first octet at index 0 on any host.
  std::memcpy(out.data(), &v4.s_addr, 4);
  return out;
}

bool Loopback(const IPv4& a) { return a[0] == 127; }

bool In(std::span<const IPv4> list, const IPv4& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// The host of "host:port" ("[v6]:port" too); none when it does not split.
std::optional<std::string> SplitHost(std::string_view address) {
  if (address.empty()) return std::nullopt;
  if (address.front() == '[') {
    // For "[fe80::1]:443" the bracket is found at 8, a colon must follow at 9, and the seven
    // characters between the brackets are the host. The port is not examined beyond refusing
    // another colon.
    const size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return std::nullopt;
    }
    if (address.find(':', end + 2) != std::string_view::npos) return std::nullopt;
    return std::string(address.substr(1, end - 1));
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // A bare IPv6 address has more than one colon and no brackets.
  if (address.find(':') != colon) return std::nullopt;
  return std::string(address.substr(0, colon));
}

// The IPv4 form of one resolver answer: IPv4, or IPv4-mapped IPv6.
std::optional<IPv4> FromSockaddr(const sockaddr* sa) {
  IPv4 out;
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      // A mapped address keeps its IPv4 part in the last four of its 16 bytes.
      std::memcpy(out.data(), a6->s6_addr + 12, 4);
      return out;
    }
  }
  return std::nullopt;
}

// One asynchronous lookup. It may outlive the caller: a lookup given up and not cancelled is
// freed by whoever leaves last (the caller or the resolver's completion).
struct Lookup {
  // cb points into host and hints, so the object must stay at one address until the lookup has
  // ended. That is why it lives on the heap.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};

}  // namespace

std::string IPv4Text(const IPv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

WorkspaceTAP::WorkspaceTAP(std::unique_ptr<endpoint::Device> device, WorkspaceTAPRoutes routes)
    : device_(std::move(device)), routes_(std::move(routes)) {}

core::Status WorkspaceTAP::Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) {
  endpoint::IPv4Prefix p = prefix;
  // A /32 address brings no connected route for the whole network, so transport addresses inside
  // that network keep the route they had.
  if (routes_.hostAddressOnly) p.Bits = 32;
  if (auto st = device_->Configure(ctx, p); !st) return st;
  // The address is set before the routes. A device with its own RouteConfigurer is preferred to
  // the TapDevice path; one that is neither gets just the address, and the result is still Ok.
  if (auto* r = dynamic_cast<RouteConfigurer*>(device_.get())) {
    return r->ConfigureRoutes(ctx, routes_.prefixes);
  }
  if (auto* tap = dynamic_cast<netadapter::TapDevice*>(device_.get())) {
    return tap->ConfigureRoutes(ctx, routes_.prefixes);
  }
  return core::Ok();
}

WorkspaceAdapter::WorkspaceAdapter(std::shared_ptr<netadapter::Adapter> platform,
                                   WorkspaceTAPRoutes routes)
    : platform_(std::move(platform)), routes_(std::move(routes)) {}

core::Result<std::unique_ptr<endpoint::Device>> WorkspaceAdapter::OpenTAP(
    const core::Context& ctx) {
  auto device = netadapter::OpenSessionTAP(ctx, *platform_);
  if (!device) return core::Fail(device.error());
  return std::unique_ptr<endpoint::Device>(
      std::make_unique<WorkspaceTAP>(std::move(*device), routes_));
}

// Texts that do not parse and addresses no peer can have are dropped without an error, so
// positions in the result need not match those in texts.
std::vector<IPv4> WorkspacePeerIPv4(std::span<const std::string> texts) {
  std::vector<IPv4> out;
  for (const auto& text : texts) {
    auto a = ParseIPv4(text);
    if (!a) continue;
    const uint32_t v = ToU32(*a);
    const bool unspecified = v == 0;
    const bool broadcast = v == 0xffffffffu;
    const bool multicast = (*a)[0] >= 224 && (*a)[0] <= 239;
    if (unspecified || broadcast || multicast || Loopback(*a)) continue;
    out.push_back(*a);
  }
  return out;
}

core::Status CheckWorkspaceInterfaceAddresses(const IPv4& assigned, std::span<const IPv4> peers,
                                              std::span<const LocalInterface> interfaces,
                                              const InterfaceAddrsFunc& addrs) {
  // The first match in the given order ends the check and names the interface and address in the
  // error. A failure to read any examined interface's addresses fails the whole check.
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    auto list = addrs(iface);
    if (!list) return core::Fail(list.error());
    for (const auto& text : *list) {
      auto prefix = endpoint::ParseIPv4Prefix(text);
      if (!prefix || Loopback(prefix->Addr)) continue;
      if (prefix->Addr == assigned || In(peers, prefix->Addr)) {
        return core::Fail(RouteConflictError({iface.name, IPv4Text(prefix->Addr)}));
      }
    }
  }
  return core::Ok();
}

core::Status CheckWorkspaceAddresses(const IPv4& assigned, std::span<const IPv4> peers) {
  auto rtnl = netadapter::RtnlSocket::Open();
  if (!rtnl) return core::Fail(rtnl.error());
  auto links = rtnl->Links();
  if (!links) return core::Fail(links.error());
  auto rows = rtnl->IPv4Addresses();
  if (!rows) return core::Fail(rows.error());
  std::vector<LocalInterface> interfaces;
  for (const auto& l : *links) {
    interfaces.push_back({l.Index, l.Name, (l.Flags & IFF_UP) != 0, (l.Flags & IFF_LOOPBACK) != 0});
  }
  // Sorting by index makes the reported conflict independent of the order in which the kernel
  // lists the links.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const LocalInterface& a, const LocalInterface& b) { return a.index < b.index; });
  return CheckWorkspaceInterfaceAddresses(
      assigned, peers, interfaces,
      [&](const LocalInterface& iface) -> core::Result<std::vector<std::string>> {
        std::vector<std::string> out;
        // Filters the rows read once above, so all interfaces are judged by the same snapshot.
        for (const auto& r : *rows) {
          if (r.Index == iface.index) {
            out.push_back(IPv4Text(r.Addr) + "/" + std::to_string(r.Bits));
          }
        }
        return out;
      });
}

core::Result<WorkspaceTAPRoutes> PlanWorkspaceTAPRoutes(
    const endpoint::IPv4Prefix& assigned, std::span<const std::string> network_prefixes,
    std::span<const IPv4> peers, std::span<const IPv4> transports) {
  // A transport at the assigned address itself cannot be routed around, so there is no plan.
  if (In(transports, assigned.Addr)) return core::Fail(std::string(kRouteConflict));
  WorkspaceTAPRoutes plan;
  plan.hostAddressOnly = std::any_of(transports.begin(), transports.end(),
                                     [&](const IPv4& t) { return Contains(assigned, t); });
  for (const auto& text : network_prefixes) {
    auto p = endpoint::ParseIPv4Prefix(text);
    if (!p || p->Bits == 0) continue;
    // A network that holds a transport is left out for the same reason; its peers are still
    // reachable through the host routes below.
    if (std::any_of(transports.begin(), transports.end(),
                    [&](const IPv4& t) { return Contains(*p, t); })) {
      continue;
    }
    if (!plan.hostAddressOnly && p->Bits >= assigned.Bits && Contains(assigned, p->Addr)) continue;
    p->Addr = FromU32(ToU32(p->Addr) & Mask(p->Bits));
    plan.prefixes.push_back(*p);
  }
  for (const auto& peer : peers) {
    if (peer == assigned.Addr || In(transports, peer)) continue;
    const endpoint::IPv4Prefix host{peer, 32};
    // Skips a repeated peer and one whose /32 was already among the network prefixes.
    if (std::find(plan.prefixes.begin(), plan.prefixes.end(), host) == plan.prefixes.end()) {
      plan.prefixes.push_back(host);
    }
  }
  return plan;
}

std::vector<IPv4> LookupIPv4(const core::Context& ctx, const std::string& host,
                             std::chrono::milliseconds limit) {
  // Address literals are answered without the resolver. An IPv6 literal yields its IPv4 part if it
  // is mapped, otherwise nothing.
  if (auto a = ParseIPv4(host)) return {*a};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return {};
    IPv4 out;
    std::memcpy(out.data(), v6.s6_addr + 12, 4);
    return {out};
  }
  auto* lookup = new Lookup;
  lookup->host = host;
  lookup->hints.ai_family = AF_INET;
  // Without a socket type the resolver would return the same address once for each type.
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->host.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->cb};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete lookup;
    return {};
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The earlier of the caller's limit and the context's deadline wins.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Short waits, so that the end of ctx is seen too.
  while (gai_error(&lookup->cb) == EAI_INPROGRESS) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Err()) break;
    // With 120 ms left and no answer, the waits are about 50, 50 and 20 ms.
    const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                    std::chrono::milliseconds(50));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[1] = {&lookup->cb};
    (void)gai_suspend(wait, 1, &ts);
  }
  // A lookup that was cancelled, or that finished just before the cancel, falls through and is
  // freed below. Only one that cannot be cancelled must stay allocated, because the resolver still
  // uses it.
  if (gai_error(&lookup->cb) == EAI_INPROGRESS && gai_cancel(&lookup->cb) == EAI_NOTCANCELED) {
    // The resolver still works on it: a task of its own waits for the end and frees it.
    std::thread([lookup] {
      const gaicb* wait[1] = {&lookup->cb};
      while (gai_error(&lookup->cb) == EAI_INPROGRESS) (void)gai_suspend(wait, 1, nullptr);
      if (lookup->cb.ar_result) freeaddrinfo(lookup->cb.ar_result);
      delete lookup;
    }).detach();
    return {};
  }
  std::vector<IPv4> out;
  // A cancelled or failed lookup has a nonzero code here and gives an empty list, the same as a
  // host with no IPv4 address.
  if (gai_error(&lookup->cb) == 0) {
    for (const addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
      if (auto a = FromSockaddr(ai->ai_addr)) out.push_back(*a);
    }
  }
  if (lookup->cb.ar_result) freeaddrinfo(lookup->cb.ar_result);
  delete lookup;
  return out;
}

std::vector<IPv4> TransportIPv4(const core::Context& ctx, std::span<const std::string> candidates,
                                const LookupIPv4Func& lookup) {
  std::vector<IPv4> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    auto host = SplitHost(c);
    // Hosts are compared as text without the port, so two ports of one host cost one lookup.
    // Addresses shared by different hosts may still repeat in the result.
    if (!host || !seen.insert(*host).second) continue;
    // Once ctx has ended, the addresses found so far are returned without an error.
    if (ctx.Err()) break;
    auto found = lookup(ctx, *host);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

core::Result<std::vector<std::string>> NetAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return core::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  }
  std::vector<std::string> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text,
                sizeof text);
      if (ifa->ifa_netmask != nullptr) {
        bits = __builtin_popcount(
            reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
      }
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text,
                sizeof text);
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        for (uint8_t b : m->sin6_addr.s6_addr) bits += __builtin_popcount(b);
      }
    }
    out.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace movra::workspace
