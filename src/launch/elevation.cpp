#include "launch/elevation.h"

#include <array>

namespace movra::launch {

namespace {

// Exact names; a prefix rule would let in variables nobody checked. The user's base folders are
// kept: settings, the device identity and its key live there, and a program restarted without
// them would be another device.
constexpr std::array<std::string_view, 24> kAllowedNames = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "XDG_CACHE_HOME",
    "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP",
    "XDG_ACTIVATION_TOKEN",
    "DESKTOP_STARTUP_ID",
    "HOME",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_MESSAGES",
    "MOVRA_CONFIG_FILE",
    "MOVRA_IDENTITY_PATH",
    "MOVRA_CA_FILE",
    "MOVRA_CONTROL_TLS",
    "MOVRA_SESSION_URL",
    "TZ",
};

}  // namespace

core::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return core::Fail(std::string(kErrNoExecutable));
  return path;
}

bool EnvironmentNameAllowed(std::string_view name) {
  for (auto allowed : kAllowedNames)
    if (name == allowed) return true;
  return false;
}

std::vector<std::string> AllowedEnvironment(std::span<const std::string> env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && EnvironmentNameAllowed(std::string_view(entry).substr(0, eq)))
      out.push_back(entry);
  }
  return out;
}

platform::SpawnOptions PkexecOptions(const std::filesystem::path& pkexec,
                                     const std::filesystem::path& program,
                                     std::span<const std::string> args) {
  platform::SpawnOptions options;
  options.executable = pkexec;
  options.args.push_back(program.string());
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.inherit_env = false;
  options.no_new_privs = false;  // pkexec is set-user-ID
  options.stdin_mode = platform::Stdio::kNull;
  return options;
}

}  // namespace movra::launch
