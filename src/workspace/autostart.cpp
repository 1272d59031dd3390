/*
 * Turns starting at login on or off by writing or removing one .desktop file in an autostart
 * folder. DefaultAutoStartDir works out that folder, and SetWorkspaceAutoStart takes it as an
 * argument and does the file work. When turning on, the executable's path goes through
 * DesktopExecValue, and AutoStartEntry puts the result into the file's text as it is, so it must
 * be escaped by then. Nothing is kept between calls.
 */
#include "workspace/autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/files.h"

namespace movra::workspace {
namespace {

// A path with any of these has to be quoted. The percent sign isn't here, as it is doubled
// instead.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

std::string EntryPath(const std::string& dir) {
  return (std::filesystem::path(dir) / (std::string(kAutoStartName) + ".desktop")).string();
}

}  // namespace

core::Result<std::string> DesktopExecValue(std::string_view executable) {
  if (executable.empty() || executable.front() != '/') {
    return core::Fail(std::string(kInvalidExecutablePath));
  }
  for (unsigned char c : executable) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
      return core::Fail(std::string(kInvalidExecutablePath));
  }
  // Two layers of escaping, in this order. The path /opt/a$b first becomes "/opt/a\$b" with its
  // quotes, and the loop below then doubles the backslash, giving "/opt/a\\$b".
  std::string arg;
  if (executable.find_first_of(kReserved) == std::string_view::npos) {
    arg = executable;
  } else {
    arg.push_back('"');
    for (char c : executable) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
      arg.push_back(c);
    }
    arg.push_back('"');
  }
  std::string value;
  // The string value's own escapes: the entry is one line, and a control character may appear
  // only escaped.
  for (char c : arg) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

std::string AutoStartEntry(std::string_view exec_value) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Movra\n"
      "Exec=";
  text += exec_value;
  text +=
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

core::Result<std::string> DefaultAutoStartDir(
    const std::function<std::string(const char*)>& getenv) {
  const std::string xdg = getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, and the home folder is used instead.
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/autostart";
  std::string home = getenv("HOME");
  if (home.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      // Copied here because pw_dir points into buf, which ends with this block.
      home = found->pw_dir;
    }
  }
  if (home.empty()) return core::Fail("no home folder for the autostart entry");
  return home + "/.config/autostart";
}

core::Status SetWorkspaceAutoStart(const std::string& dir, std::string_view executable,
                                   bool enabled) {
  const std::string path = EntryPath(dir);
  if (!enabled) {
    // An entry that is already gone counts as success, so turning off twice works.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return core::Fail(core::Error::Make(core::PathError{"remove", path, err},
                                          "remove " + path + ": " + core::ErrnoText(err)));
    }
    return core::Ok();
  }
  // Checked before the folder is made, so a bad path changes nothing on disk.
  auto exec = DesktopExecValue(executable);
  if (!exec) return core::Fail(exec.error());
  if (auto st = core::MakePrivateDir(dir); !st) return st;
  return core::WriteFileAtomic(path, AutoStartEntry(*exec), 0644);
}

}  // namespace movra::workspace
