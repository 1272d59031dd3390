// The page records' JSON against the golden files the page's own tests read too, and the text
// rules under them: invalid UTF-8 replaced, the zero time, local times.
//
// MOVRA_UPDATE_GOLDEN=1 rewrites the golden files from the records below (review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/timefmt.h"
#include "workspace/app_state.h"
#include "workspace/page_records.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;

// A fixed zone east of UTC, so that the golden times show the local offset.
class PageRecordsTest : public ::testing::Test {
 protected:
  // Keeps the caller's TZ before replacing it, because environment variables belong to the whole
  // process and other tests run in it afterwards.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    // POSIX writes the offset as what is added to local time to reach UTC, so the sign looks
    // reversed: "CST-8" is eight hours ahead of UTC, and 08:00Z is shown as 16:00+08:00.
    setenv("TZ", "CST-8", 1);
    // The C library caches the zone; without tzset a conversion may still use the earlier one.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so a variable that did not exist before
    // is removed again instead of being set to "".
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_tz_;
};

// Text that does not parse is reported as a non-fatal failure and replaced by the default time, so
// a mistyped literal shows up in the test output without stopping the record from being built.
WallTime At(std::string_view rfc3339) {
  auto t = core::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return WallTime{t.value_or(core::SysTime{})};
}

// An outgoing Ethernet and J2534 session over a relay with every optional field set.
SessionInfo FullSession() {
  SessionInfo s;
  s.id = "sess-1";
  s.accountId = "user-7";  // YAML only: never in the JSON
  s.shareId = "123456789";
  s.deviceId = "server-uuid";
  s.deviceName = "车间电脑";
  s.clientId = "client-uuid";
  s.clientName = "laptop";
  s.network = "ready";
  s.j2534 = "pending";
  s.networkAdapterName = "eth0";
  s.networkAdapterIPv4 = {"10.0.0.5", "192.168.7.2"};
  s.j2534DeviceName = "VCI Mini";
  s.transport = "Relay";
  s.relayName = "Frankfurt";
  s.rtt = 42.5;
  s.packetLoss = 0.125;
  s.uploadSpeed = 1500;
  s.downloadSpeed = 64000;
  s.uploadBytes = 1234567;
  s.downloadBytes = 0;  // present although zero
  // The fraction has to survive the change of zone: this instant reads 16:00:00.123 at +08:00,
  // while the whole second below is written without a fraction.
  s.createdAt = At("2026-03-01T08:00:00.123Z");
  s.connectedAt = At("2026-03-01T08:00:02Z");
  s.status = "Connected";
  s.manualAccept = false;
  s.assignedAddress = "10.77.0.2/24";
  s.routeConflict = RouteConflictInfo{.interfaceName = "wlan0", .address = "10.0.0.7"};
  return s;
}

// An offer waiting for a decision: nothing optional, zero times, a peer name with invalid UTF-8.
SessionInfo OfferSession() {
  SessionInfo s;
  s.id = "sess-2";
  s.shareId = "987654321";
  s.deviceId = "client-uuid-2";
  // Two kinds of bad input in one name: \xC3 announces a continuation byte but "(" follows, and
  // \xED\xA0\x80 encodes a surrogate. One U+FFFD stands for the first, with "(" kept, and three
  // for the second.
  s.deviceName = std::string("bad\xC3(name\xED\xA0\x80");
  s.clientId = "client-uuid-2";
  s.clientName = std::string("bad\xC3(name\xED\xA0\x80");
  s.transport = "";
  s.status = "WaitingAccept";
  s.manualAccept = true;
  return s;
}

// Every member that may be omitted is set here except the two errors, and the two session lists
// hold one record each, so this case also covers sessions nested in the state.
AppState SignedIn() {
  AppState a;
  a.controlConnected = true;
  a.shareEnabled = true;
  a.shareOnline = true;
  a.shareRequiresPassword = true;
  a.sharePassword = "123456";
  a.shareId = "555666777";
  a.shareConfig = {.networkAdapterId = "{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                   .j2534DeviceId = "",
                   .password = "",
                   .manualAccept = true,
                   .maxConnections = 4};
  a.userLoggedIn = true;
  a.user = UserInfo{"user-7", "alice", "alice@example.test", true};
  a.remoteOnlyOnline = true;
  a.incomingSessions = {OfferSession()};
  a.outgoingSessions = {FullSession()};
  a.iconUrl = "/movra-icons/sharing_outgoing.png";
  a.version = "2.0.0";
  return a;
}

// The counterpart of SignedIn: `user` stays absent and must become null, and both session lists
// stay empty and must become []. Only controlError has text, so it is written while the empty
// loginError is left out.
AppState SignedOut() {
  AppState a;
  a.controlError = "ControlDisconnected";
  a.shareId = "555666777";
  a.loginError = "";
  a.iconUrl = "/movra-icons/normal.png";
  a.version = "2.0.0";
  return a;
}

