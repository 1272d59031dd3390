#include "workspace/paths.h"

#include <gtest/gtest.h>

namespace movra::workspace {
namespace {

// The state file, the older JSON file it migrates from and the identity file, from the
// configured path.
TEST(WorkspacePaths, DerivedFromTheConfiguredPath) {
  struct Case {
    std::string configured, state, older, identity;
  };
  const Case cases[] = {
      {"/home/u/.config/movra/workspace.yaml", "/home/u/.config/movra/workspace.yaml",
       "/home/u/.config/movra/workspace.json", "/home/u/.config/movra/device-identity.json"},
      // A configured JSON path (any case): the YAML beside it, the JSON itself migrates.
      {"/data/Workspace.JSON", "/data/Workspace.yaml", "/data/Workspace.JSON",
       "/data/device-identity.json"},
      {"C:\\data\\Workspace.JSON", "C:\\data\\Workspace.yaml", "C:\\data\\Workspace.JSON",
       "device-identity.json"},
      {"/data/state.json", "/data/state.yaml", "/data/state.json", "/data/device-identity.json"},
      // No extension: ".json" is appended.
      {"/data/state", "/data/state", "/data/state.json", "/data/device-identity.json"},
      // A dot in a folder name is no extension.
      {"/data.d/state", "/data.d/state", "/data.d/state.json", "/data.d/device-identity.json"},
      {"/data/state.yml", "/data/state.yml", "/data/state.json", "/data/device-identity.json"},
      {"workspace.yaml", "workspace.yaml", "workspace.json", "device-identity.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(WorkspaceYAMLPath(c.configured), c.state);
    EXPECT_EQ(OlderJSONPath(c.configured), c.older);
    EXPECT_EQ(IdentityPath(c.configured), c.identity);
  }
  EXPECT_EQ(PathExtension("/a.b/c"), "");
  EXPECT_EQ(PathExtension("C:\\a.b\\c"), "");
  EXPECT_EQ(PathExtension("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(LoginHistoryPath("/a/workspace.yaml"), "/a/workspace.yaml.login-history.json");
}

}  // namespace
}  // namespace movra::workspace
