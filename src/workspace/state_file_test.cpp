/*
 * Exercises the state file's YAML writer and reader, the older JSON reader and its password
 * removal, the wall-time text form and the write to disk. Records are built in memory and encoded;
 * the text is then either decoded again and compared as a whole record, or loaded with yaml-cpp
 * directly, so that key order and quoting are judged without the program's own reader. FullSession
 * supplies the history entry that tests alter field by field. Only the StateWriteTest fixture
 * touches the disk, inside a temporary folder that lives as long as one test.
 */
#include "workspace/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;

// Holds values that a careless writer would damage: a share ID with a leading zero, a name outside
// ASCII, and names with ": " and " #", which plain YAML would take for a mapping and a comment.
SessionInfo FullSession() {
  SessionInfo s;
  s.id = "s-1";
  s.accountId = "acct-1";
  s.shareId = "012345678";
  s.deviceId = "dev-a";
  s.deviceName = "车间电脑";
  s.clientId = "dev-b";
  s.clientName = "laptop: home";
  s.network = "ready";
  // Empty, yet KeysInOrderAndOmittedWhenEmpty expects its key in the output, while an emptied
  // accountId drops out: the two texts follow different rules.
  s.j2534 = "";
  s.networkAdapterName = "eth0";
  s.j2534DeviceName = "VCI #1";
  s.transport = "relay";
  s.relayName = "relay-1";
  s.rtt = 12.5;
  s.packetLoss = 0.25;
  s.uploadSpeed = 100;
  s.downloadSpeed = 200;
  // 2^40 does not fit 32 bits, so a narrowed counter would show up here. The zero on the next line
  // is a set value, which is written, unlike a counter that was reset.
  s.uploadBytes = 1ull << 40;
  s.downloadBytes = 0;
  s.createdAt.time = core::SysTime(std::chrono::milliseconds(1714557600123));
  s.connectedAt.time = core::SysTime(std::chrono::nanoseconds(1714557601000000001));
  s.closedAt = WallTime{};  // the zero time
  s.status = "Closed";
  s.reason = "user";
  s.manualAccept = true;
  s.assignedAddress = "169.254.100.101/16";
  return s;
}

// Every field survives a write and a read, also texts that a YAML reader would take for
// numbers, booleans, null or times when written plainly.
TEST(StateFile, RoundTripsAndKeepsTextsAsTexts) {
  const std::string tricky[] = {
      "123456789", "012345678",  "1e3",  "0x1F", "-1",    "+1",   ".5",     "true",   "False",
      "yes",       "off",        "N",    "~",    "null",  "",     " lead",  "trail ", "a: b",
      "#x",        "2024-05-01", ".inf", "中文", "\"q\"", "it's", "- item", "[1]"};
  for (const auto& t : tricky) {
    SCOPED_TRACE("[" + t + "]");
    SavedWorkspace w;
    w.settings.transportPolicy = t;
    w.settings.language = t;
    // The zero must be written out: were it left out, the value of the prefilled record would
    // stand after the read.
    w.settings.maxConnections = 0;
    w.lastShare.networkAdapterId = t;
    w.lastShare.maxConnections = 128;
    w.requiresPassword = true;
    w.protectedPassword = "AQID+/==";
    w.shareId = t;
    w.history.push_back(FullSession());
    w.history.back().reason = t;
    w.remoteOnlyOnline[t.empty() ? "x" : t] = true;

    const std::string text = EncodeStateYAML(w);
    auto back = DecodeStateYAML(text, SavedWorkspace{});
    ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << text;
    EXPECT_EQ(*back, w) << text;
    // Any YAML reader sees a text: the scalar is quoted whenever plain would resolve otherwise.
    YAML::Node n = YAML::Load(text);
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so the tag shows the quoting itself.
    // The cast keeps isdigit defined for bytes above 127, as in the Chinese text.
    if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t == "true" ||
                       t == "yes" || t == "~" || t == "null")) {
      EXPECT_EQ(n["shareId"].Tag(), "!") << text;
    }
  }
}

