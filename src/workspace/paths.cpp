/*
 * Pure string work on the configured path, built around PathExtension. OlderJSONPath compares
 * WorkspaceYAMLPath's answer with its input to learn which kind of path was configured, so the
 * state file and the older file never share a name.
 */
#include "workspace/paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace movra::workspace {

std::string PathExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t sep = path.find_last_of("/\\");
  // The last dot sits in a folder name: in "/data.d/state" it is at 5 and the separator at 7.
  if (sep != std::string_view::npos && sep > dot) return {};
  return std::string(path.substr(dot));
}

std::string WorkspaceYAMLPath(std::string_view configured) {
  std::string ext = PathExtension(configured);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".json") return std::string(configured);
  return std::string(configured.substr(0, configured.size() - ext.size())) + ".yaml";
}

std::string OlderJSONPath(std::string_view configured) {
  const std::string state = WorkspaceYAMLPath(configured);
  // A changed path means the configured one ended in ".json", so that file itself is the older
  // state.
  if (state != configured) return std::string(configured);
  const std::string ext = PathExtension(state);
  return state.substr(0, state.size() - ext.size()) + ".json";
}

std::string IdentityPath(std::string_view configured) {
  // On POSIX only "/" separates folders here, so a path written with backslashes has an empty
  // parent and gives the bare file name.
  const std::filesystem::path dir = std::filesystem::path(configured).parent_path();
  return (dir / "device-identity.json").string();
}

std::string LoginHistoryPath(std::string_view state_path) {
  return std::string(state_path) + ".login-history.json";
}

}  // namespace movra::workspace
