/*
 * Checks the settings functions against real files in a temporary folder that each file test gets
 * for itself. The cases cover the choice of format, the exact bytes on disk, what the decoders
 * accept, and the move from JSON to YAML. Failure cases look at the folder afterwards as well as
 * at the result, since a refused load or save must not leave new files. The migration tests also
 * capture the process-wide logger, because a failed migration shows up there and not in the
 * returned value.
 */
#include "endpoint/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "endpoint/messages.h"

namespace movra::endpoint {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder and removes it with its contents afterwards, so tests can reuse
// file names and compare complete folder listings.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "movra-settings-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on. Binary mode keeps newlines as given.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    auto text = core::ReadFileLimited(path, 1 << 20);
    // Any failed read gives the marker, so a comparison fails with a readable text instead of
    // using an absent value.
    return text ? *text : std::string("<missing>");
  }
  // Names of the entries of the folder.
  std::vector<std::string> Entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, so the names are sorted before they are compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Captures the structured log while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(core::DefaultLogger()) {
    // The sink holds a pointer to this object, so the destructor has to put the previous logger
    // back before the members go away.
    core::SetDefaultLogger(
        std::make_shared<core::Logger>(core::LoggerOptions{.sink = [this](std::string_view line) {
          // The sink and Text share the lock, so a line logged on another thread cannot collide
          // with a read.
          std::lock_guard lock(mu_);
          text_ += line;
        }}));
  }
  ~LogCapture() { core::SetDefaultLogger(previous_); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<const core::Logger> previous_;
  std::mutex mu_;
  std::string text_;
};

