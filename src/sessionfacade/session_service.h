// The older session facade: what the workspace service still uses of the program's first service.
//
// It once drove an Ethernet and a J2534 session per role through a relay; the program now keeps
// only its live operations:
//  - the installation of the program's own PassThru library and its registry entry (status,
//    prepare, install, uninstall), always written from the image the program carries;
//  - PrepareJ2534HostX86, the staging of the 32-bit host from the program's own image (the
//    HostExecutableX86 of every J2534 session manager);
//  - Copy, the clipboard writer the desktop installs.
// It also builds the two J2534 session managers (sharing and connecting) with the program's
// options, since a connecting run holds the installed device: while that run exists the
// installation must not change. The session-directory address comes from MOVRA_SESSION_URL.
//
// Thread safety: every method may be called from any thread. One mutex (mu_) guards the facade's
// state, and the installation operations hold it for their whole run, so two of them never
// overlap in this process (across processes the registration mutex of winbackend refuses a
// second change). Copy calls the installed function outside that mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "j2534/session/manager.h"
#include "j2534/winbackend/install.h"
#include "protocol/registry_profile.h"
#include "sessiondir/client.h"
#include "sessionfacade/images.h"

namespace movra::sessionfacade {

inline constexpr std::string_view kSessionURLVariable = "MOVRA_SESSION_URL";

inline constexpr std::string_view kErrClosing = "Movra 正在关闭。";
inline constexpr std::string_view kErrJ2534ClientActive =
    "请先断开 J2534 Client 连接，再更改虚拟设备安装。";
inline constexpr std::string_view kErrSessionURLInvalid =
    "MOVRA_SESSION_URL 无效，请配置 HTTPS 会话服务地址。";

using Installations = std::vector<winbackend::Installation>;

// The registry-apply function of a connecting J2534 run (the program's own PassThru entry).
using RegistrySyncFunc =
    std::function<core::Status(const core::Context&, const j2534::RegistryProfile*)>;

// The changes of machine state that a process without the right makes through the program's
// elevated helper modes: each writes the program's own images (never ones handed over).
enum class ElevatedChange { kStageX86Host, kInstall, kUninstall };
using ElevatedChangeFunc = std::function<core::Status(ElevatedChange)>;

struct Options {
  // The program itself: the 64-bit host that sharing runs start with "--j2534-host".
  std::filesystem::path executable;
  // Reads one environment variable ("" when unset); empty: the process environment.
  std::function<std::string(const char*)> getenv;
  // The machine the installation and the staging change; the default is this machine.
  winbackend::InstallEnv install;
  // The connecting manager's ApplyRegistryProfile; empty: none is applied.
  RegistrySyncFunc sync_client_registry;
  // Makes a change through the elevated road when this process may not change machine state;
  // empty: that process gets the admin-required error.
  ElevatedChangeFunc elevated_change;
  // The images written to the machine; the defaults are the program's own. Tests may hand
  // others; nothing else should.
  std::span<const uint8_t> library = PassThruLibraryImage();
  std::span<const uint8_t> x86_host = X86HostImage();
  // Last changes to the two managers' options and their timings (test seams).
  std::function<void(session::Options& server, session::Options& client)> j2534;
  session::Timings j2534_timings;
};

// Stages the 32-bit host (winbackend::PrepareX86Host) from `image` on `env`'s machine and returns
// the staged program's path, or that function's error unchanged. With `elevated`, a process that
// may not change machine state has it staged through that step and then uses what it staged.
core::Result<std::filesystem::path> PrepareJ2534HostX86(
    const winbackend::InstallEnv& env, std::span<const uint8_t> image = X86HostImage(),
    const ElevatedChangeFunc& elevated = {});

class SessionService {
 public:
  ~SessionService();
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // ---- Installation of the program's PassThru library ----------------------------------------
  // The one-entry list (architecture "x64"). Takes no lock.
  core::Result<Installations> GetJ2534Installation() const;
  // Repairs the installation (winbackend::PrepareVirtual); while closing or while the connecting
  // J2534 run exists it only reports the status.
  core::Result<Installations> PrepareJ2534Installation();
  // Installs or repairs, then reports the status. Refused while closing or while the connecting
  // J2534 run exists. Without the right to change machine state, through the elevated road.
  core::Result<Installations> InstallJ2534();
  // Removes the library and its entry, then reports the status; refused, and elevated, as
  // InstallJ2534.
  core::Result<Installations> UninstallJ2534();

  // The staging of the 32-bit host on this facade's machine (PrepareJ2534HostX86).
  core::Result<std::filesystem::path> PrepareJ2534HostX86() const;

  // ---- Clipboard ------------------------------------------------------------------------------
  // Installs the shell's clipboard writer (empty: none).
  void SetCopy(std::function<bool(std::string_view)> copy);
  // Writes text to the clipboard; false without a writer or when the writer fails.
  bool Copy(std::string_view text) const;

  // ---- Session directory ----------------------------------------------------------------------
  // True when MOVRA_SESSION_URL was set (not blank after trimming).
  bool SessionDirectoryEnabled() const { return directory_enabled_; }
  // kErrSessionURLInvalid when that address could not be used, else Ok.
  core::Status DirectoryError() const { return directory_error_; }
  // The session-directory client of that address (null without one).
  const std::shared_ptr<const sessiondir::Client>& Directory() const { return directory_; }

  // ---- Life -----------------------------------------------------------------------------------
  // The two J2534 managers, built with the program's options. The program starts no run on them;
  // the connecting one's run is what the installation operations wait for.
  session::Manager& ServerJ2534() { return *server_j2534_; }
  session::Manager& ClientJ2534() { return *client_j2534_; }
  // Marks the facade closing (installation changes are refused from then on) and shuts both
  // managers down, waiting at most until ctx ends (then ctx's error).
  core::Status Shutdown(const core::Context& ctx);

 private:
  friend std::unique_ptr<SessionService> NewSessionService(Options options);
  explicit SessionService(Options options);

  // With mu_ held: kErrClosing while closing, kErrJ2534ClientActive while the connecting run
  // exists, else Ok.
  core::Status RequireVirtualJ2534Idle() const;
  // `done` unless it is the admin-required error and an elevated road is set: then that road's
  // outcome for `change`.
  core::Status Elevated(core::Status done, ElevatedChange change) const;

  const Options options_;
  bool directory_enabled_ = false;
  core::Status directory_error_;
  std::shared_ptr<const sessiondir::Client> directory_;
  std::shared_ptr<session::Manager> server_j2534_;
  std::shared_ptr<session::Manager> client_j2534_;

  mutable std::mutex mu_;
  bool closing_ = false;                        // mu_
  std::function<bool(std::string_view)> copy_;  // mu_
};

// Builds the facade; nothing is started and no connection is opened. A MOVRA_SESSION_URL that
// cannot be used never fails the construction: it only sets DirectoryError (and the facade then
// has no directory client). Plain HTTP is accepted only for a loopback host.
std::unique_ptr<SessionService> NewSessionService(Options options);

}  // namespace movra::sessionfacade
