// The rules of the heartbeat, tray and update code that need no server: traffic speeds, tray
// counts and its listeners, interface address texts, versions, download addresses and the
// redirect rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/interface_addresses.h"
#include "workspace/options_for_test.h"
#include "workspace/traffic_rate.h"
#include "workspace/tray.h"
#include "workspace/updates.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each case feeds a fresh TrafficRate a series of measurements. A speed is the growth of a counter
// since the last kept measurement divided by the time between them, so the steps of a case depend
// on each other and on their order.
TEST(MeasureTrafficTest, SpeedsOverTheInterval) {
  // Starts away from the clock's epoch, so the time of a first step differs from a
  // default-constructed time point.
  const Clock::time_point t0{1000s};
  struct Step {
    // Running totals, as a counter reports them, not the bytes of one step.
    uint64_t rx, tx;
    Clock::duration after;  // since the previous step
    uint64_t want_down, want_up;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Truncated: 10 bytes over 3 s is 3.33 and reads 3, and 7 bytes is 2.33 and reads 2. After the
  // zero interval the base is still 5000 and 2500, so the last step gives 10000 - 5000 = 5000 and
  // 10000 - 2500 = 7500; had the base moved to 9000, both would read 1000. Counters going back are
  // judged per direction: 50 after 100 reads 0 while the upload still reads 200 - 100 = 100.
  const std::vector<Case> cases = {
      {"first only records", {{500, 700, 0s, 0, 0}}},
      {"bytes per second", {{0, 0, 0s, 0, 0}, {10000, 5000, 5s, 2000, 1000}}},
      {"truncated", {{0, 0, 0s, 0, 0}, {10, 7, 3s, 3, 2}}},
      {"fractions of a second", {{0, 0, 0s, 0, 0}, {100, 50, 500ms, 200, 100}}},
      // Two measurements in one clock tick: no rate over no time, the old speeds and the base
      // stay, so the bytes of that tick count in the next interval.
      {"zero interval keeps the speeds",
       {{0, 0, 0s, 0, 0},
        {5000, 2500, 5s, 1000, 500},
        {9000, 9000, 0s, 1000, 500},
        {10000, 10000, 1s, 5000, 7500}}},
      {"counters going back read 0",
       {{0, 0, 0s, 0, 0}, {100, 100, 1s, 100, 100}, {50, 200, 1s, 0, 100}}},
      {"huge counts over a tiny interval saturate",
       {{0, 0, 0s, 0, 0}, {UINT64_MAX, 0, 1ns, UINT64_MAX, 0}}},
  };
  for (const auto& c : cases) {
    TrafficRate rate;
    Clock::time_point now = t0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now += s.after;
      MeasureTraffic(rate, s.rx, s.tx, now);
      EXPECT_EQ(rate.downloadSpeed, s.want_down) << c.name << " step " << i;
      EXPECT_EQ(rate.uploadSpeed, s.want_up) << c.name << " step " << i;
      // The first step sets the base although its interval is 0 s. A later step with no time
      // passed is left out here because it must not move the base: in the zero interval case
      // lastRX is still 5000 when s.rx is 9000.
      if (i == 0 || s.after > Clock::duration::zero()) {
        EXPECT_EQ(rate.lastRX, s.rx) << c.name;
        EXPECT_EQ(rate.lastTX, s.tx) << c.name;
        EXPECT_EQ(rate.lastMeasure, now) << c.name;
      }
    }
  }
}

// Nothing counts unless the first two flags are both set. Then an endpoint that is "connected" or
// "waiting_adapter" adds one and the J2534 flag adds another, so the result runs from 0 to 2.
TEST(TrayCountTest, SharedResourcesOnline) {
  struct Case {
    bool share, online;
    // nullopt stands for no endpoint status at all, which counts like "reconnecting" or "failed":
    // not online.
    std::optional<std::string_view> endpoint;
    bool j2534;
    int want;
  };
  const std::vector<Case> cases = {
      {false, true, "connected", true, 0},      {true, false, "connected", true, 0},
      {true, true, "waiting_adapter", true, 2}, {true, true, "connected", false, 1},
      {true, true, "reconnecting", false, 0},   {true, true, "failed", true, 1},
      {true, true, std::nullopt, true, 1},      {true, true, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedResourcesOnline(c.share, c.online, c.endpoint, c.j2534), c.want)
        << c.share << c.online << (c.endpoint ? *c.endpoint : "none") << c.j2534;
  }
}

