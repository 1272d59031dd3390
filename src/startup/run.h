// The whole life of the movra process: the helper modes first, then the desktop start-up.
//
// Desktop start-up: the page's start address (after waiting for a previous process named by
// "--relaunch-from="), the hand-over to a running instance, elevation, the single instance, the
// paths, the platform adapter, the older session facade, the workspace service, the JSON logger
// with its level, and then the desktop function. The program's desktop function is the desktop
// application (package desktop); the default one here runs the workspace service without a window
// until SIGINT, SIGTERM or SIGHUP and then shuts it down.
//
// Run is called once, from main, on the main thread, before any other thread exists.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "netadapter/netadapter.h"
#include "protocol/registry_profile.h"
#include "sessionfacade/session_service.h"
#include "startup/elevation.h"
#include "startup/instance.h"
#include "startup/registry_sync.h"
#include "workspace/workspace.h"

namespace movra::startup {

inline constexpr std::string_view kFatalHandOverFormat = "无法唤回已运行的 Movra：%v";
inline constexpr std::string_view kFatalInstanceFormat = "无法锁定 Movra 客户端实例：%v";
inline constexpr std::string_view kNoExecutableFormat = "无法定位 Movra 可执行文件：%v";
inline constexpr std::string_view kFatalWorkspaceFormat = "无法初始化 Movra 设备身份或设置：%v";

// What the desktop function is handed; everything stays owned by Run.
struct Desktop {
  std::string start_url;
  workspace::WorkspaceService* service = nullptr;
  std::shared_ptr<netadapter::Adapter> adapter;
  DesktopInstance* instance = nullptr;        // its listener is the desktop's to start
  std::shared_ptr<core::LevelVar> log_level;  // changed when settings are saved
  std::string executable;
  // The registry-apply function for the J2534 client sessions: in-process on this machine's
  // PassThru entry, else through the elevated registry-sync child.
  std::function<core::Status(const core::Context&, const j2534::RegistryProfile*)>
      sync_client_registry;
  // The older session facade: the PassThru installation, the 32-bit host staging and the
  // clipboard writer the desktop installs.
  sessionfacade::SessionService* facade = nullptr;
  // The message of a failed update that started this program again ("" for none), shown once
  // the window is up.
  std::string update_failure;
};

// Runs the desktop until it quits; returns the exit status. Blocks the main thread.
using DesktopFunc = std::function<int(Desktop&)>;

// The workspace's state file: MOVRA_CONFIG_FILE when set and not empty (as it is), else
// "workspace.yaml" beside the settings file, or in the working directory without one.
std::string WorkspaceStatePath(const std::string& settings_path, const std::string& config_env);
// "<configuration folder>/Movra/settings.yaml" ($XDG_CONFIG_HOME, else $HOME/.config); "" when
// neither is set.
std::string SettingsPath(const std::function<std::string(const char*)>& getenv = {});
// The log level of the settings' text: a level name in any case, else info.
core::Level SettingsLogLevel(std::string_view text);

struct RunOptions {
  DesktopFunc desktop;  // empty: RunUntilSignal
  InstanceOptions instance;
  ElevationEnv elevation;
  // Reads one environment variable ("" when unset); empty: the process environment. Also the
  // workspace service's.
  std::function<std::string(const char*)> getenv;
  // Test seams: last changes to the workspace service's and the session facade's options, and
  // the registry-sync helper's apply (empty: the program's PassThru entry on this machine).
  std::function<void(workspace::Options&)> workspace;
  std::function<void(sessionfacade::Options&)> facade;
  std::function<core::Status(const j2534::RegistryProfile*)> apply_registry_profile;
  // Shows a failure to the user in a message box and returns once it was closed; false when no
  // display exists. Empty: standard error only. The program's is the desktop's message box.
  std::function<bool(std::string_view text)> message_box;
};

// The default desktop: the workspace's Run on a thread of its own, activations logged, until
// SIGINT, SIGTERM or SIGHUP (taken by TakeQuitSignals, which Run calls); then Shutdown.
int RunUntilSignal(Desktop& desktop);

// Takes SIGINT, SIGTERM and SIGHUP with a handler that notes the first and wakes QuitSignalFd.
// No signal is blocked: a mask would be inherited by every process the program or its libraries
// start (a session bus, the accessibility bus), which would then ignore those signals and outlive
// the program. Call once, before other threads exist; a later handler (the desktop's main loop's)
// may take over, and reads QuitSignalReceived for a signal that came before it.
void TakeQuitSignals();
// The first of the three that came since TakeQuitSignals, 0 for none. Any thread.
int QuitSignalReceived();
// Readable once one of them came (never drained); -1 before TakeQuitSignals.
int QuitSignalFd();

// The registry-apply function for the J2534 client sessions of this machine: winbackend's apply
// on the program's own PassThru entry, through the program's elevated registry-sync mode
// (`executable` run by pkexec) when the direct write needs more rights than the process holds.
using RegistrySyncFunc =
    std::function<core::Status(const core::Context&, const j2534::RegistryProfile*)>;
RegistrySyncFunc MachineRegistrySync(const std::string& executable);
// The elevated changes of this machine's J2534 state (staging the 32-bit host, installing and
// removing the PassThru library): the program's own helper modes (`executable` run by pkexec),
// for a process that may not change machine state itself.
sessionfacade::ElevatedChangeFunc MachineElevatedChanges(const std::string& executable);
// The registration of this machine's per-share J2534 mappings: in this process, or through the
// program's elevated mapping modes (`executable` run by pkexec) for a process that may not change
// machine state.
MappingRegistration MachineMappingRegistration(const std::string& executable);

// What the workspace service reaches of this machine's J2534 installation through the older
// session facade: the page's installation calls, the 32-bit host staging, the preparation before
// the first J2534 client mapping, the registry sync (also to put the generic entry back), the
// registration of further shares' mappings (from `executable`'s elevated modes where needed)
// and the program's own PassThru image. The facade must outlive the service.
void ConnectJ2534Facade(workspace::Options& ws, sessionfacade::SessionService* facade,
                        RegistrySyncFunc sync_client_registry, const std::string& executable);

// The helper modes (args without the program's name): the exit status when args name one (the
// update helper, the J2534 host, the registry sync, the elevated relaunch), nullopt for the
// desktop. A failure goes to standard error and, through options.message_box, to a message box
// where a display exists; not for a J2534 host whose standard input is a pipe (the desktop's
// J2534 session started it and reports its failure to the page). Any process that runs the
// workspace service as the program does dispatches these first, since the service starts its J2534
// host and its registry sync from its own executable.
std::optional<int> RunHelperMode(const std::vector<std::string>& args,
                                 const RunOptions& options = {});

// The process's exit status.
int Run(int argc, char** argv, RunOptions options = {});

}  // namespace movra::startup
