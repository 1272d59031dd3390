// Connections between two whole workspaces as their users make them (road.h): both sign in
// through the page, the sharing user shares the adapter with a password and answers each request
// by hand, the connecting user connects by share ID and password. Ping, HTTP and iperf3 cross
// the connecting workspace's TAP to the sharing side's segment; either side ends the session
// through its page; the connecting page's history lists it and the sharing page finds the
// session it served by its ID (its history is only of its own account's connections). Signing out
// on the connecting side closes its sessions at the control server while the share stays up; a
// declined request reaches the asker as a refused session.
//
// Skips without root, namespaces, ip, ss, ping, iperf3, curl or python3.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "road.h"

namespace movra::wse2e {
namespace {

using namespace std::chrono_literals;

constexpr char kSharePassword[] = "604127";
constexpr char kEmailA[] = "a@example.com";
constexpr char kEmailB[] = "b@example.com";
constexpr char kAccountPasswordA[] = "a-account-secret";
constexpr char kAccountPasswordB[] = "b-account-secret";

// A page event's payload as the text it carried.
std::string PayloadText(const core::Json& payload) {
  return payload.is_string() ? payload.get<std::string>() : payload.dump();
}

class AccountRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a node that ended must not end the test through its pipe
    std::string skip;
    auto made = Road::Make({.node_executable = MOVRA_WORKSPACE_NODE}, &skip);
    ASSERT_TRUE(made) << made.error().Text();
    if (!*made) GTEST_SKIP() << skip;
    road_ = std::move(*made);
    ASSERT_TRUE(road_->Server().AddUser("", kEmailA, kAccountPasswordA));
    ASSERT_TRUE(road_->Server().AddUser("", kEmailB, kAccountPasswordB));
  }
  void TearDown() override {
    // A node that ends otherwise than by its "quit" (a crash, a sanitizer's report) fails the
    // case.
    if (road_) {
      auto quit = road_->QuitNodes();
      EXPECT_TRUE(quit) << quit.error().Text();
    }
    road_.reset();
  }

  Node& A() { return road_->Sharing(); }
  Node& B() { return road_->Connecting(); }

