#include "startup/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/context.h"
#include "j2534/hostruntime/hostruntime.h"
#include "j2534/winbackend/install.h"
#include "j2534/winbackend/profile_apply.h"
#include "j2534/winbackend/session_mapping.h"
#include "sessionfacade/images.h"
#include "sessionfacade/session_service.h"
#include "startup/format.h"
#include "startup/language.h"
#include "startup/registry_sync.h"
#include "startup/words.h"
#include "updater/updater.h"

namespace movra::startup {

namespace {

std::string Env(const std::function<std::string(const char*)>& getenv, const char* name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A start-up or helper failure in a message box, where the options can show one.
void ShowFailure(const RunOptions& options, std::string_view text) {
  if (options.message_box) (void)options.message_box(text);
}

int Fatal(const RunOptions& options, std::string_view format, const core::Error& err) {
  const std::string text = Wrapf(format, err).Text();
  core::LogError(text);
  ShowFailure(options, text);
  return 1;
}

// The helper modes write their error and a line break on standard error, and show it.
int HelperResult(const core::Status& st, const RunOptions& options, bool show = true) {
  if (st) return 0;
  std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  std::fflush(stderr);
  if (show) ShowFailure(options, st.error().Text());
  return 1;
}

// Whether standard input is a pipe: a J2534 host started by the desktop's session exchanges its
// calls over it.
bool StdinIsPipe() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The quit signals' record: the first signal, and a pipe whose read end becomes readable.
std::atomic<int> quit_signal{0};
int quit_pipe[2] = {-1, -1};

void OnQuitSignal(int signo) {
  const int saved = errno;
  int none = 0;
  quit_signal.compare_exchange_strong(none, signo);
  if (quit_pipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(quit_pipe[1], &byte, 1);  // full: it is readable already
  }
  errno = saved;
}

}  // namespace

void TakeQuitSignals() {
  if (quit_pipe[0] < 0 && ::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    quit_pipe[0] = quit_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = &OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int QuitSignalReceived() { return quit_signal.load(); }

int QuitSignalFd() { return quit_pipe[0]; }

RegistrySyncFunc MachineRegistrySync(const std::string& executable) {
  auto install = std::make_shared<winbackend::InstallEnv>();
  RegistrySyncEnv env;
  env.apply = [install](const j2534::RegistryProfile* p) {
    return winbackend::ApplyRegistryProfile(*install, p);
  };
  env.admin_required = &winbackend::ErrAdminRequired();
  env.launch = PkexecLauncher("/usr/bin/pkexec", executable);
  return [env](const core::Context& ctx, const j2534::RegistryProfile* p) {
    return SyncClientRegistry(ctx, p, env);
  };
}

MappingRegistration MachineMappingRegistration(const std::string& executable) {
  auto install = std::make_shared<winbackend::InstallEnv>();
  RegistrySyncEnv env;
  env.admin_required = &winbackend::ErrAdminRequired();
  env.launch = PkexecLauncher("/usr/bin/pkexec", executable);
  return RegisterMappingWithElevation(
      [install](std::string_view id, std::string_view share, std::span<const uint8_t> library,
                const j2534::RegistryProfile* profile) {
        return winbackend::RegisterSessionMapping(*install, id, share, library, profile);
      },
      std::move(env));
}

sessionfacade::ElevatedChangeFunc MachineElevatedChanges(const std::string& executable) {
  RegistrySyncEnv env;
  env.launch = PkexecLauncher("/usr/bin/pkexec", executable);
  return [env](sessionfacade::ElevatedChange change) {
    const std::string_view word =
        change == sessionfacade::ElevatedChange::kStageX86Host ? kStageX86HostWord
        : change == sessionfacade::ElevatedChange::kInstall    ? kInstallVirtualWord
                                                               : kUninstallVirtualWord;
    return ChangeMachineAsAdministrator(core::Context::Background(), word, env);
  };
}

void ConnectJ2534Facade(workspace::Options& ws, sessionfacade::SessionService* f,
                        RegistrySyncFunc sync_client_registry, const std::string& executable) {
  const auto installation = [f](auto op) -> workspace::InstallationFunc {
    return [f, op] { return (f->*op)(); };
  };
  ws.j2534_installer = {installation(&sessionfacade::SessionService::GetJ2534Installation),
                        installation(&sessionfacade::SessionService::PrepareJ2534Installation),
                        installation(&sessionfacade::SessionService::InstallJ2534),
                        installation(&sessionfacade::SessionService::UninstallJ2534)};
  ws.share.prepare_j2534_host_x86 = [f]() -> core::Result<std::string> {
    auto staged = f->PrepareJ2534HostX86();
    if (!staged) return core::Fail(staged.error());
    return staged->string();
  };
  // The first J2534 client mapping makes sure the program's PassThru library is installed and
  // current before any session uses it.
  ws.j2534_client.prepare_installation = [f]() -> core::Status {
    auto prepared = f->PrepareJ2534Installation();
    if (!prepared) return core::Fail(prepared.error());
    return core::Ok();
  };
  // A process without the right to change machine state registers a further share's device,
  // and puts the generic entry back when the first share's session ends, through the elevated
  // steps.
  ws.j2534_client.restore_registration = [sync_client_registry] {
    return sync_client_registry(core::Context::Background(), nullptr);
  };
  ws.j2534_client.register_mapping = MachineMappingRegistration(executable);
  ws.j2534_client.sync_client_registry = std::move(sync_client_registry);
  ws.j2534_client.library = []() -> core::Result<std::vector<uint8_t>> {
    const auto image = sessionfacade::PassThruLibraryImage();
    return std::vector<uint8_t>(image.begin(), image.end());
  };
}

std::optional<int> RunHelperMode(const std::vector<std::string>& args, const RunOptions& options) {
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  switch (ModeOf(args)) {
    case Mode::kUpdateHelper:
      if (auto st = updater::RunHelper(args)) return HelperResult(*st, options);
      break;
    case Mode::kJ2534Host:
      return HelperResult(hostruntime::Run(std::vector<std::string>(rest.begin(), rest.end())),
                          options, !StdinIsPipe());
    case Mode::kSyncRegistry: {
      if (options.apply_registry_profile) {
        return HelperResult(ApplyRegistryProfileArgument(rest, options.apply_registry_profile),
                            options);
      }
      winbackend::InstallEnv env;
      return HelperResult(ApplyRegistryProfileArgument(rest,
                                                       [&](const j2534::RegistryProfile* p) {
                                                         return winbackend::ApplyRegistryProfile(
                                                             env, p);
                                                       }),
                          options);
    }
    case Mode::kStageX86Host:
    case Mode::kInstallVirtual:
    case Mode::kUninstallVirtual: {
      if (!rest.empty())
        return HelperResult(core::Fail(std::string(kErrInvalidSyncArgument)), options);
      // Root writes the images this installed program carries, never ones it was handed.
      winbackend::InstallEnv env;
      if (ModeOf(args) == Mode::kInstallVirtual)
        return HelperResult(winbackend::InstallVirtual(env, sessionfacade::PassThruLibraryImage()),
                            options);
      if (ModeOf(args) == Mode::kUninstallVirtual)
        return HelperResult(winbackend::UninstallVirtual(env), options);
      auto staged = sessionfacade::PrepareJ2534HostX86(env);
      return HelperResult(staged ? core::Ok() : core::Status(core::Fail(staged.error())), options);
    }
    case Mode::kRegisterMapping:
    case Mode::kRemoveMapping: {
      // pkexec names the user who asked; a process that is not root acts for itself whatever its
      // environment says.
      auto user = ElevatedStepUser(::getuid() == 0 ? std::getenv("PKEXEC_UID") : nullptr);
      if (!user) return HelperResult(core::Fail(user.error()), options);
      // As above: root registers the library this installed program carries.
      winbackend::InstallEnv env;
      MappingSteps steps;
      steps.register_mapping = [&env](std::string_view id, std::string_view share,
                                      const j2534::RegistryProfile* profile,
                                      uid_t for_user) -> core::Status {
        auto made = winbackend::RegisterSessionMapping(
            env, id, share, sessionfacade::PassThruLibraryImage(), profile, for_user);
        if (!made) return core::Fail(made.error());
        return core::Ok();
      };
      steps.remove_mapping = [&env](std::string_view id, std::string_view share, uid_t for_user) {
        return winbackend::RemoveSessionMapping(env, id, share, for_user);
      };
      return HelperResult(ChangeMappingArgument(args[0], rest, *user, steps), options);
    }
    case Mode::kElevatedRelaunch:
      // Root's side of the relaunch: its failure reaches the user through the desktop that waits
      // for it, which shows it.
      return HelperResult(RunElevatedRelaunch(rest), options, false);
    case Mode::kDesktop:
      break;
  }
  return std::nullopt;
}

std::string WorkspaceStatePath(const std::string& settings_path, const std::string& config_env) {
  if (!config_env.empty()) return config_env;
  if (settings_path.empty()) return "workspace.yaml";
  return (std::filesystem::path(settings_path).parent_path() / "workspace.yaml").string();
}

std::string SettingsPath(const std::function<std::string(const char*)>& getenv) {
  std::filesystem::path base = Env(getenv, "XDG_CONFIG_HOME");
  if (!base.is_absolute()) {
    std::string home = Env(getenv, "HOME");
    if (home.empty()) return {};
    base = std::filesystem::path(home) / ".config";
  }
  return (base / "Movra" / "settings.yaml").string();
}

core::Level SettingsLogLevel(std::string_view text) {
  auto level = core::ParseLevel(text);
  return level ? *level : core::Level::kInfo;
}

int RunUntilSignal(Desktop& desktop) {
  if (desktop.instance != nullptr) {
    auto st = desktop.instance->Listen([](const std::string& token) {
      core::LogInfo("Movra 窗口唤回请求", {{"token", token}});
    });
    if (!st) core::LogWarn(kListenFailed, {{"error", st.error()}});
  }
  std::thread service([&] { desktop.service->Run(); });
  if (QuitSignalFd() < 0) TakeQuitSignals();
  while (QuitSignalReceived() == 0) {
    pollfd p{QuitSignalFd(), POLLIN, 0};
    // Without the pipe, the signal's flag is looked at now and then.
    if (p.fd < 0) {
      ::poll(nullptr, 0, 100);
      continue;
    }
    ::poll(&p, 1, -1);
  }
  core::LogInfo("Movra 正在退出", {{"signal", QuitSignalReceived()}});
  desktop.service->Shutdown();
  service.join();
  if (desktop.instance != nullptr) desktop.instance->Close();
  return 0;
}

int Run(int argc, char** argv, RunOptions options) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 1-3: the helper modes; nothing of the desktop start-up runs for them.
  if (auto code = RunHelperMode(args, options)) return *code;
  // Taken before any thread exists (it changes the environment).
  const std::string update_failure = updater::TakeUpdateFailure().value_or("");

  // SIGINT, SIGTERM and SIGHUP quit the desktop in order from here on, never by their default
  // action halfway through the start-up.
  TakeQuitSignals();

  // 4: the start address (may wait for a previous process).
  const auto& getenv = options.getenv;
  StartupURLEnv url_env;
  url_env.system_language = [&] { return SystemUILanguage(getenv); };
  const std::string start_url = StartupURL(args, url_env);

  // 5: hand over to a running instance.
  const std::string token = StartupToken(getenv);
  auto signalled = SignalDesktopInstance(options.instance, token);
  if (!signalled) return Fatal(options, kFatalHandOverFormat, signalled.error());
  if (*signalled) return 0;

  // 6: elevation; the relaunched copy runs this start-up from the beginning.
  auto go_on = EnsureDesktopAdministrator(args, options.elevation);
  if (!go_on.proceed) {
    if (!go_on.failure.empty()) ShowFailure(options, go_on.failure);
    return go_on.exit_code;
  }
  ::unsetenv(kRelaunchedEnv);
  ClearAmbientCapabilities();

  // 7: the single instance, closed when Run returns.
  auto acquired = DesktopInstance::Acquire(options.instance, token);
  if (!acquired) return Fatal(options, kFatalInstanceFormat, acquired.error());
  if (!*acquired) return 0;
  std::unique_ptr<DesktopInstance> instance = std::move(*acquired);

  // 8: paths. The TAP devices come from the kernel's tun driver: there are no driver files.
  const std::string settings_path = SettingsPath(getenv);
  const std::string state_path =
      WorkspaceStatePath(settings_path, Env(getenv, "MOVRA_CONFIG_FILE"));
  std::string executable;
  if (auto exe = ExecutablePath()) {
    executable = exe->string();
  } else {
    core::LogError(Wrapf(kNoExecutableFormat, exe.error()).Text());
  }

  // 9: the platform adapter.
  std::shared_ptr<netadapter::Adapter> adapter = netadapter::New();

  // 10: the older session facade: this machine's PassThru installation and 32-bit host staging,
  // written from the program's own images. A bad MOVRA_SESSION_URL does not stop the start.
  auto sync_client_registry = MachineRegistrySync(executable);
  sessionfacade::Options facade_options;
  facade_options.executable = executable;
  facade_options.getenv = getenv;
  facade_options.sync_client_registry = sync_client_registry;
  facade_options.elevated_change = MachineElevatedChanges(executable);
  if (options.facade) options.facade(facade_options);
  std::unique_ptr<sessionfacade::SessionService> facade =
      sessionfacade::NewSessionService(std::move(facade_options));

  // 11: the workspace service (no network yet).
  workspace::Options ws;
  ws.executable = executable;
  ws.configured_path = state_path;
  ws.getenv = getenv;
  // The update request's language follows the page's: the setting, else the system's.
  ws.updates.effective_language = [getenv](std::string_view setting) {
    return DesktopLanguage(setting, SystemUILanguage(getenv));
  };
  // What the service reaches of this machine: the platform adapter, the facade's installation
  // (also before the first J2534 client mapping) and 32-bit staging, the registry sync, the
  // program's own PassThru image, and the updater's release check.
  ws.devices.adapter = adapter;
  ws.paths.adapter = adapter;
  ws.share.adapter = adapter;
  ConnectJ2534Facade(ws, facade.get(), sync_client_registry, executable);
  ws.updates.verify_release = [](const std::string& current, const std::string& download,
                                 const std::string& version) {
    return updater::VerifyRelease(current, download, version);
  };
  // The download goes straight into the updater's staging file: the helper starts only from a
  // path of that exact shape, in a folder the user's program and the helper both reach.
  ws.updates.new_download = []() -> core::Result<workspace::DownloadFile> {
    auto staged = updater::NewDownload();
    if (!staged) return core::Fail(staged.error());
    return workspace::DownloadFile{staged->path.string(), staged->file.Release()};
  };
  ws.updates.remove_download = [](const std::string& path) { updater::RemoveDownload(path); };
  if (options.workspace) options.workspace(ws);
  auto service = workspace::WorkspaceService::New(std::move(ws));
  if (!service) return Fatal(options, kFatalWorkspaceFormat, service.error());

  // 12: JSON records on standard error, level from the settings, switchable at run time.
  auto level =
      std::make_shared<core::LevelVar>(SettingsLogLevel((*service)->GetSettings().logLevel));
  core::SetDefaultLogger(std::make_shared<const core::Logger>(
      core::LoggerOptions{.sink = core::StderrSink(), .level = level}));

  // 13: the desktop.
  Desktop desktop{.start_url = start_url,
                  .service = service->get(),
                  .adapter = adapter,
                  .instance = instance.get(),
                  .log_level = level,
                  .executable = executable,
                  .sync_client_registry = sync_client_registry,
                  .facade = facade.get(),
                  .update_failure = update_failure};
  int code = options.desktop ? options.desktop(desktop) : RunUntilSignal(desktop);
  auto [quit_ctx, quit_cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  (void)facade->Shutdown(quit_ctx);
  quit_cancel();
  instance->Close();
  return code;
}

}  // namespace movra::startup