// The table covers both separators, mixed case and names that merely contain a YAML extension.
// ".yaml" counts as an extension here, whereas std::filesystem would treat the same name as a file
// without one.
TEST(SettingsUsesYAMLTest, ExtensionOfTheLastElement) {
  const struct {
    std::string_view path;
    bool yaml;
  } cases[] = {
      {"settings.yaml", true},
      {"settings.YML", true},
      {"a/b/settings.Yaml", true},
      {"c:\\x\\settings.yml", true},
      {"settings.json", false},
      {"settings", false},
      {"conf.yaml/settings", false},
      {"conf.yaml\\settings", false},
      {".yaml", true},
      {"settings.yaml.bak", false},
      {"", false},
      {"settings.yamlx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsUsesYAML(c.path), c.yaml) << c.path;
}

TEST_F(SettingsFileTest, RoundTripsInBothFormats) {
  // The last value holds a colon, quotes and a hash, which YAML would read as syntax if the
  // encoder left them unquoted.
  const std::string guids[] = {"{0A1B2C3D-0000-1111-2222-333344445555}", "", "plain",
                               "网卡: \"quoted\" # not a comment"};
  for (const std::string& name :
       std::initializer_list<std::string>{"settings.yaml", "settings.json", "settings"}) {
    for (const auto& guid : guids) {
      const std::string path = Path(name);
      // Each save after the first overwrites the previous GUID, so the loop also shows that old
      // content is replaced, even by an empty GUID.
      ASSERT_TRUE(SaveSettings(path, guid)) << name;
      auto loaded = LoadSettings(path);
      ASSERT_TRUE(loaded) << name << ": " << loaded.error().Text();
      EXPECT_EQ(*loaded, guid) << name;
    }
  }
  // The forms on disk.
  ASSERT_TRUE(SaveSettings(Path("settings.json"), "{AB}"));
  EXPECT_EQ(Read(Path("settings.json")), "{\"guid\":\"{AB}\"}\n");
  ASSERT_TRUE(SaveSettings(Path("settings.yaml"), "{AB}"));
  // The quotes are needed: a plain value starting with a brace would be read back as a mapping.
  // The non-ASCII value below needs none and stays unescaped.
  EXPECT_EQ(Read(Path("settings.yaml")), "guid: \"{AB}\"\n");
  ASSERT_TRUE(SaveSettings(Path("settings.yaml"), "网卡"));
  EXPECT_EQ(Read(Path("settings.yaml")), "guid: 网卡\n");
  // Nothing but the three files is left behind.
  EXPECT_EQ(Entries(dir_),
            (std::vector<std::string>{"settings", "settings.json", "settings.yaml"}));
}

// Empty input separates the formats: it is an error as JSON but an empty document, and so an empty
// GUID, as YAML. Unknown keys are ignored in both, while text after the JSON object is rejected.
TEST_F(SettingsFileTest, DecodesWhatTheFilesMayHold) {
  const struct {
    std::string_view data;
    bool yaml;
    bool ok;
    std::string_view guid;
  } cases[] = {
      {"{\"guid\":\"{X}\",\"other\":1}", false, true, "{X}"},
      {"{}", false, true, ""},
      {"{\"guid\":null}", false, true, ""},
      {"{\"guid\":5}", false, false, ""},
      {"[\"guid\"]", false, false, ""},
      {"{\"guid\":\"x\"} trailing", false, false, ""},
      {"", false, false, ""},
      {"guid: '{X}'\nother: [1, 2]\n", true, true, "{X}"},
      {"other: 1\n", true, true, ""},
      {"", true, true, ""},
      {"guid: [1]\n", true, false, ""},
      {"- guid\n", true, false, ""},
      {"guid: [1, 2\n", true, false, ""},
      {"guid: {a: b}\n", true, false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeSettings(c.data, c.yaml);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.data;
    if (decoded && c.ok) {
      EXPECT_EQ(*decoded, c.guid) << c.data;
    }
  }
}

TEST_F(SettingsFileTest, MissingFilesAndEmptyPathGiveNothing) {
  for (const std::string& path :
       {std::string(), Path("none.yaml"), Path("none.json"), Path("none")}) {
    auto loaded = LoadSettings(path);
    ASSERT_TRUE(loaded) << path;
    EXPECT_EQ(*loaded, "");
  }
  EXPECT_TRUE(SaveSettings("", "{X}"));
  // Neither the loads of missing files nor the save to an empty path may create anything.
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(SettingsFileTest, BrokenFilesAreErrorsAndStayAsTheyAre) {
  Write(Path("bad.json"), "{\"guid\":");
  auto loaded = LoadSettings(Path("bad.json"));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(Read(Path("bad.json")), "{\"guid\":");

  // A YAML path without its file and a malformed JSON file beside it.
  Write(Path("broken.json"), "not json");
  // The fallback finds broken.json, but decoding fails before the save, so no YAML file appears.
  loaded = LoadSettings(Path("broken.yaml"));
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(fs::exists(Path("broken.yaml")));

  // A folder where the file should be cannot be read.
  fs::create_directory(Path("folder.json"));
  // This must differ from a missing file, which would load as an empty GUID without an error.
  EXPECT_FALSE(LoadSettings(Path("folder.json")));
}

TEST_F(SettingsFileTest, OlderJSONFileMovesToYAML) {
  Write(Path("settings.json"), "{\"guid\":\"{11111111-2222-3333-4444-555555555555}\"}\n");
  // The capture starts before the load so that the empty log at the end proves the migration gave
  // no warning.
  LogCapture log;
  // The extension is cut at its dot whatever its case, so settings.YML falls back to
  // settings.json, and the new file keeps the spelling of the requested path.
  auto loaded = LoadSettings(Path("settings.YML"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(Read(Path("settings.YML")), "guid: \"{11111111-2222-3333-4444-555555555555}\"\n");
  EXPECT_TRUE(fs::exists(Path("settings.json")));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(SettingsFileTest, MigrationThatCannotWriteStillGivesTheGUID) {
  // The folder is reached through a symbolic link to a folder that others may write, which the
  // owner-only folder check refuses whatever the process's rights, so the write fails while the
  // read succeeds.
  fs::create_directory(dir_ / "real");
  // The mode is set explicitly because the umask may have removed the write bits for others when
  // the folder was created.
  fs::permissions(dir_ / "real", fs::perms::all, fs::perm_options::replace);
  Write((dir_ / "real" / "settings.json").string(), "{\"guid\":\"{AB}\"}");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  LogCapture log;
  auto loaded = LoadSettings((dir_ / "link" / "settings.yaml").string());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The GUID comes from the JSON file read through the link, even though saving it as YAML failed.
  EXPECT_EQ(*loaded, "{AB}");
  EXPECT_FALSE(fs::exists(dir_ / "real" / "settings.yaml"));
  const std::string text = log.Text();
  EXPECT_NE(text.find(std::string(kLogSettingsMigration)), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"level\":\"warn\""), std::string::npos) << text;
}

TEST_F(SettingsFileTest, SavingCreatesMissingFoldersOwnerOnly) {
  const fs::path folder = dir_ / "a" / "b";
  ASSERT_TRUE(SaveSettings((folder / "settings.yaml").string(), "{X}"));
  // Both levels were missing, so the parent has to be owner-only as well as the folder that holds
  // the file.
  for (const fs::path& made : {dir_ / "a", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(*LoadSettings((folder / "settings.yaml").string()), "{X}");
}

TEST_F(SettingsFileTest, FailedWriteLeavesNoTemporaryFile) {
  const std::string path = Path("settings.json");
  ASSERT_TRUE(SaveSettings(path, "{OLD}"));
  // The target is now a non-empty folder: the rename fails.
  fs::remove(path);
  fs::create_directory(path);
  Write(path + "/keep", "x");
  EXPECT_FALSE(SaveSettings(path, "{NEW}"));
  EXPECT_TRUE(fs::is_directory(path));
  // A single entry shows that the failed save removed its temporary file, which would otherwise
  // sit beside the target.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace movra::endpoint