  // Both users sign in through their pages; A shares its adapter with the password, each request
  // waiting for A's answer; B connects with this transport policy.
  void SignInAndShareByHand(const std::string& policy) {
    for (auto [node, email, password] : {std::tuple{&A(), kEmailA, kAccountPasswordA},
                                         std::tuple{&B(), kEmailB, kAccountPasswordB}}) {
      const core::Json login{{"username", email},
                             {"password", password},
                             {"rememberPassword", false},
                             {"replaceExisting", false}};
      auto signed_in = node->Call("Login", core::Json::array({login}));
      ASSERT_TRUE(signed_in) << email << ": " << signed_in.error().Text();
      auto user = node->Call("GetUserInfo", core::Json::array());
      ASSERT_TRUE(user) << user.error().Text();
      EXPECT_EQ(Text(*user, "email"), email) << user->dump();
    }
    auto shared = Reshare(
        *road_, {{"password", kSharePassword}, {"manualAccept", true}, {"maxConnections", 4}});
    ASSERT_TRUE(shared) << shared.error().Text();
    auto settings = B().Call("GetSettings", core::Json::array());
    ASSERT_TRUE(settings && settings->is_object());
    (*settings)["transportPolicy"] = policy;
    auto saved = B().Call("SaveSettings", core::Json::array({*settings}));
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  // B connects to A's share with the password; A's page hears the request. The session's ID,
  // empty on failure.
  std::string Ask() {
    const size_t mark = A().Mark();
    auto asked =
        B().Call("Connect", core::Json::array({road_->SharingID(), std::string(kSharePassword)}));
    EXPECT_TRUE(asked) << asked.error().Text();
    if (!asked) return {};
    auto request = A().EventSince(mark, "share:request", nullptr, 20s);
    EXPECT_TRUE(request) << request.error().Text() << A().Dump();
    if (!request) return {};
    const std::string id = PayloadText(*request);
    // The request names the session; A's page shows who asks in that session's record, and B's
    // page has the same session as its own.
    auto incoming = A().Call("GetIncomingSessions", core::Json::array());
    EXPECT_TRUE(incoming) << incoming.error().Text();
    if (!incoming) return {};
    const core::Json offer = SessionIn(*incoming, id);
    EXPECT_EQ(Text(offer, "status"), "WaitingAccept") << incoming->dump();
    EXPECT_EQ(Text(offer, "manualAccept"), "true") << offer.dump();
    EXPECT_EQ(Text(offer, "shareId"), road_->ConnectingID()) << offer.dump();
    // The server waits for A's answer.
    auto session = road_->Server().SessionOf(id);
    EXPECT_TRUE(session) << id;
    if (session) {
      EXPECT_EQ(session->status(), "WaitingAccept");
      EXPECT_EQ(Text(offer, "clientId"), session->client_uuid()) << offer.dump();
    }
    auto outgoing = B().Call("GetOutgoingSessions", core::Json::array());
    EXPECT_TRUE(outgoing && HasSession(*outgoing, id))
        << (outgoing ? outgoing->dump() : outgoing.error().Text());
    return id;
  }

  // Ask, and A accepts through its page; the session's ID once the server has it connected with
  // the transport the policy plans (empty on failure).
  std::string AskAndAccept(const std::string& transport) {
    const std::string id = Ask();
    if (id.empty()) return {};
    auto accepted = A().Call("RespondToConnection", core::Json::array({id, true}));
    EXPECT_TRUE(accepted) << accepted.error().Text();
    auto connected = road_->Server().WaitForSessionStatus(id, "Connected", 45s);
    EXPECT_TRUE(connected) << connected.error().Text() << B().Dump();
    if (!connected) return {};
    EXPECT_EQ(connected->transport(), transport);
    EXPECT_FALSE(road_->MemberTAP().empty()) << "no link holds " << kMemberIP;
    return id;
  }

  // Waits until the page's list (method) no longer holds the session; whether it went.
  bool Drops(Node& node, const char* method, const std::string& id) {
    auto gone = node.Until(
        method, [&](const core::Json& l) { return !HasSession(l, id); }, 10s);
    EXPECT_TRUE(gone) << method << ": " << gone.error().Text();
    return gone.has_value();
  }

  // The session as the node's history files it, waiting for it at most 10 s (null: never).
  core::Json FiledSession(Node& node, const std::string& id) {
    auto history = node.Until(
        "GetConnectionHistory", [&](const core::Json& l) { return HasSession(l, id); }, 10s);
    EXPECT_TRUE(history) << history.error().Text();
    return history ? SessionIn(*history, id) : core::Json();
  }

  // The session as the sharing node's page details it once it has ended, waiting for that at
  // most 10 s (null: never).
  core::Json ServedSession(Node& node, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto detail = node.Call("GetSessionDetail", core::Json::array({id}));
      if (detail && Text(*detail, "status") == "Closed") return *detail;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "no ended session " << id << ": "
                      << (detail ? detail->dump() : detail.error().Text());
        return nullptr;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The session at the server and what each device reported of it, for failure messages.
  std::string Reported(const std::string& id) {
    auto session = road_->Server().SessionOf(id);
    std::string out = "session: " + (session ? session->ShortDebugString() : "gone");
    for (const auto& c : road_->Server().Commands()) {
      if (c.command.has_result() && c.command.result().session_id() == id) {
        out += fmt::format("\n  {}: {}", c.device_uuid, c.command.result().ShortDebugString());
      }
    }
    for (const auto& c : road_->Server().Calls()) {
      if (c.method == "SessionClose" || c.method == "Logout") {
        out += fmt::format("\n  {} {} -> {} {}", c.method, c.request, static_cast<int>(c.code),
                           c.message);
      }
    }
    return out;
  }

  std::unique_ptr<Road> road_;
};

struct PolicyCase {
  const char* name;
  const char* policy;
  const char* transport;  // what the server plans for it
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class AccountRoadPolicy : public AccountRoad, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(AccountRoadPolicy, SignedInConnectionCarriesTrafficAndEitherSideEndsIt) {
  SignInAndShareByHand(GetParam().policy);
  if (HasFatalFailure()) return;

  // A wrong password is refused with the server's word before anything reaches A.
  const size_t before_wrong = A().Mark();
  auto wrong = B().Call("Connect", core::Json::array({road_->SharingID(), std::string("000000")}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "InvalidSharePassword");
  auto none = B().Call("GetOutgoingSessions", core::Json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << none->dump();

  const std::string first = AskAndAccept(GetParam().transport);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(A().EventSince(
      before_wrong, "share:request", [&](const core::Json& p) { return PayloadText(p) != first; },
      0ms))
      << "the refused password reached A's page";

  ASSERT_TRUE(road_->PingLan()) << B().Dump();
  auto page = road_->Net().In(Role::kConn,
                              fmt::format("curl -sf --max-time 10 http://{}:{}/{}", ethe2e::kLanIP,
                                          ethe2e::kWebPort, road_->Net().WebFile()));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, road_->Net().WebContent());
  for (bool reverse : {false, true}) {
    auto bps = Iperf(road_->Net(), Role::kConn, 2, reverse);
    ASSERT_TRUE(bps) << bps.error().Text();
    EXPECT_GT(*bps, 1e6);
    std::printf("%s: iperf3 %s %.1f Mbit/s\n", GetParam().name, reverse ? "lan->conn" : "conn->lan",
                *bps / 1e6);
  }

  // Both pages list the session, each from its own side.
  auto outgoing = B().Call("GetOutgoingSessions", core::Json::array());
  auto incoming = A().Call("GetIncomingSessions", core::Json::array());
  ASSERT_TRUE(outgoing && incoming);
  EXPECT_EQ(Text(SessionIn(*outgoing, first), "shareId"), road_->SharingID()) << outgoing->dump();
  EXPECT_EQ(Text(SessionIn(*incoming, first), "shareId"), road_->ConnectingID())
      << incoming->dump();

  // B ends the first session, A the second (its share tab's disconnect); each time the TAP goes,
  // both pages drop the session and the share keeps running.
  struct Ending {
    const char* who;
    Node* node;
  };
  std::vector<std::string> ended;
  for (const Ending& e : {Ending{"B", &B()}, Ending{"A", &A()}}) {
    const std::string id = ended.empty() ? first : AskAndAccept(GetParam().transport);
    ASSERT_FALSE(id.empty()) << e.who;
    if (!ended.empty()) {
      EXPECT_TRUE(road_->PingLan()) << e.who << B().Dump();
    }
    auto closed = e.node->Call("Disconnect", core::Json::array({id}));
    ASSERT_TRUE(closed) << e.who << ": " << closed.error().Text();
    auto at_server = road_->Server().WaitForSessionStatus(id, "Closed", 10s);
    EXPECT_TRUE(at_server) << e.who << ": " << at_server.error().Text();
    EXPECT_TRUE(road_->WaitTAPGone(8s)) << e.who << ": the TAP outlived the session";
    EXPECT_TRUE(Drops(B(), "GetOutgoingSessions", id)) << e.who;
    EXPECT_TRUE(Drops(A(), "GetIncomingSessions", id)) << e.who;
    EXPECT_TRUE(ShareOnline(A())) << e.who;
    ended.push_back(id);
  }

  // B's history names both sessions. A's page history holds only the connections A's account
  // made, so it leaves them out; A filed each one it served, and its page finds them by ID.
  auto a_history = A().Call("GetConnectionHistory", core::Json::array());
  ASSERT_TRUE(a_history) << a_history.error().Text();
  for (const std::string& id : ended) {
    const core::Json filed = FiledSession(B(), id);
    EXPECT_EQ(Text(filed, "status"), "Closed") << filed.dump();
    EXPECT_EQ(Text(filed, "shareId"), road_->SharingID()) << filed.dump();
    EXPECT_FALSE(HasSession(*a_history, id)) << a_history->dump();
    const core::Json served = ServedSession(A(), id);
    EXPECT_EQ(Text(served, "status"), "Closed") << served.dump();
    EXPECT_EQ(Text(served, "shareId"), road_->ConnectingID()) << served.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, AccountRoadPolicy,
                         ::testing::Values(PolicyCase{"relay", "relay_only", "relay"},
                                           PolicyCase{"direct", "p2p_only", "p2p"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountRoad, SignOutClosesTheConnectingSidesSessionsAtTheServer) {
  SignInAndShareByHand("relay_only");
  if (HasFatalFailure()) return;
  const std::string id = AskAndAccept("relay");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(road_->PingLan()) << B().Dump();

  // The sign-out drops B's path at once and closes the session at the server. The sharing side
  // may see the path break first and report it, so that the server plans the session again and
  // B, which no longer knows it, refuses the plan: the session then ends "Failed" with B's word
  // "SessionExpired" (and B, told of the end, has nothing left to close). Either way the server
  // has it ended.
  auto out = B().Call("Logout", core::Json::array());
  ASSERT_TRUE(out) << out.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<control::v1::Session> session;
  for (;;) {
    session = road_->Server().SessionOf(id);
    const std::string status = session ? session->status() : "";
    if (status == "Closed" || status == "Failed" || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->status() == "Closed" ||
              (session->status() == "Failed" && session->reason() == "SessionExpired"))
      << Reported(id);
  EXPECT_TRUE(road_->WaitTAPGone(8s)) << "the TAP outlived the sign-out";
  auto outgoing = B().Call("GetOutgoingSessions", core::Json::array());
  ASSERT_TRUE(outgoing);
  EXPECT_FALSE(HasSession(*outgoing, id)) << outgoing->dump();
  EXPECT_TRUE(Drops(A(), "GetIncomingSessions", id)) << Reported(id) << A().Dump();
  EXPECT_TRUE(ShareOnline(A()));

  // B is signed out: its page shows nobody, and connecting again needs a sign-in.
  auto user = B().Call("GetUserInfo", core::Json::array());
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->is_null()) << user->dump();
  auto again =
      B().Call("Connect", core::Json::array({road_->SharingID(), std::string(kSharePassword)}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "AuthenticationRequired");
}

TEST_F(AccountRoad, DeclinedRequestReachesTheAskerAsRefused) {
  SignInAndShareByHand("relay_only");
  if (HasFatalFailure()) return;
  const size_t mark = B().Mark();
  const std::string id = Ask();
  ASSERT_FALSE(id.empty());
  auto declined = A().Call("RespondToConnection", core::Json::array({id, false}));
  ASSERT_TRUE(declined) << declined.error().Text();

  // B's page hears the end of its session and shows it refused by the sharing user.
  auto closed = B().EventSince(
      mark, "session:closed", [&](const core::Json& p) { return PayloadText(p) == id; }, 10s);
  EXPECT_TRUE(closed) << closed.error().Text() << B().Dump();
  const core::Json filed = FiledSession(B(), id);
  EXPECT_EQ(Text(filed, "status"), "Failed") << filed.dump();
  EXPECT_EQ(Text(filed, "reason"), "ConnectionRejected") << filed.dump();
  EXPECT_TRUE(Drops(B(), "GetOutgoingSessions", id));
  EXPECT_TRUE(Drops(A(), "GetIncomingSessions", id));
  EXPECT_TRUE(road_->MemberTAP().empty()) << "a declined session made a TAP";
  EXPECT_TRUE(ShareOnline(A()));
}

}  // namespace
}  // namespace movra::wse2e