// A session counts only when its record, its data path and this device's UUID all agree. The side
// it counts on follows from whether this device is the session's server or its client.
TEST(TrayCountTest, ServedAndOutgoingSessions) {
  const std::string me = "me";
  auto session = [&](std::string status, uint64_t epoch, std::string server, std::string client) {
    pb::Session s;
    s.set_status(std::move(status));
    s.set_relay_epoch(epoch);
    s.set_server_uuid(std::move(server));
    s.set_client_uuid(std::move(client));
    return s;
  };
  // Only the first two entries may count; the others each spoil a condition. The status is
  // compared with its case, and "old-epoch" has relay epoch 2 in the session but 1 in its path, so
  // that path belongs to an earlier plan.
  std::map<std::string, pb::Session> sessions = {
      {"served", session("Connected", 3, me, "peer")},
      {"outgoing", session("Connected", 1, "peer", me)},
      {"connecting", session("Connecting", 1, "peer", me)},
      {"connected-lower-case", session("connected", 1, "peer", me)},
      {"old-epoch", session("Connected", 2, "peer", me)},
      {"draining", session("Connected", 1, me, "peer")},
      {"not-ready", session("Connected", 1, "peer", me)},
      {"no-path", session("Connected", 1, "peer", me)},
      {"provider-not-mine", session("Connected", 1, "peer", "other")},
      {"client-path-of-my-share", session("Connected", 1, me, "peer")},
  };
  // The values are the path's relay epoch, then whether it is ready, whether it is draining and
  // whether it is the providing side. "no-path" is left out on purpose, so that the lookup below
  // returns nullopt for it.
  const std::map<std::string, TrayPathView> paths = {
      {"served", {3, true, false, true}},
      {"outgoing", {1, true, false, false}},
      {"connecting", {1, true, false, false}},
      {"connected-lower-case", {1, true, false, false}},
      {"old-epoch", {1, true, false, false}},
      {"draining", {1, true, true, true}},
      {"not-ready", {1, false, false, false}},
      {"provider-not-mine", {1, true, false, true}},
      {"client-path-of-my-share", {1, true, false, false}},
  };
  const auto view = [&](const std::string& id) -> std::optional<TrayPathView> {
    auto it = paths.find(id);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  };
  // Ten sessions go in and one is expected on each side, so wrongly admitting a single entry
  // changes a total.
  const auto counted = CountTraySessions(sessions, view, me);
  EXPECT_EQ(counted.served, 1);
  EXPECT_EQ(counted.outgoing, 1);
  // Each counted session alone.
  for (const auto& [id, want_served, want_outgoing] :
       std::vector<std::tuple<std::string, int, int>>{{"served", 1, 0}, {"outgoing", 0, 1}}) {
    // Totals alone could be right with the wrong sessions behind them; counting each expected
    // session by itself ties the number to its ID.
    std::map<std::string, pb::Session> one = {{id, sessions.at(id)}};
    const auto c = CountTraySessions(one, view, me);
    EXPECT_EQ(c.served, want_served) << id;
    EXPECT_EQ(c.outgoing, want_outgoing) << id;
  }
}

