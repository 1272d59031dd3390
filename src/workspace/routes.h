// The connecting side's session TAP: the local address check before a path dials, the transport
// endpoints' IPv4 addresses after it dialled, the plan of the TAP's address form and routes, and
// the adapter and device wrappers that apply that plan when the Ethernet session configures its
// TAP. Also the sorted list of local addresses that the relay prober watches.
//
// Addresses are IPv4 only: a text that does not parse, or parses as IPv6, is skipped wherever
// lists are read.
//
// Thread safety: the free functions are stateless; WorkspaceAdapter may be used from any thread;
// WorkspaceTAP follows the device it wraps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "netadapter/netadapter.h"

namespace movra::workspace {

using IPv4 = std::array<uint8_t, 4>;

std::string IPv4Text(const IPv4& addr);

// The TAP's address form and the routes to put through it.
struct WorkspaceTAPRoutes {
  bool hostAddressOnly = false;  // the TAP takes the assigned address as /32
  std::vector<endpoint::IPv4Prefix> prefixes;

  bool operator==(const WorkspaceTAPRoutes&) const = default;
};

// A device that can also install on-link routes through itself.
class RouteConfigurer {
 public:
  virtual ~RouteConfigurer() = default;
  virtual core::Status ConfigureRoutes(const core::Context& ctx,
                                       std::span<const endpoint::IPv4Prefix> prefixes) = 0;
};

// An opened TAP with the session's plan: Configure puts the address on (as /32 when the plan says
// so), then the planned routes (also when there are none) when the device can take routes. A
// failing Configure installs no routes. Everything else passes to the device.
class WorkspaceTAP : public endpoint::Device {
 public:
  WorkspaceTAP(std::unique_ptr<endpoint::Device> device, WorkspaceTAPRoutes routes);
  core::Status Close() override { return device_->Close(); }
  core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& prefix) override;
  std::array<uint8_t, 6> MAC() const override { return device_->MAC(); }
  std::string Name() const override { return device_->Name(); }
  core::Result<std::vector<uint8_t>> ReadFrame() override { return device_->ReadFrame(); }
  std::optional<std::vector<uint8_t>> TryReadFrame() override { return device_->TryReadFrame(); }
  core::Status WriteFrame(std::span<const uint8_t> frame) override {
    return device_->WriteFrame(frame);
  }
  core::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) override {
    return device_->WriteFrames(frames);
  }

 private:
  std::unique_ptr<endpoint::Device> device_;
  WorkspaceTAPRoutes routes_;
};

// The platform adapter of one connecting-side Ethernet path: OpenTAP opens a per-session TAP and
// wraps it in a WorkspaceTAP with the plan; the rest passes to the platform adapter.
class WorkspaceAdapter : public netadapter::Adapter {
 public:
  WorkspaceAdapter(std::shared_ptr<netadapter::Adapter> platform, WorkspaceTAPRoutes routes);
  core::Result<std::vector<endpoint::Interface>> Interfaces(const core::Context& ctx) override {
    return platform_->Interfaces(ctx);
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenEthernet(const core::Context& ctx,
                                                               std::string_view guid) override {
    return platform_->OpenEthernet(ctx, guid);
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenTAP(const core::Context& ctx) override;
  core::Status PrepareNpcap(const core::Context& ctx) override {
    return platform_->PrepareNpcap(ctx);
  }
  core::Status PrepareTAP(const core::Context& ctx) override { return platform_->PrepareTAP(ctx); }

 private:
  std::shared_ptr<netadapter::Adapter> platform_;
  WorkspaceTAPRoutes routes_;
};

// The sharing PC's addresses: the IPv4 texts that are unicast (not loopback, multicast,
// broadcast or unspecified; private and link-local count), in input order, duplicates kept.
std::vector<IPv4> WorkspacePeerIPv4(std::span<const std::string> texts);

// A local interface as the conflict check sees it.
struct LocalInterface {
  int index = 0;
  std::string name;  // the link's name (not an address label)
  bool up = false;
  bool loopback = false;
};
// An interface's addresses as CIDR texts.
using InterfaceAddrsFunc =
    std::function<core::Result<std::vector<std::string>>(const LocalInterface&)>;

// The first address of an up, non-loopback interface that equals the assigned address or a
// sharing PC address: RouteConflictError naming the interface and the address. A failing address
// listing is returned at once.
core::Status CheckWorkspaceInterfaceAddresses(const IPv4& assigned, std::span<const IPv4> peers,
                                              std::span<const LocalInterface> interfaces,
                                              const InterfaceAddrsFunc& addrs);
// The same over the system's interfaces (rtnetlink, this thread's namespace).
core::Status CheckWorkspaceAddresses(const IPv4& assigned, std::span<const IPv4> peers);

// The TAP plan for the assigned prefix. A transport address equal to the assigned address: the
// plain error "RouteConflict". Otherwise: /32 when a transport address lies inside the assigned
// prefix; the network prefixes (host bits cleared) that parse, are IPv4, longer than /0, hold no
// transport address and are not already covered by the TAP's own prefix; then a /32 for each
// sharing PC address that is neither the assigned one nor a transport address and not yet listed.
core::Result<WorkspaceTAPRoutes> PlanWorkspaceTAPRoutes(
    const endpoint::IPv4Prefix& assigned, std::span<const std::string> network_prefixes,
    std::span<const IPv4> peers, std::span<const IPv4> transports);

// The IPv4 addresses of host: an IP literal is itself (an IPv4-mapped IPv6 literal counts), a
// name is looked up with the system resolver, given up after limit or at the end of ctx (none
// then). The lookup can be abandoned: it never keeps the caller past the limit.
std::vector<IPv4> LookupIPv4(const core::Context& ctx, const std::string& host,
                             std::chrono::milliseconds limit = std::chrono::seconds(1));
using LookupIPv4Func = std::function<std::vector<IPv4>(const core::Context&, const std::string&)>;

// The addresses of the "host:port" candidates in order, each host looked up once (a candidate
// that does not split is skipped); results are not deduplicated.
std::vector<IPv4> TransportIPv4(const core::Context& ctx, std::span<const std::string> candidates,
                                const LookupIPv4Func& lookup);

// Every local interface address as CIDR text, sorted as text.
core::Result<std::vector<std::string>> NetAddrs();

}  // namespace movra::workspace