// Each list gets a filled record and a copy of it with some fields changed or emptied, so the
// golden file shows both forms side by side.
DeviceLists Devices() {
  endpoint::Interface eth;
  eth.GUID = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  eth.Name = "eth0";
  eth.MAC = "02:00:5e:10:00:01";
  eth.Connected = true;
  eth.IPv4 = {"10.0.0.5/24"};
  eth.CanBridge = true;
  eth.Kind = "有线网卡";
  eth.Status = "已连接";
  endpoint::Interface down = eth;
  down.GUID = "{00000000-0000-0000-0000-000000000002}";
  // The explicit length takes exactly four bytes, "usb" and one byte that can never occur in
  // UTF-8; the page gets "usb" and one U+FFFD.
  down.Name = std::string("usb\xFF", 4);
  down.MAC = "";
  down.Connected = false;
  down.IPv4 = {};
  down.Status = "未连接";
  winbackend::Driver d;
  d.ID = std::string(64, 'a');
  d.Vendor = "Example Tools";
  d.Name = "VCI Mini";
  d.API = "04.04";
  d.Architecture = "x64";
  d.RegistryView = "x64";
  d.Path = "/usr/lib/x86_64-linux-gnu/vci.so";
  d.AliasIDs = {std::string(64, 'b')};
  winbackend::Driver plain = d;
  plain.ID = std::string(64, 'c');
  plain.Architecture = "x86";
  plain.RegistryView = "x86";
  plain.AliasIDs = {};
  return {{eth, down}, {d, plain}};
}

// "abc" is in the first map only: where the server said nothing about a PC, the ID has to be
// missing from `online`, not listed there as false.
RemoteShareStatuses Statuses() {
  return {{{"123456789", true}, {"234567890", false}, {"abc", false}},
          {{"123456789", true}, {"234567890", false}}};
}

// With nothing known about any PC the whole `online` key is left out. The ID with a leading zero
// shows that IDs are text; as a number it would lose the zero.
RemoteShareStatuses EnabledOnly() { return {{{"123456789", true}, {"012345678", false}}, {}}; }

struct Golden {
  std::string file;
  core::Json json;
};

// MOVRA_PAGE_TESTDATA has to be defined by the build as the folder of the golden files.
fs::path GoldenPath(const std::string& file) { return fs::path(MOVRA_PAGE_TESTDATA) / file; }

// The records are converted first and then compared as whole files, so key order, indentation and
// the final newline count too. The strict handler makes dump throw on invalid UTF-8, which means
// ToJson itself must have replaced the bad bytes already.
TEST_F(PageRecordsTest, RecordsMatchTheirGoldenFiles) {
  const Golden cases[] = {
      {"session_info_full.json", ToJson(FullSession())},
      {"session_info_offer.json", ToJson(OfferSession())},
      {"app_state_signed_in.json", ToJson(SignedIn())},
      {"app_state_signed_out.json", ToJson(SignedOut())},
      {"device_lists.json", ToJson(Devices())},
      {"device_lists_empty.json", ToJson(DeviceLists{})},
      {"remote_share_statuses.json", ToJson(Statuses())},
      {"remote_share_statuses_enabled_only.json", ToJson(EnabledOnly())},
  };
  // Only the presence of the variable counts: MOVRA_UPDATE_GOLDEN=0 rewrites the files as well.
  const bool update = std::getenv("MOVRA_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Pretty text with U+FFFD in place of invalid input, as the page receives it.
    const std::string got = c.json.dump(2, ' ', false, core::Json::error_handler_t::strict) + "\n";
    if (update) {
      // An update run compares nothing. The temporary stream is closed at the end of this
      // statement, so each file is flushed before the next one is opened.
      std::ofstream(GoldenPath(c.file), std::ios::binary) << got;
      continue;
    }
    std::ifstream in(GoldenPath(c.file), std::ios::binary);
    // A file that cannot be opened ends the test here, whereas a mismatch below is only recorded
    // and the remaining records are still compared.
    ASSERT_TRUE(in) << GoldenPath(c.file);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

// The count matters as much as the replacement: each byte that cannot be part of a valid sequence
// gets its own U+FFFD. The overlong \xE0\x80\xAF therefore gives three, not one, and after a bad
// lead byte the scan resumes at the very next byte, which keeps the "(" in \xC3(.
TEST(PageRecordsUTF8, InvalidSequencesAreReplacedOneForEachByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // U+FFFD in its own UTF-8 encoding.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},  // 3- and 4-byte forms kept
      {"a\xFF"
       "b",
       "a" + r + "b"},                                   // never a lead byte
      {"\xC3", r},                                       // cut off at the end
      {"\xC3(", r + "("},                                // bad continuation
      {"\xC0\xAF", r + r},                               // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                       // overlong, 3 bytes
      {"\xED\xA0\x80", r + r + r},                       // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},          // U+10FFFF itself
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    // The JSON form in the message keeps control characters such as NUL readable.
    EXPECT_EQ(ValidUTF8(c.in), c.want) << core::Json(ValidUTF8(c.in)).dump();
  }
}

// Share IDs are used as object keys, which need the same treatment as values. The empty second map
// also shows that `online` disappears from the text.
TEST(PageRecordsUTF8, KeysOfMapsAreReplacedToo) {
  RemoteShareStatuses s{{{std::string("12\xFF", 3), false}}, {}};
  EXPECT_EQ(ToJson(s).dump(), "{\"enabled\":{\"12\xEF\xBF\xBD\":false}}");
}

// A control time of 0 ms means "no time" and must come out as the year one, while its neighbours 1
// and -1 are real instants around 1970. Trailing zeros of the fraction are dropped: 120 ms is
// written as .12.
TEST_F(PageRecordsTest, TimesAreLocalAndTheZeroTimeIsTheYearOne) {
  struct Case {
    int64_t unix_ms;
    std::string want;
  };
  const Case cases[] = {
      {0, "0001-01-01T00:00:00Z"},  // no time: never 1970
      {1, "1970-01-01T08:00:00.001+08:00"},
      {-1, "1970-01-01T07:59:59.999+08:00"},
      {1772352000000, "2026-03-01T16:00:00+08:00"},
      {1772352000120, "2026-03-01T16:00:00.12+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageTime(ControlTime(c.unix_ms)), c.want) << c.unix_ms;
  }
}

}  // namespace
}  // namespace movra::workspace
