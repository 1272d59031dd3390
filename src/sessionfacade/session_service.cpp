/*
 * Builds two J2534 managers from one set of options and runs the installation changes that must
 * not overlap a connecting run. A change is first tried directly; only the admin-required error
 * sends it down the elevated road, after which the result is read or staged again in this process.
 * Installation changes hold mu_ from the idle check to the final status, and Shutdown sets
 * closing_ under the same mutex, so no change can start once it is set. The options and the
 * directory client are fixed at construction and are read without the lock.
 */
#include "sessionfacade/session_service.h"

#include <cstdlib>
#include <utility>

#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/registry_read.h"

namespace movra::sessionfacade {

core::Result<std::filesystem::path> PrepareJ2534HostX86(const winbackend::InstallEnv& env,
                                                        std::span<const uint8_t> image,
                                                        const ElevatedChangeFunc& elevated) {
  auto staged = winbackend::PrepareX86Host(env, image);
  // Any other failure, such as a missing image, is returned without asking for elevation.
  if (staged || !elevated || !staged.error().Is(winbackend::ErrAdminRequired())) return staged;
  if (auto st = elevated(ElevatedChange::kStageX86Host); !st) return core::Fail(st.error());
  // The elevated step reports only success or failure, so a second call is needed to obtain the
  // path; it reuses the host just staged.
  return winbackend::PrepareX86Host(env, image);
}

SessionService::SessionService(Options options) : options_(std::move(options)) {
  // The directory address: any unusable text only leaves the facade without a directory.
  std::string raw;
  // The variable's name is a view of a string literal, so data() ends in a zero byte as getenv
  // needs.
  if (options_.getenv) {
    raw = options_.getenv(kSessionURLVariable.data());
  } else if (const char* v = std::getenv(kSessionURLVariable.data())) {
    raw = v;
  }
  const std::string url(winbackend::TrimSpace(raw));
  if (!url.empty()) {
    // Set before the address is tried: an unusable one leaves the directory enabled, with an error
    // and no client.
    directory_enabled_ = true;
    auto client = sessiondir::NewClient(url);
    if (client) {
      directory_ = std::move(*client);
    } else {
      directory_error_ = core::Fail(std::string(kErrSessionURLInvalid));
    }
  }

  session::Options server;
  server.HostExecutable = options_.executable;
  // Captures copies rather than this, so the callback does not depend on the facade's lifetime.
  // The image is copied as a view, so its bytes must outlive the manager.
  server.HostExecutableX86 = [env = options_.install, image = options_.x86_host,
                              elevated = options_.elevated_change] {
    // The qualifier is needed because the member of the same name hides the free function here.
    return sessionfacade::PrepareJ2534HostX86(env, image, elevated);
  };
  server.Directory = directory_;
  // Copied once the shared settings are in place; what is set on client from here on does not
  // reach the sharing manager.
  session::Options client = server;
  if (options_.sync_client_registry) {
    client.ApplyRegistryProfile = [sync = options_.sync_client_registry](
                                      const core::Context& ctx,
                                      const j2534::RegistryProfilePtr& profile) {
      return sync(ctx, profile.get());
    };
  }
  // Runs after the defaults so that its changes win, and before both option sets are moved into
  // the managers.
  if (options_.j2534) options_.j2534(server, client);
  server_j2534_ = session::Manager::New(std::move(server), options_.j2534_timings);
  client_j2534_ = session::Manager::New(std::move(client), options_.j2534_timings);
}

SessionService::~SessionService() = default;

std::unique_ptr<SessionService> NewSessionService(Options options) {
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<SessionService>(new SessionService(std::move(options)));
}

core::Result<Installations> SessionService::GetJ2534Installation() const {
  return winbackend::InstallStatus(options_.install, options_.library);
}

core::Status SessionService::RequireVirtualJ2534Idle() const {
  // Tested first, so a facade that is closing while a run still exists reports the closing text.
  if (closing_) return core::Fail(std::string(kErrClosing));
  if (client_j2534_->Active()) return core::Fail(std::string(kErrJ2534ClientActive));
  return core::Ok();
}

// The direct attempt has already run when this is called, since it is the argument. Success and
// other errors pass through unchanged.
core::Status SessionService::Elevated(core::Status done, ElevatedChange change) const {
  if (done || !options_.elevated_change || !done.error().Is(winbackend::ErrAdminRequired()))
    return done;
  return options_.elevated_change(change);
}

core::Result<Installations> SessionService::PrepareJ2534Installation() {
  std::lock_guard lock(mu_);
  // Calling GetJ2534Installation with mu_ held works because it takes no lock; std::mutex must not
  // be locked twice by one thread.
  if (closing_ || client_j2534_->Active()) return GetJ2534Installation();
  return winbackend::PrepareVirtual(options_.install, options_.library);
}

core::Result<Installations> SessionService::InstallJ2534() {
  std::lock_guard lock(mu_);
  if (auto idle = RequireVirtualJ2534Idle(); !idle) return core::Fail(idle.error());
  if (auto installed = Elevated(winbackend::InstallVirtual(options_.install, options_.library),
                                ElevatedChange::kInstall);
      !installed)
    return core::Fail(installed.error());
  // Read afresh because an elevated change returns no installation list.
  return winbackend::InstallStatus(options_.install, options_.library);
}

core::Result<Installations> SessionService::UninstallJ2534() {
  std::lock_guard lock(mu_);
  if (auto idle = RequireVirtualJ2534Idle(); !idle) return core::Fail(idle.error());
  if (auto removed =
          Elevated(winbackend::UninstallVirtual(options_.install), ElevatedChange::kUninstall);
      !removed)
    return core::Fail(removed.error());
  return GetJ2534Installation();
}

core::Result<std::filesystem::path> SessionService::PrepareJ2534HostX86() const {
  return sessionfacade::PrepareJ2534HostX86(options_.install, options_.x86_host,
                                            options_.elevated_change);
}

void SessionService::SetCopy(std::function<bool(std::string_view)> copy) {
  std::lock_guard lock(mu_);
  copy_ = std::move(copy);
}

bool SessionService::Copy(std::string_view text) const {
  std::function<bool(std::string_view)> copy;
  {
    std::lock_guard lock(mu_);
    // The local copy keeps the writer alive even if SetCopy replaces it during the call.
    copy = copy_;
  }
  // The shell's clipboard lives on the main thread: never wait for it holding mu_.
  return copy && copy(text);
}

core::Status SessionService::Shutdown(const core::Context& ctx) {
  {
    // Waits for an installation change in progress, then releases mu_ before the managers shut
    // down.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  auto server = server_j2534_->Shutdown(ctx);
  // Runs even if the first shutdown failed, so both managers are told to stop; when both fail, the
  // sharing manager's error is returned.
  auto client = client_j2534_->Shutdown(ctx);
  if (!server) return server;
  return client;
}

}  // namespace movra::sessionfacade
