/*
 * Works out where this copy of the library lives, which socket name belongs to it and which
 * folders it uses. OwnLibraryPath asks the loader and keeps the answer under a mutex; PipeNameFor
 * is pure text work on such a path; RunRoot and UserTraceFolder read the environment again on each
 * call. A lookup that fails gives an empty optional or a default, not an exception of its own.
 */
#include "passthru/location.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace movra::passthru {

namespace {

// Empty text passes too, so the length has to be checked by the caller, as PipeNameFor does.
bool LowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::mutex own_path_mu;
bool own_path_known = false;
std::optional<std::string> own_path;

}  // namespace

std::optional<std::string> OwnLibraryPath() {
  std::lock_guard lock(own_path_mu);
  if (own_path_known) return own_path;
  // Set before the lookup, so a failure is remembered as well: later calls return the empty answer
  // without asking the loader again.
  own_path_known = true;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnLibraryPath), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return own_path;
  std::string path = info.dli_fname;
  if (path.front() != '/') {
    // Loaded by a relative path: anchor it now, before the program changes its folder.
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return own_path;
    std::string base = cwd.data();
    // Working folder "/" already ends in a slash, so "/" and "a.so" give "/a.so", not "//a.so".
    if (base.empty() || base.back() != '/') base += '/';
    path = base + path;
  }
  own_path = path;
  return own_path;
}

std::string PipeNameFor(std::string_view library_path) {
  std::string_view name = library_path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  constexpr std::string_view kPrefix = "Movra-", kSuffix = ".so";
  constexpr size_t kIdLength = 16;
  // The exact length, 6 + 16 + 3 = 25, leaves no room for extra characters between prefix, digits
  // and suffix.
  if (name.size() == kPrefix.size() + kIdLength + kSuffix.size() && name.starts_with(kPrefix) &&
      name.ends_with(kSuffix)) {
    std::string_view id = name.substr(kPrefix.size(), kIdLength);
    if (LowerHex(id)) return std::string(kDefaultPipeName) + "." + std::string(id);
  }
  return std::string(kDefaultPipeName);
}

std::string RunRoot() {
  const char* root = secure_getenv(std::string(kRunRootVariable).c_str());
  if (root != nullptr && root[0] != '\0') return root;
  return std::string(kDefaultRunRoot);
}

std::optional<std::string> UserTraceFolder() {
  std::string home;
  if (const char* env = secure_getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
      return std::nullopt;
    // pw_dir points into buf, so the text is copied before buf goes out of scope.
    home = pw.pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" becomes empty so that the result is "/.cache/movra" with a single leading slash.
  if (home == "/") home.clear();
  return home + "/.cache/movra";
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace movra::passthru
