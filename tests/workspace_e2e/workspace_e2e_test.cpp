// Two whole workspaces sharing an Ethernet segment (tests/workspace_eth_e2e's road: each workspace
// a process of its own in a network namespace of its own, driven through the page's methods)
// while things go wrong under a running session, across a quit and a restart of both, and under
// a load of many members on one share.
//
// Every scenario starts with Connect: the session comes from the control server's hook (the
// connecting device opens it to the share, the sharing workspace accepts it automatically).
//
// Skips without root, namespaces, ip, ss, ping, iperf3, curl or python3.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "members.h"
#include "relay/server.h"
#include "road.h"

namespace movra::wse2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pb = ::movra::control::v1;

constexpr char kSharePassword[] = "357913";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSanitizerSlowdown = 4;
#else
constexpr double kSanitizerSlowdown = 1;
#endif

class WorkspaceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    // A node that ends otherwise than by its "quit" (a crash, a sanitizer's report) fails the
    // case.
    if (road_) {
      auto quit = road_->QuitNodes();
      EXPECT_TRUE(quit) << quit.error().Text();
    }
    road_.reset();
  }

  // Builds the road; false (with the case skipped) where namespaces cannot be made.
  bool MakeRoad(RoadOptions options = {}) {
    options.node_executable = MOVRA_WORKSPACE_NODE;
    std::string skip;
    auto made = Road::Make(options, &skip);
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return false;
    if (!*made) {
      skip_ = skip;
      return false;
    }
    road_ = std::move(*made);
    return true;
  }

  // The connecting workspace reaches the share with this transport policy and the lan host
  // answers through the session's TAP; the session ID.
  std::string Connect(const std::string& policy = "relay_only") {
    auto sid = road_->OpenSession(policy, 45s);
    EXPECT_TRUE(sid) << sid.error().Text();
    if (!sid) return {};
    EXPECT_TRUE(road_->PingLan()) << road_->Connecting().Dump();
    return *sid;
  }

  pb::Session ServerSession(const std::string& sid) {
    auto s = road_->Server().SessionOf(sid);
    EXPECT_TRUE(s) << sid;
    return s ? *s : pb::Session();
  }

  // The sharing page's record of the session, null when it lists none.
  core::Json Incoming(const std::string& sid) {
    auto list = road_->Sharing().Call("GetIncomingSessions", core::Json::array());
    EXPECT_TRUE(list) << list.error().Text();
    return list ? SessionIn(*list, sid) : core::Json(nullptr);
  }

  static bool Flag(const core::Json& j, const char* key) {
    const core::Json* v = core::JsonFind(j, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  }

  std::unique_ptr<Road> road_;
  std::string skip_;
};

#define MAKE_ROAD(...)                           \
  do {                                           \
    if (!MakeRoad(__VA_ARGS__)) {                \
      if (!skip_.empty()) GTEST_SKIP() << skip_; \
      return;                                    \
    }                                            \
  } while (0)

// While the control stream is down (cut and refused for a while) the ready data path keeps its
// traffic and the page shows the session reconnecting; once the stream is back the session is
// the same one, at the same relay epoch, and no new plan was needed.
TEST_F(WorkspaceE2ETest, ASessionOutlivesACutControlStream) {
  MAKE_ROAD();
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());
  const pb::Session before = ServerSession(sid);

  controlserver::Fault refuse;
  refuse.drop_stream = true;
  road_->Server().SetFault("Control", refuse);
  for (const auto& uuid : {before.server_uuid(), before.client_uuid()})
    ASSERT_TRUE(road_->Server().Drop(uuid));
  auto down = road_->Sharing().Until(
      "GetAppState", [](const core::Json& s) { return !Flag(s, "controlConnected"); }, 10s);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(Text(Incoming(sid), "status"), "Reconnecting");
  EXPECT_TRUE(road_->PingLan(3)) << "the ready path stopped with the control stream";

  road_->Server().ClearFaults();
  for (Node* node : {&road_->Sharing(), &road_->Connecting()}) {
    auto up = node->Until(
        "GetAppState", [](const core::Json& s) { return Flag(s, "controlConnected"); }, 30s);
    ASSERT_TRUE(up) << up.error().Text() << node->Dump();
  }
  // Recovery after the reconnection found the path ready: nothing to report, no new plan.
  std::this_thread::sleep_for(1s);
  const pb::Session after = ServerSession(sid);
  EXPECT_EQ(after.status(), "Connected");
  EXPECT_EQ(after.relay_epoch(), before.relay_epoch());
  auto listed = road_->Sharing().Until(
      "GetIncomingSessions",
      [&](const core::Json& l) { return Text(SessionIn(l, sid), "status") == "Connected"; }, 10s);
  EXPECT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(road_->PingLan(3));
}

