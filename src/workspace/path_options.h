// What a session's data path is built from: the dial of its channels and the binding of each
// dialled channel to the local resource. The service takes them in its Options so that the
// bindings of the share and of the PassThru mappings, and tests, can supply their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "controlpb/control.pb.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "deviceidentity/deviceidentity.h"
#include "j2534/session/manager.h"
#include "net/conn.h"
#include "net/tls_config.h"
#include "netadapter/netadapter.h"
#include "relay/server.h"
#include "workspace/routes.h"

namespace movra::workspace {

struct WorkspacePath;

// One channel bound to its local resource (an Ethernet or J2534 session, a relay attachment).
// Called only from the path's runner, one call at a time.
class BoundChannel {
 public:
  virtual ~BoundChannel() = default;
  // Polled during set-up until true (usable); an error ends the path (its text begins with the
  // code word, e.g. "RouteConflict" or "DeviceUnavailable").
  virtual core::Result<bool> Usable() { return true; }
  // Polled every second while the path serves: an error ends the path ("TransportFailure" and
  // the like). *rtt_ms receives the round trip the session last measured (0: none).
  virtual core::Status Check(uint32_t* /*rtt_ms*/) { return core::Ok(); }
  // Closed when the channel's relay attachment ended; the nil channel when there is none.
  virtual core::Chan<std::monostate> Ended() { return {}; }
  // The release, in two steps that the path interleaves over its channels (J2534 Stop, network
  // Stop, J2534 Release, network Release), all bounded by ctx together.
  virtual void Stop(const core::Context& /*ctx*/) {}
  virtual void Release(const core::Context& /*ctx*/) {}
};

// What a binding is given.
struct ChannelBinding {
  std::string_view kind;  // "network" or "j2534"
  bool provider = false;  // the sharing side
  const control::v1::Session* session = nullptr;
  const control::v1::TransportPlan* plan = nullptr;
  net::ConnPtr conn;  // the counted channel; the path closes it when it ends
  std::shared_ptr<WorkspacePath> path;
  // Connecting side's "network" channel: the TAP plan its Ethernet session applies.
  WorkspaceTAPRoutes routes;
  // Sharing side: writes the readiness byte. The binding calls it once its resource can take the
  // channel and before it attaches the channel; an error of it ends the binding.
  std::function<core::Status()> ready;
};

using BindChannelFunc = std::function<core::Result<std::unique_ptr<BoundChannel>>(
    const core::Context& setup, const ChannelBinding& binding)>;

using PathDialFunc = std::function<core::Result<net::ConnPtr>(
    const core::Context& ctx, const control::v1::TransportPlan* plan, std::string_view resource,
    std::string_view role, std::shared_ptr<const net::TLSConfig> relay_tls,
    const deviceidentity::TLSCertificate& certificate)>;

// What the local share gives the sharing side's paths.
struct LocalShareHooks {
  // The snapshot status of the share's Ethernet session; none when the share has none.
  std::function<std::optional<std::string>()> ethernet_status;
  // The J2534 driver the running share serves; empty when there is no share or it names none.
  std::function<std::string()> j2534_device;
  // Attaches a member's stream to the share's switchboard (AttachLocal of its relay).
  std::function<core::Result<relay::EndSignal>(net::ConnPtr conn, relay::LocalChannel channel)>
      attach;
  // The OpenChannel of a session manager attached in-process to relay for this session and
  // resource.
  std::function<session::OpenChannelFunc(std::shared_ptr<relay::Server> relay,
                                         const std::string& session_id,
                                         const std::string& resource)>
      local_creator;
};

// The PassThru mapping of a connecting-side J2534 path for the share: it may replace the options'
// profile-apply and pipe-listen functions, and returns the function that releases the mapping.
// Errors end the path ("DeviceBusy" when every mapping is taken).
using ConfigureJ2534ClientFunc = std::function<core::Result<std::function<void()>>(
    session::Options& options, const std::string& share_id)>;

// The bounds of a path; the defaults are the product's.
struct PathTimings {
  std::chrono::milliseconds dial{16000};
  std::chrono::milliseconds expiry_margin{300};  // the dial deadline stays this far before expiry
  std::chrono::milliseconds setup{55000};
  std::chrono::milliseconds release{6000};
  std::chrono::milliseconds supervise{1000};
  std::chrono::milliseconds wait_tick{40};
};

struct PathOptions {
  // The managed transport's Dial when empty.
  PathDialFunc dial;
  // The product's bindings when empty.
  BindChannelFunc bind;
  // The local address check before a connecting-side Ethernet path dials; empty:
  // CheckWorkspaceAddresses.
  std::function<core::Status(const IPv4& assigned, std::span<const IPv4> peers)> check_addresses;
  // The IPv4 lookup of a transport endpoint's host; empty: LookupIPv4 with its 1 s limit.
  LookupIPv4Func lookup_ipv4;
  // The platform adapter that connecting-side Ethernet paths open their TAP through; empty: the
  // system's.
  std::shared_ptr<netadapter::Adapter> adapter;
  LocalShareHooks share;
  ConfigureJ2534ClientFunc configure_j2534_client;
  // Stages the 32-bit PassThru host; empty: 32-bit drivers fail.
  std::function<core::Result<std::filesystem::path>()> host_x86;
  // Whether this PC's share runs (a sharing-side path needs it); empty: the service's own view.
  std::function<bool()> local_share;
  PathTimings timings;
};

}  // namespace movra::workspace