TEST(StateFile, KeysInOrderAndOmittedWhenEmpty) {
  SavedWorkspace w;
  w.history.push_back(FullSession());
  // Two kinds of absence: an empty text and an optional without a value. Both must drop their key
  // here, while downloadBytes, set to 0, keeps it.
  w.history[0].accountId.clear();
  w.history[0].networkAdapterName.clear();
  w.history[0].packetLoss.reset();
  w.history[0].uploadBytes.reset();
  const std::string text = EncodeStateYAML(w);
  YAML::Node root = YAML::Load(text);
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.Scalar());
  // No share preference and no online-only map: both left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "lastShare", "shareId", "history"}));
  keys.clear();
  for (const auto& kv : root["settings"]) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"transportPolicy", "theme", "language", "manualAccept",
                                            "maxConnections", "autoStart", "logLevel"}));
  keys.clear();
  for (const auto& kv : root["history"][0]) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "shareId",
                                            "deviceId",
                                            "deviceName",
                                            "clientId",
                                            "clientName",
                                            "network",
                                            "j2534",
                                            "j2534DeviceName",
                                            "transport",
                                            "relayName",
                                            "rtt",
                                            "uploadSpeed",
                                            "downloadSpeed",
                                            "downloadBytes",
                                            "createdAt",
                                            "connectedAt",
                                            "closedAt",
                                            "status",
                                            "reason",
                                            "manualAccept",
                                            "assignedAddress"}));
  // The zero time is written as a date of its own instead of being dropped, and fractions take
  // only the digits they need: .123 for milliseconds, but nine digits for one nanosecond.
  EXPECT_EQ(root["history"][0]["closedAt"].Scalar(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(root["history"][0]["createdAt"].Scalar(), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(root["history"][0]["connectedAt"].Scalar(), "2024-05-01T10:00:01.000000001Z");

  // A preference with only the flag keeps the flag and leaves the password out.
  w.requiresPassword = true;
  root = YAML::Load(EncodeStateYAML(w));
  ASSERT_TRUE(root["sharePreference"].IsMap());
  EXPECT_FALSE(root["sharePreference"]["protectedPassword"]);
}

// Missing keys keep the prefilled values; unknown keys are ignored; values outside the accepted
// sets are adopted as they are.
TEST(StateFile, DefaultsAndUnknownKeys) {
  struct Case {
    const char* text;
    WorkspaceSettings want;
  };
  WorkspaceSettings defaults;
  WorkspaceSettings odd = defaults;
  odd.theme = "neon";
  WorkspaceSettings partial = defaults;
  partial.maxConnections = 3;
  // The first four texts hold no setting at all: an empty file, one without the section, a section
  // with a null value and an empty mapping. Each must leave the prefilled settings alone and still
  // count as a good file.
  const Case cases[] = {
      {"", defaults},
      {"shareId: \"1\"\n", defaults},
      {"settings:\n", defaults},
      {"settings: {}\nfuture: [1, 2]\n", defaults},
      {"settings:\n  theme: neon\n  unknown: 1\n", odd},
      {"settings:\n  maxConnections: 3\n", partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeStateYAML(c.text, SavedWorkspace{});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->settings, c.want);
  }
}

TEST(StateFile, BadFilesFailNamingTheKey) {
  struct Case {
    const char* text;
    const char* want;  // part of the error
  };
  // 4294967296 is 2^32, one more than a 32-bit unsigned number holds. A quoted "true" is a text
  // and no boolean. List entries are named by index, as in history[0].rtt. The last two texts fail
  // before a key is reached, so a general message is expected.
  const Case cases[] = {
      {"settings: [1]\n", "settings"},
      {"settings:\n  maxConnections: -1\n", "settings.maxConnections"},
      {"settings:\n  maxConnections: 4294967296\n", "settings.maxConnections"},
      {"settings:\n  manualAccept: \"true\"\n", "settings.manualAccept"},
      {"settings:\n  theme: [a]\n", "settings.theme"},
      {"history: {a: 1}\n", "history"},
      {"history:\n  - id: x\n    createdAt: yesterday\n", "history[0].createdAt"},
      {"history:\n  - id: x\n    rtt: fast\n", "history[0].rtt"},
      {"- a\n- b\n", "not a mapping"},
      {"settings: {theme: [}\n", "yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeStateYAML(c.text, SavedWorkspace{});
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(StateFile, OlderJSON) {
  const char* text = R"({
    "settings": {"serverAddress": "old:443", "theme": "light", "maxConnections": 5},
    "lastShare": {"networkAdapterId": "g-1", "password": "123456", "maxConnections": 2},
    "shareId": "123456789",
    "history": [{"id": "s-1", "rtt": 3, "closedAt": "2024-05-01T10:00:00Z",
                 "networkAdapterIPv4": ["10.0.0.1/24"], "uploadBytes": 7}],
    "unknown": true
  })";
  SavedWorkspace prefilled;
  // Differs from the address in the text, so the check for old:443 shows that the file wins over
  // the prefilled value; logLevel, missing in the text, shows the opposite case.
  prefilled.settings.serverAddress = "now:443";
  auto got = DecodeOlderJSON(text, prefilled);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->settings.serverAddress, "old:443");
  EXPECT_EQ(got->settings.theme, "light");
  EXPECT_EQ(got->settings.maxConnections, 5u);
  EXPECT_EQ(got->settings.logLevel, "info");
  EXPECT_EQ(got->lastShare.password, "123456");
  EXPECT_EQ(got->shareId, "123456789");
  ASSERT_EQ(got->history.size(), 1u);
  EXPECT_EQ(got->history[0].rtt, 3);
  EXPECT_EQ(got->history[0].uploadBytes, 7u);
  EXPECT_FALSE(got->history[0].downloadBytes.has_value());
  EXPECT_TRUE(got->history[0].createdAt.IsZero());

  // Broken syntax, a list at the top, a number for a text, an unreadable time and a negative count
  // must each fail the whole read rather than leave a default.
  for (const char* bad :
       {"{", "[1]", R"({"settings": {"theme": 1}})", R"({"history": [{"closedAt": "soon"}]})",
        R"({"settings": {"maxConnections": -1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeOlderJSON(bad, prefilled).has_value());
  }

  // The result has two layers: the outer one carries a failure, the inner one is empty when there
  // is no password to remove, as with the empty password further down.
  auto scrubbed = OlderJSONWithoutPassword(text);
  ASSERT_TRUE(scrubbed.has_value());
  ASSERT_TRUE(scrubbed->has_value());
  // The closing quote belongs to the search: shareId "123456789" also contains 123456 and must
  // stay.
  EXPECT_EQ((*scrubbed)->find("123456\""), std::string::npos);
  auto again = DecodeOlderJSON(**scrubbed, prefilled);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->lastShare.networkAdapterId, "g-1");
  EXPECT_EQ(again->lastShare.password, "");
  EXPECT_EQ(again->history, got->history);
  auto nothing = OlderJSONWithoutPassword(R"({"lastShare": {"password": ""}})");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

// The three spellings name the same instant, so a fraction of zeros or a numeric offset must not
// hide the zero time. One day later is refused, not taken for it.
TEST(StateFile, ZeroTime) {
  for (const char* z :
       {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00+00:00"}) {
    auto t = ParseWallTime(z);
    ASSERT_TRUE(t.has_value()) << z;
    EXPECT_TRUE(t->IsZero());
  }
  EXPECT_EQ(FormatWallTime(WallTime{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseWallTime("0001-01-02T00:00:00Z").has_value());
}

class StateWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-write-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Sorted because directory_iterator promises no order and the results are compared as lists.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path root_;
};

// A new folder is owner-only, the file 0600 whatever the umask, and no temporary file stays,
// neither after success nor after a failed rename.
TEST_F(StateWriteTest, PrivateFilesAndNoLeftovers) {
  // With the mask at 0 nothing is taken off the requested modes, so the bits seen are those the
  // write asked for; a mask of 077 would make even 0666 look like 0600. It applies to the whole
  // process and is put back after the write.
  const mode_t old_umask = ::umask(0);
  const fs::path dir = root_ / "cfg";
  const std::string path = (dir / "workspace.yaml").string();
  std::string seen_temp;
  StateWriteHooks hooks;
  // Runs while the temporary file still has its own name. Rename keeps the mode, so the file must
  // be 0600 by then and not only afterwards.
  hooks.before_rename = [&](const std::string& temp) {
    seen_temp = temp;
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  };
  ASSERT_TRUE(WriteStateFile(path, "a: 1\n", hooks).has_value());
  ::umask(old_umask);
  EXPECT_EQ(fs::path(seen_temp).filename().string().rfind(".workspace-", 0), 0u);
  EXPECT_EQ(fs::path(seen_temp).parent_path(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"workspace.yaml"});

  // A folder in the file's place: the rename fails and the temporary file goes.
  const std::string blocked = (dir / "blocked").string();
  fs::create_directory(blocked);
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
  // removed as an empty one.
  fs::create_directory(fs::path(blocked) / "x");
  EXPECT_FALSE(WriteStateFile(blocked, "a: 2\n").has_value());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"blocked", "workspace.yaml"}));
}

}  // namespace
}  // namespace movra::workspace