// A restarted relay breaks every relayed connection: both sides report the transport failure,
// the server plans the session again (a higher relay epoch) and traffic flows once more through
// the new relay, still in the same session.
TEST_F(WorkspaceE2ETest, ASessionIsPlannedAgainAfterARelayRestart) {
  MAKE_ROAD();
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());
  const uint64_t epoch = ServerSession(sid).relay_epoch();

  ASSERT_TRUE(road_->RestartRelay());
  const auto deadline = Clock::now() + 45s;
  pb::Session now;
  do {
    std::this_thread::sleep_for(200ms);
    now = ServerSession(sid);
  } while ((now.relay_epoch() == epoch || now.status() != "Connected") && Clock::now() < deadline);
  ASSERT_EQ(now.status(), "Connected") << now.ShortDebugString();
  EXPECT_GT(now.relay_epoch(), epoch);
  EXPECT_TRUE(road_->PingLan()) << road_->Connecting().Dump();
  EXPECT_EQ(Text(Incoming(sid), "status"), "Connected");
}

// The connecting workspace dies mid-session: the share stays up, its member is freed (the
// session leaves the sharing page and the server), and the next member gets in.
TEST_F(WorkspaceE2ETest, AKilledMemberIsFreedAndTheShareStaysUp) {
  controlserver::Options server;
  server.session_lease = 5s;
  MAKE_ROAD({.server = server});
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());

  const auto killed = Clock::now();
  road_->KillConnecting();
  auto freed = road_->Sharing().Until(
      "GetIncomingSessions", [&](const core::Json& l) { return !HasSession(l, sid); }, 45s);
  EXPECT_TRUE(freed) << freed.error().Text() << road_->Sharing().Dump();
  const pb::Session ended = ServerSession(sid);
  EXPECT_TRUE(ended.status() == "Closed" || ended.status() == "Failed") << ended.ShortDebugString();
  std::printf("the killed member was freed in %.1f s: %s %s\n",
              std::chrono::duration<double>(Clock::now() - killed).count(), ended.status().c_str(),
              ended.reason().c_str());
  auto share = road_->Sharing().Call("GetShareState", core::Json::array());
  ASSERT_TRUE(share);
  EXPECT_TRUE(Flag(*share, "shareOnline")) << share->dump();

  // The member's TAP ended with its process; the member comes back as a new session.
  auto back = road_->StartNodes();
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(road_->WaitTAPGone(10s));
  EXPECT_FALSE(Connect().empty());
}

// The shared adapter goes down and comes back: the share keeps running and the lan host is
// reached through a session again.
TEST_F(WorkspaceE2ETest, TheShareComesBackWithItsAdapter) {
  MAKE_ROAD();
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());

  ASSERT_TRUE(
      road_->Net().In(Role::kShare, fmt::format("ip link set {} down", ethe2e::kShareLink)));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(road_->PingLan(1));
  ASSERT_TRUE(road_->Net().In(Role::kShare, fmt::format("ip link set {} up", ethe2e::kShareLink)));

  auto online = road_->Sharing().Until(
      "GetShareState", [](const core::Json& s) { return Flag(s, "shareOnline"); }, 20s);
  ASSERT_TRUE(online) << online.error().Text();
  // The session kept or planned again, or ended and opened anew: the lan is reached either way.
  const auto deadline = Clock::now() + 45s;
  bool reached = false;
  while (!reached && Clock::now() < deadline) {
    auto s = road_->Server().SessionOf(sid);
    if (s && (s->status() == "Closed" || s->status() == "Failed")) {
      ASSERT_TRUE(road_->WaitTAPGone(10s));
      reached = !Connect().empty();
      break;
    }
    reached = road_->PingLan(2);
  }
  EXPECT_TRUE(reached) << road_->Sharing().Dump();
  const pb::Session after = ServerSession(sid);
  std::printf("after the adapter came back the first session is %s %s at relay epoch %llu\n",
              after.status().c_str(), after.reason().c_str(),
              static_cast<unsigned long long>(after.relay_epoch()));
}

bool Contains(const std::filesystem::path& file, const std::string& secret) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(secret) != std::string::npos;
}

