// The device lists of the share dialog, the watcher that raises device:changed when they change,
// and the guarded pass-throughs to the older facade's PassThru driver installation.
#include "workspace/devices.h"

#include <algorithm>

#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace {

using namespace std::chrono_literals;

// Lists adapters and drivers, keeps those fit for sharing, and watches both lists for changes. The
// free functions take their sources as arguments; the service's methods pass in options_.devices,
// and the watcher goes through the same path as a refresh asked for by the page. Lists come back
// paired with a status, since one may fail while the other is good. The installation calls at the
// end share one guard, which looks at j2534Mappings_ under j2534Client_ before it lets an
// operation run.
std::vector<endpoint::Interface> ShareableAdapters(std::vector<endpoint::Interface> all) {
  std::erase_if(all, [](const endpoint::Interface& i) { return !i.CanBridge; });
  return all;
}

std::vector<winbackend::Driver> J2534Devices0404(std::vector<winbackend::Driver> all) {
  std::erase_if(all, [](const winbackend::Driver& d) { return d.API != winbackend::kAPI0404; });
  return all;
}

std::pair<std::vector<endpoint::Interface>, core::Status> ListShareableAdapters(
    const core::Context& ctx, const DeviceSources& sources) {
  // No adapter source is an empty list and no error, so the watcher can still report driver
  // changes.
  if (!sources.adapter) return {{}, core::Ok()};
  auto listed = sources.adapter->Interfaces(ctx);
  // A failed listing also gives an empty list; only the status tells it from a machine with no
  // adapters.
  if (!listed) return {{}, core::Fail(listed.error())};
  return {ShareableAdapters(std::move(*listed)), core::Ok()};
}

std::pair<std::vector<winbackend::Driver>, core::Status> ListJ2534Drivers0404(
    const DeviceSources& sources) {
  auto listed = sources.list_drivers ? sources.list_drivers() : winbackend::ListDrivers();
  if (!listed) return {{}, core::Fail(listed.error())};
  return {J2534Devices0404(std::move(*listed)), core::Ok()};
}

std::pair<DeviceLists, core::Status> RefreshDeviceLists(const core::Context& ctx,
                                                        const DeviceSources& sources) {
  auto [adapters, adapters_st] = ListShareableAdapters(ctx, sources);
  // Runs even when the adapters failed, so the caller still gets the drivers.
  auto [drivers, drivers_st] = ListJ2534Drivers0404(sources);
  DeviceLists lists{std::move(adapters), std::move(drivers)};
  std::vector<core::Error> errors;
  if (!adapters_st) errors.push_back(adapters_st.error());
  if (!drivers_st) errors.push_back(drivers_st.error());
  if (errors.empty()) return {std::move(lists), core::Ok()};
  // A lone error is passed on as it is; only two are joined.
  if (errors.size() == 1) return {std::move(lists), core::Fail(errors.front())};
  return {std::move(lists), core::Fail(core::Error::Join(errors))};
}

std::pair<std::vector<endpoint::Interface>, core::Status> WorkspaceService::ListNetworkAdapters(
    const core::Context& ctx) {
  return ListShareableAdapters(ctx, options_.devices);
}

std::pair<std::vector<winbackend::Driver>, core::Status> WorkspaceService::ListJ2534Devices() {
  return ListJ2534Drivers0404(options_.devices);
}

std::pair<DeviceLists, core::Status> WorkspaceService::RefreshDevices(const core::Context& ctx) {
  return RefreshDeviceLists(ctx, options_.devices);
}

void WorkspaceService::WatchDeviceInventory() {
  const DeviceWatchTimings& t = options_.device_watch;
  // At least 1 ms: with an interval of zero the loop that advances next would never get past now.
  const auto interval = std::max<std::chrono::steady_clock::duration>(t.interval, 1ms);
  // The first good pass is compared with empty lists, so it raises an event if there is any device
  // and none otherwise.
  DeviceLists reported;  // both lists empty
  // Passes start on a fixed ticker; a pass that overruns a tick skips it, as a ticker drops ticks
  // nobody took.
  auto next = std::chrono::steady_clock::now();
  while (!ctx_.Err()) {
    // Derived from ctx_, so a shutdown cancels the pass too. The budget reaches only the adapter
    // listing; the driver listing takes no context.
    auto [pass_ctx, cancel] = core::WithTimeout(ctx_, t.budget);
    auto [lists, st] = RefreshDevices(pass_ctx);
    cancel();
    if (ctx_.Err()) return;
    // A failed pass is ignored entirely: a list that could not be read is no change.
    if (st && lists != reported) {
      // Changed only by a good pass, so a failure between two equal results raises no event.
      reported = std::move(lists);
      Notify(kEventDeviceChanged);
    }
    const auto now = std::chrono::steady_clock::now();
    do {
      // With a 20 ms interval and a pass that ends 50 ms after its tick, next moves over 20 and 40
      // to 60: missed ticks are not made up for.
      next += interval;
    } while (next <= now);
    ctx_.WaitUntil(next);
  }
}

core::Result<Installations> WorkspaceService::GuardedInstallation(const InstallationFunc& op,
                                                                  bool refuse) {
  // Held while the operation runs, so two guarded operations never overlap.
  std::lock_guard lock(j2534Client_);
  if (j2534Mappings_ != 0) {
    // Comes before the check for a missing op: with mappings active, an install reports them even
    // when no installer was handed in.
    if (refuse) return core::Fail(std::string(kJ2534MappingsActive));
    // Prepare only reports the state while sessions of this PC hold mappings.
    const auto& get = options_.j2534_installer.get;
    if (!get) return core::Fail(std::string(kJ2534InstallerMissing));
    return get();
  }
  if (!op) return core::Fail(std::string(kJ2534InstallerMissing));
  return op();
}

// Takes no lock and ignores the mappings, so the state can be read while an install is running.
core::Result<Installations> WorkspaceService::GetJ2534Installation() {
  const auto& get = options_.j2534_installer.get;
  if (!get) return core::Fail(std::string(kJ2534InstallerMissing));
  return get();
}

core::Result<Installations> WorkspaceService::PrepareJ2534Installation() {
  // With false, active mappings turn the call into a plain state query; install and uninstall pass
  // true and fail instead.
  return GuardedInstallation(options_.j2534_installer.prepare, false);
}

core::Result<Installations> WorkspaceService::InstallJ2534() {
  return GuardedInstallation(options_.j2534_installer.install, true);
}

core::Result<Installations> WorkspaceService::UninstallJ2534() {
  return GuardedInstallation(options_.j2534_installer.uninstall, true);
}

}  // namespace movra::workspace