TEST(InterfaceAddressesTest, SortedCIDRTexts) {
  EXPECT_EQ(JoinAddressTexts({"10.0.0.2/24", "127.0.0.1/8", "::1/128", "10.0.0.10/24"}),
            "10.0.0.10/24,10.0.0.2/24,127.0.0.1/8,::1/128");
  EXPECT_EQ(JoinAddressTexts({}), "");
  const std::string text = InterfaceAddressText();
  // Commas at both ends let the search below match a whole entry, wherever it stands in the list.
  // The machine running the test must have the usual IPv4 loopback address.
  const std::string wrapped = "," + text + ",";
  EXPECT_NE(wrapped.find(",127.0.0.1/8,"), std::string::npos) << text;
  // Stable while nothing changes: the prober compares texts.
  EXPECT_EQ(InterfaceAddressText(), text);
}

// The canonical form has one leading "v" and three numbers, keeps a pre-release part and drops
// build metadata. Anything else gives nullopt rather than a best guess.
TEST(VersionTest, Canonical) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // Missing numbers are filled with zeros only for a bare version: "2.1" becomes "v2.1.0", but
  // "1.2-rc" is refused. Leading zeros are refused in the numbers and in a numeric pre-release
  // part ("1.2.3-01"), yet allowed in build metadata ("1.2.3+007").
  const std::vector<Case> cases = {
      {"2.0.0", "v2.0.0"},
      {"v2.1.0", "v2.1.0"},
      {"v2", "v2.0.0"},
      {"2.1", "v2.1.0"},
      {"1.2.3-rc.1", "v1.2.3-rc.1"},
      {"1.2.3-rc.1+build.5", "v1.2.3-rc.1"},
      {"1.2.3+007", "v1.2.3"},
      {"0.0.0", "v0.0.0"},
      {"latest", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv1.0.0", std::nullopt},
      {"1.2-rc", std::nullopt},
      {"1-rc", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3-a_b", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalVersion(c.in), c.want) << c.in;
}

TEST(VersionTest, Order) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Numeric parts compare as numbers, so 10 is above 9 and beta.2 is below beta.11. A pre-release
  // ranks below its release, a numeric identifier below a textual one, and a shorter list below a
  // longer one that it begins. Build metadata does not count.
  const std::vector<Case> cases = {
      {"v2.1.0", "v2.0.0", 1},
      {"v2.0.0", "v2.0.0", 0},
      {"v1.10.0", "v1.9.0", 1},
      {"v10.0.0", "v9.99.99", 1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-beta.11", "v1.0.0-rc.1", -1},
      {"v1.0.0-1", "v1.0.0-a", -1},
      {"v1.0.0+a", "v1.0.0+b", 0},
  };
  for (const auto& c : cases) {
    // Only the sign of the comparison is relied on, so its size may change freely.
    const auto sign = [](int x) { return (x > 0) - (x < 0); };
    EXPECT_EQ(sign(CompareVersions(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, or an ordering built on the comparison would
    // contradict itself.
    EXPECT_EQ(sign(CompareVersions(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateURLTest, DownloadAddressForm) {
  struct Case {
    std::string_view url;
    bool want;
  };
  // The scheme is matched without regard to case. User information is refused with or without a
  // password, and a fragment is refused even when nothing follows the "#".
  const std::vector<Case> cases = {
      {"https://updates.example/movra-2.1.0", true},
      {"HTTPS://updates.example:8443/a?b=c", true},
      {"http://127.0.0.1:8080/pkg", true},
      {"https://user@updates.example/pkg", false},
      {"https://user:pw@updates.example/pkg", false},
      {"https://updates.example/pkg#part", false},
      {"https://updates.example/pkg#", false},
      {"ftp://updates.example/pkg", false},
      {"file:///tmp/pkg", false},
      {"https://:443/pkg", false},
      {"/relative/pkg", false},
      {"", false},
      {"https://up dates.example/pkg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUpdateDownloadURL(c.url), c.want) << c.url;
}

TEST(UpdateURLTest, RedirectRule) {
  const std::string a = "https://a.example/1";
  struct Case {
    const char* name;
    // The addresses requested so far, the original one included, so one entry means that no
    // redirect has been followed yet.
    std::vector<std::string> made;
    std::string next;
    bool want;
  };
  // Four redirects are allowed: with four addresses made the next is the fourth and passes, with
  // five it is refused. Leaving https for http is refused, while a chain that began with http may
  // stay there or move up. The next address must also be a valid download address by itself.
  const std::vector<Case> cases = {
      {"first redirect", {a}, "https://b.example/2", true},
      {"fourth redirect", {a, a, a, a}, "https://b.example/5", true},
      {"fifth redirect", {a, a, a, a, a}, "https://b.example/6", false},
      {"https to http", {a}, "http://b.example/2", false},
      {"http to https", {"http://a.example/1"}, "https://b.example/2", true},
      {"http to http", {"http://a.example/1"}, "http://b.example/2", true},
      {"invalid next", {a}, "ftp://b.example/2", false},
      {"user information", {a}, "https://u@b.example/2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FollowUpdateRedirect(c.made, c.next), c.want) << c.name;
}

// Only "ru" and "zh" have a tag of their own here; the rest, including the empty text and the
// setting "auto", get "en-US".
TEST(UpdateURLTest, AcceptLanguage) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"ru", "ru-RU"}, {"zh", "zh-CN"}, {"en", "en-US"},
      {"de", "en-US"}, {"", "en-US"},   {"auto", "en-US"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(UpdateAcceptLanguage(in), want) << in;
}

// The tray listeners and the diagnostics of a service that never ran.
class TrayFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/workspace-tray-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Construction makes no network traffic and Run is never started, so no server needs to listen
    // at this address.
    auto s = WorkspaceService::New(testing::LocalOptions(root_, "127.0.0.1:1"));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
  }
  void TearDown() override {
    // The service's destructor shuts it down, so it must go before the folder it was given is
    // deleted.
    service_.reset();
    fs::remove_all(root_);
  }
  fs::path root_;
  std::unique_ptr<WorkspaceService> service_;
};

TEST_F(TrayFeedTest, SignalsCoalesceAndUnsubscribeCloses) {
  auto [ch, unsubscribe] = service_->SubscribeTrayActivity();
  // The current state is drawn at once.
  EXPECT_TRUE(ch.TryRecv().has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
  // The channel has room for one signal, so ten wake-ups without a reader leave one to receive. A
  // listener must therefore read the current state after a signal and not count signals.
  for (int i = 0; i < 10; ++i) service_->SignalTrayActivity();
  EXPECT_TRUE(ch.TryRecv().has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
  // Another listener is woken as well, and each keeps its own signal.
  auto [other, unsubscribe_other] = service_->SubscribeTrayActivity();
  (void)other.TryRecv();
  service_->SignalTrayActivity();
  EXPECT_TRUE(ch.TryRecv().has_value());
  EXPECT_TRUE(other.TryRecv().has_value());

  // The listener's last signal was taken above, so the Recv that follows can return empty only
  // because the channel was closed.
  unsubscribe();
  EXPECT_FALSE(ch.Recv().has_value());  // closed: does not block
  unsubscribe();                        // a second call does nothing
  // Signalling after one listener has left must skip its closed channel and still reach the other.
  service_->SignalTrayActivity();
  EXPECT_TRUE(other.TryRecv().has_value());
  unsubscribe_other();
}

TEST_F(TrayFeedTest, ActivityFollowsTheLanguageSetting) {
  // With no share and no sessions the three counts are 0, which leaves the language as the one
  // value that can change.
  EXPECT_EQ(service_->GetTrayActivity(), (TrayActivity{0, 0, 0, "auto"}));
  auto settings = service_->GetSettings();
  settings.language = "ru";
  ASSERT_TRUE(service_->SaveSettings(settings).has_value());
  EXPECT_EQ(service_->GetTrayActivity(), (TrayActivity{0, 0, 0, "ru"}));
}

// Before a first probe pass both calls give an empty list, not an error.
TEST_F(TrayFeedTest, NoDiagnosticsBeforeAnyPass) {
  EXPECT_TRUE(service_->GetRelayDiagnostics().empty());
  EXPECT_TRUE(service_->GetNetworkStatus().empty());
}

}  // namespace
}  // namespace movra::workspace
