// What the tray icon follows: the PC's sharing activity, and the rules that count it. Pure
// functions and plain values; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "controlpb/control.pb.h"
#include "resources/tray_icon.h"

namespace movra::workspace {

struct TrayActivity {
  int sharedOnline = 0;  // shared resources online
  int served = 0;        // sessions this PC's share serves
  int outgoing = 0;      // sessions this PC connects out on
  std::string language;  // the language setting, which the tray texts follow

  bool operator==(const TrayActivity&) const = default;
};

// The icon state the activity shows, the one rule for the tray and the page's icon: remotely
// connected when a session is served, else sharing when a shared resource is online; outgoing
// when a session goes out.
resources::TrayIconState TrayIconStateOf(const TrayActivity& a);

// What the tray needs of one session's data path.
struct TrayPathView {
  uint64_t relayEpoch = 0;
  bool ready = false;
  bool draining = false;
  bool provider = false;  // the sharing side's path
};

// The shared resources online: none unless a local share exists and the server reports it
// online; then one for an Ethernet endpoint whose status is "connected" or "waiting_adapter"
// (endpoint_status: none without an endpoint) and one when the share names a J2534 device.
int SharedResourcesOnline(bool has_share, bool share_online,
                          std::optional<std::string_view> endpoint_status, bool j2534);

struct TraySessions {
  int served = 0;
  int outgoing = 0;
};

// Sessions whose status is exactly "Connected" and whose path (path(id); none without one) has
// the session's relay epoch, is ready and not draining: a sharing side's path counts as served
// when the session's server is device `me`, any other as outgoing when its client is `me`.
TraySessions CountTraySessions(
    const std::map<std::string, ::movra::control::v1::Session>& sessions,
    const std::function<std::optional<TrayPathView>(const std::string& id)>& path,
    std::string_view me);

}  // namespace movra::workspace
