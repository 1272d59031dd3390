// Where the workspace keeps its files, derived from the configured state path (the file named by
// MOVRA_CONFIG_FILE, or workspace.yaml in the program's settings folder). Paths are texts as the
// user gave them; nothing here touches the file system. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace movra::workspace {

// The text from the last "." that follows the last "/" or "\"; empty when there is none.
std::string PathExtension(std::string_view path);

// The YAML state file: a configured ".json" path (any letter case) with ".yaml" in its place;
// any other path unchanged.
std::string WorkspaceYAMLPath(std::string_view configured);

// The older JSON state file, read only while the YAML file is missing: when the YAML path is the
// configured path, that path without its extension plus ".json"; otherwise the configured path.
std::string OlderJSONPath(std::string_view configured);

// "device-identity.json" in the folder of the configured path.
std::string IdentityPath(std::string_view configured);

// The login-history file beside the state file.
std::string LoginHistoryPath(std::string_view state_path);

}  // namespace movra::workspace