// Quit and start again: the settings, the share preference and the share itself come back from
// the files, and no file either workspace wrote holds the share password or a device token in
// the clear.
TEST_F(WorkspaceE2ETest, BothRestartWithTheirStateAndNoSecretInTheClear) {
  MAKE_ROAD({.share_password = kSharePassword});
  auto saved = road_->Connecting().Call("SaveSettings",
                                        core::Json::array({{{"theme", "light"},
                                                            {"language", "en"},
                                                            {"transportPolicy", "relay_only"},
                                                            {"maxConnections", 16}}}));
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string sid = Connect();
  ASSERT_FALSE(sid.empty());
  auto settings = road_->Connecting().Call("GetSettings", core::Json::array());
  auto preference = road_->Sharing().Call("GetSharePreference", core::Json::array());
  auto state = road_->Sharing().Call("GetAppState", core::Json::array());
  ASSERT_TRUE(settings && preference && state);
  EXPECT_EQ(Text(*settings, "theme"), "light") << settings->dump();
  EXPECT_EQ(Text(*preference, "password"), kSharePassword) << preference->dump();

  ASSERT_TRUE(road_->QuitNodes());
  auto restarted = road_->StartNodes();
  ASSERT_TRUE(restarted) << restarted.error().Text();
  auto settings_again = road_->Connecting().Call("GetSettings", core::Json::array());
  ASSERT_TRUE(settings_again);
  EXPECT_EQ(*settings_again, *settings);
  auto preference_again = road_->Sharing().Call("GetSharePreference", core::Json::array());
  ASSERT_TRUE(preference_again);
  EXPECT_EQ(*preference_again, *preference);
  // The quit withdrew the share; the page offers the last one again, with the same share ID,
  // and starts it from what it shows.
  auto state_again = road_->Sharing().Call("GetAppState", core::Json::array());
  ASSERT_TRUE(state_again);
  EXPECT_FALSE(Flag(*state_again, "shareEnabled")) << state_again->dump();
  EXPECT_EQ((*state_again)["shareConfig"], (*state)["shareConfig"]);
  EXPECT_EQ(Text(*state_again, "shareId"), Text(*state, "shareId"));
  core::Json config = (*state_again)["shareConfig"];
  config["password"] = Text(*preference_again, "password");
  auto started = road_->Sharing().Call("StartShare", core::Json::array({config}));
  ASSERT_TRUE(started) << started.error().Text();
  auto online = road_->Sharing().Until(
      "GetShareState", [](const core::Json& s) { return Flag(s, "shareOnline"); }, 20s);
  ASSERT_TRUE(online) << online.error().Text() << road_->Sharing().Dump();
  ASSERT_TRUE(road_->WaitTAPGone(10s));
  EXPECT_FALSE(Connect().empty());

  std::set<std::string> secrets = {kSharePassword};
  for (const auto& call : road_->Server().Calls()) {
    for (auto [key, value] : call.metadata)
      if (key == "device-token" && !value.empty()) secrets.insert(value);
  }
  EXPECT_GT(secrets.size(), 1u) << "no device token was seen";
  const auto files = road_->NodeFiles();
  EXPECT_FALSE(files.empty());
  for (const auto& file : files) {
    for (const auto& secret : secrets)
      EXPECT_FALSE(Contains(file, secret)) << file << " holds " << secret.substr(0, 12) << "...";
  }
}

// 128 members on one share through the relay: every one gets in, all hold together for a while
// (the first past the share's switchboard's limit for a member's first message), the sharing page
// lists them all, and GetAppState stays quick with them (against one member).
// Bounded: 128 members, each step with its own deadline, the whole within the test's timeout.
TEST_F(WorkspaceE2ETest, OneShareHolds128RelayedMembers) {
  constexpr int kMembers = 128;
  MAKE_ROAD({.max_connections = kMembers});
  auto made = Members::Make(*road_, kMembers);
  ASSERT_TRUE(made) << made.error().Text();
  Members& members = **made;
  auto first = members.Connect(0, 1);
  ASSERT_TRUE(first) << first.error().Text() << road_->Sharing().Dump();
  const auto first_connected = Clock::now();
  const AppStateTimes one = TimeAppState(road_->Sharing(), 20);
  ASSERT_TRUE(one.ok);

  const auto started = Clock::now();
  auto rest = members.Connect(1, kMembers);
  ASSERT_TRUE(rest) << rest.error().Text() << road_->Sharing().Dump();
  const double setup_s = std::chrono::duration<double>(Clock::now() - started).count();

  // Holding: after a while every session is still connected and listed.
  std::this_thread::sleep_until(std::max<Clock::time_point>(
      Clock::now() + 5s, first_connected + relay::Timings{}.first_message + 1s));
  auto listed = road_->Sharing().Call("GetIncomingSessions", core::Json::array());
  ASSERT_TRUE(listed) << listed.error().Text();
  for (size_t i = 0; i < members.Size(); ++i) {
    const std::string& sid = members.SessionID(i);
    EXPECT_EQ(ServerSession(sid).status(), "Connected") << sid;
    EXPECT_EQ(Text(SessionIn(*listed, sid), "status"), "Connected") << sid;
  }
  const AppStateTimes many = TimeAppState(road_->Sharing(), 20);
  ASSERT_TRUE(many.ok);
  std::printf(
      "%d more members connected in %.1f s; GetAppState median/max %.2f/%.2f ms with one "
      "session, %.2f/%.2f ms with %d\n",
      kMembers - 1, setup_s, one.median_ms, one.max_ms, many.median_ms, many.max_ms, kMembers);
  // Loose enough for a small, busy machine (and four times that under the sanitizers, which
  // make the records' building some twenty times slower): the page redraws from this after
  // every event.
  EXPECT_LT(many.median_ms, 250.0 * kSanitizerSlowdown);
  EXPECT_LT(many.max_ms, 2000.0 * kSanitizerSlowdown);

  members.Close();
  auto emptied = road_->Sharing().Until(
      "GetIncomingSessions", [](const core::Json& l) { return l.is_array() && l.empty(); }, 30s);
  EXPECT_TRUE(emptied) << emptied.error().Text();
  auto share = road_->Sharing().Call("GetShareState", core::Json::array());
  ASSERT_TRUE(share);
  EXPECT_TRUE(Flag(*share, "shareOnline")) << share->dump();
}

}  // namespace
}  // namespace movra::wse2e
