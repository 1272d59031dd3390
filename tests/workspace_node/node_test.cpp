// The workspace node as a process: its page methods through the bridge against a plain control
// server on loopback, its refusals of lines that are no calls, its files kept under its root
// (the same device after a restart), and its exit.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/controlserver/controlserver.h"
#include "workspace_node/node.h"

namespace movra::workspacenode {
namespace {

using namespace std::chrono_literals;

class WorkspaceNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-node-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto server = controlserver::ControlServer::Start({});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::unique_ptr<Node> StartNode() {
    auto node = Node::Start(MOVRA_WORKSPACE_NODE, (root_ / "node").string(), server_->Address());
    EXPECT_TRUE(node) << node.error().Text();
    return node ? std::move(*node) : nullptr;
  }
  // The share ID once the node's control connection is open.
  static std::string ConnectedShareID(Node& node) {
    auto state = node.Until(
        "GetAppState",
        [](const core::Json& s) {
          return Text(s, "controlConnected") == "true" && !Text(s, "shareId").empty();
        },
        20s);
    EXPECT_TRUE(state) << state.error().Text() << node.Dump();
    return state ? Text(*state, "shareId") : "";
  }

  std::filesystem::path root_;
  std::unique_ptr<controlserver::ControlServer> server_;
};

TEST_F(WorkspaceNodeTest, CallsRefusalsRestartAndExit) {
  auto node = StartNode();
  ASSERT_TRUE(node);
  const std::string share_id = ConnectedShareID(*node);
  ASSERT_EQ(share_id.size(), 9u) << share_id;

  // A call's arguments travel as the page sends them.
  auto settings = node->Call("GetSettings", core::Json::array());
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_TRUE(settings->is_object()) << settings->dump();

  struct Refused {
    const char* name;
    std::string line;
    std::string error_prefix;
    core::Json id;
  };
  const Refused refused[] = {
      {"unknown method", R"({"id":41,"method":"NoSuchMethod","args":[]})", "unknown method", 41},
      {"wrong argument kind", R"({"id":42,"method":"GetSessionDetail","args":[5]})",
       "invalid arguments", 42},
      {"window method", R"({"id":43,"method":"shell:close","args":[]})", "no window", 43},
      {"no method", R"({"id":44})", "a call needs", 44},
      {"not JSON", "GetAppState", "not a JSON object", nullptr},
  };
  for (const auto& c : refused) {
    auto answer = node->Raw(
        c.line, [](const core::Json& j) { return core::JsonFind(j, "error") != nullptr; }, 10s);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
    EXPECT_TRUE(Text(*answer, "error").starts_with(c.error_prefix))
        << c.name << ": " << answer->dump();
    EXPECT_EQ((*answer)["id"], c.id) << c.name;
  }
  // The node still serves after the refusals.
  EXPECT_TRUE(node->Call("GetAppState", core::Json::array()));

  EXPECT_TRUE(node->Quit(20s).Success());
  node.reset();

  // The identity and state stay under the root: the same device comes back.
  node = StartNode();
  ASSERT_TRUE(node);
  EXPECT_EQ(ConnectedShareID(*node), share_id);
  EXPECT_TRUE(node->Quit(20s).Success());
}

// Page events are found after a mark even when a call read them while it awaited its answer,
// and only those after the mark count.
TEST_F(WorkspaceNodeTest, EventsAfterAMark) {
  ASSERT_TRUE(server_->AddUser("", "n@example.com", "n-account-secret"));
  auto node = StartNode();
  ASSERT_TRUE(node);
  ASSERT_FALSE(ConnectedShareID(*node).empty());

  // The sign-in's "user:status" goes out before the call's answer, so the call reads it.
  const size_t before_login = node->Mark();
  const core::Json login{{"username", "n@example.com"}, {"password", "n-account-secret"}};
  auto signed_in = node->Call("Login", core::Json::array({login}));
  ASSERT_TRUE(signed_in) << signed_in.error().Text();
  const size_t after_login = node->Mark();
  EXPECT_TRUE(node->EventSince(before_login, "user:status", nullptr, 0ms)) << node->Dump();
  EXPECT_FALSE(node->EventSince(after_login, "user:status", nullptr, 300ms)) << node->Dump();
  // The payload decides too.
  EXPECT_FALSE(node->EventSince(
      before_login, "user:status", [](const core::Json& p) { return p == "no such payload"; },
      0ms));

  // The sign-out's event counts after the sign-in's mark.
  auto signed_out = node->Call("Logout", core::Json::array());
  ASSERT_TRUE(signed_out) << signed_out.error().Text();
  EXPECT_TRUE(node->EventSince(after_login, "user:status", nullptr, 0ms)) << node->Dump();
  EXPECT_TRUE(node->Quit(20s).Success());
}

}  // namespace
}  // namespace movra::workspacenode
