// The device lists the page offers for a share, the watcher that tells the page when they
// change, and the program's own PassThru driver installation as the older session facade offers
// it.
//
// Pure helpers and plain records; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/install.h"
#include "workspace/page_records.h"

namespace movra::workspace {

inline constexpr std::string_view kJ2534MappingsActive = "本机已有正在共享的 J2534 设备";
// An installation call made while no session facade was handed to the service.
inline constexpr std::string_view kJ2534InstallerMissing = "J2534InstallerUnavailable";

using Installations = std::vector<winbackend::Installation>;
using InstallationFunc = std::function<core::Result<Installations>()>;

// The installation operations of the older session facade; the service passes its page calls
// through to them.
struct J2534Installer {
  InstallationFunc get;      // the state
  InstallationFunc prepare;  // prepares the driver when the facade is idle, then the state
  InstallationFunc install;
  InstallationFunc uninstall;
};

// What the service lists devices from. Empty members: no adapters (no platform adapter was
// handed in); the drivers of this machine (winbackend::ListDrivers).
struct DeviceSources {
  std::shared_ptr<endpoint::Adapter> adapter;
  std::function<core::Result<std::vector<winbackend::Driver>>()> list_drivers;
};

// The device watcher's period and the budget of each pass.
struct DeviceWatchTimings {
  std::chrono::milliseconds interval{15000};
  std::chrono::milliseconds budget{4000};
};

// The entries that can be shared (canBridge), in their order.
std::vector<endpoint::Interface> ShareableAdapters(std::vector<endpoint::Interface> all);
// The drivers of API "04.04" exactly, in their order.
std::vector<winbackend::Driver> J2534Devices0404(std::vector<winbackend::Driver> all);

// The adapter list (shareable only) and the adapter's error.
std::pair<std::vector<endpoint::Interface>, core::Status> ListShareableAdapters(
    const core::Context& ctx, const DeviceSources& sources);
// The 04.04 drivers and the discovery's error.
std::pair<std::vector<winbackend::Driver>, core::Status> ListJ2534Drivers0404(
    const DeviceSources& sources);
// Both lists, adapters first; each is returned also when the other failed. The error, when any,
// joins the adapters' and the drivers' errors, one a line, in that order.
std::pair<DeviceLists, core::Status> RefreshDeviceLists(const core::Context& ctx,
                                                        const DeviceSources& sources);

}  // namespace movra::workspace
