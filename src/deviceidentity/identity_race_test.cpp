// Two processes that find no identity file at the same moment end with one file and one identity.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/encoding.h"
#include "deviceidentity/deviceidentity.h"
#include "tests/support/control/external_tool.h"

namespace movra::deviceidentity {
namespace {

namespace fs = std::filesystem;

TEST(IdentityRaceTest, TwoProcessesCreatingAtOnceGetOneIdentity) {
  char tmpl[] = "/tmp/identity-race-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::string machine_id = "00112233445566778899aabbccddeeff";
  const usersecret::Scope scope{root / "keys", 1000, machine_id};

  constexpr int kRounds = 10;
  // With hard links each file is linked into place whole; without them (a file system such as
  // vfat) it is created in place, and the loser must still end with the winner's file.
  for (const bool hard_links : {true, false}) {
    SCOPED_TRACE(hard_links ? "hard links" : "no hard links");
    for (int round = 0; round < kRounds; ++round) {
      // Each round starts with no key and no identity, so both files are raced for.
      fs::remove_all(root / "keys");
      const fs::path dir =
          root /
          (std::string(hard_links ? "links" : "no-links") + "-round-" + std::to_string(round)) /
          "nested";
      const fs::path file = dir / "device-identity.json";

      int start[2];
      ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
      std::vector<std::string> argv = {MOVRA_RACE_HELPER, file.string(), scope.key_dir.string(),
                                       "1000", machine_id};
      if (!hard_links) argv.push_back("no-hard-links");
      std::vector<testsupport::RunningTool> children;
      for (int i = 0; i < 2; ++i) {
        auto child = testsupport::StartTool(argv, start[0]);
        ASSERT_TRUE(child) << child.error().Text();
        children.push_back(std::move(*child));
      }
      ::close(start[0]);
      ::close(start[1]);  // both children see the end of their input now

      std::vector<std::string> outputs;
      for (auto& child : children) {
        auto result = child.Wait();
        ASSERT_EQ(result.exit_code, 0) << result.output;
        outputs.push_back(result.output);
      }
      EXPECT_EQ(outputs[0], outputs[1]) << "round " << round;

      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"device-identity.json"})
          << "no .identity- file stays behind";
      std::vector<std::string> keys;
      for (const auto& e : fs::directory_iterator(scope.key_dir))
        keys.push_back(e.path().filename());
      EXPECT_EQ(keys, std::vector<std::string>{std::string(usersecret::kKeyFileName)})
          << "one key file, no temporary one";

      auto here = Load(file, scope);
      ASSERT_TRUE(here) << here.error().Text();
      EXPECT_EQ(here->DeviceUUID() + " " + core::HexEncode(here->PublicKey()) + "\n", outputs[0]);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace movra::deviceidentity
