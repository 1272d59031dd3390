// Another gRPC stack against the server: grpc-js with proto-loader, reading the project's
// control.proto itself, makes the identity calls and a sign-in, in plain and TLS mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controlauth/token.h"
#include "tests/support/controlserver/controlserver.h"

// Starts the server inside the test process, adds one account, and hands its address, the proto
// folder and the credentials to a Node child as command-line arguments. The child makes the calls
// and answers with a single JSON document on standard output, which RunProgram collects and the
// test compares field by field. The server's own call record is then checked too, since it shows
// the metadata that really arrived.
extern char** environ;

namespace movra::controlserver {
namespace {

using namespace std::chrono_literals;

// A status of -1 means that the program never started; death by a signal gives 128 plus its
// number, so an overrun (SIGKILL, 9) gives 137.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program with a bound on its time; it is killed when it overruns.
RunResult RunProgram(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  RunResult r;
  int out[2];
  // Both ends close on exec, and only the duplicate on standard output stays open in the child.
  // Standard error is not captured.
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // The pointers lead into args, the function's own copy, which must stay unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go, or the read below would never see end of file after the child
  // exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll returns to the deadline check, which alone decides on the
    // kill.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    r.out.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class NodeClientTest : public ::testing::TestWithParam<bool> {};

TEST_P(NodeClientTest, SpeaksTheSchemaToAnotherStack) {
  Options o;
  o.tls = GetParam();
  auto server = ControlServer::Start(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE((*server)->AddUser("ann", "ann@example.com", "pw-one-1").has_value());

  std::vector<std::string> args = {MOVRA_NODE,
                                   MOVRA_NODE_CLIENT,
                                   (*server)->Address(),
                                   MOVRA_PROTO_DIR,
                                   std::string(controlauth::kDeviceChallengeTag),
                                   "ann",
                                   "pw-one-1"};
  // The CA file comes last, so that plain mode can leave it out without shifting the other
  // arguments.
  if (o.tls) args.push_back((*server)->CAFile().string());
  auto r = RunProgram(args, 60s);
  ASSERT_EQ(r.status, 0) << r.out;
  // With exceptions off, bad JSON gives a discarded value, so the test can fail with the raw
  // output shown.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;

  // NotFound (5) "DeviceNotFound" for the unknown device, then the full authentication.
  EXPECT_EQ(j["unknown"]["code"], 5);
  EXPECT_EQ(j["unknown"]["message"], "DeviceNotFound");
  EXPECT_EQ(j["register"]["code"], 0);
  EXPECT_EQ(j["challenge"]["code"], 0);
  EXPECT_EQ(j["challenge"]["nonce_length"], 32);
  EXPECT_EQ(j["authenticate"]["code"], 0) << j["authenticate"]["message"];
  // Unauthenticated (16) for a wrong password; the right one signs in.
  EXPECT_EQ(j["bad_login"]["code"], 16);
  EXPECT_EQ(j["bad_login"]["message"], "InvalidCredentials");
  EXPECT_EQ(j["login"]["code"], 0) << j["login"]["message"];
  EXPECT_EQ(j["login"]["email"], "ann@example.com");
  EXPECT_EQ(j["login"]["has_access_token"], true);
  EXPECT_EQ(j["user_info"]["code"], 0);
  EXPECT_EQ(j["user_info"]["username"], "ann");

  bool saw_login = false;
  for (const auto& c : (*server)->Calls()) {
    // The refused login is in the way here, so only a successful one counts.
    if (c.method != "Login" || c.code != grpc::StatusCode::OK) continue;
    saw_login = true;
    EXPECT_EQ(c.metadata.count("device-token"), 1u);
  }
  EXPECT_TRUE(saw_login);
}

INSTANTIATE_TEST_SUITE_P(Modes, NodeClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace movra::controlserver
