// movra_relayd as another process: it prints its address, serves TLS clients that trust the CA
// it wrote, and stops every session on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "net/tls.h"
#include "relay/peer_for_test.h"

extern char** environ;

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using testing::Create;
using testing::Join;
using testing::TestPeer;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  args.insert(args.begin(), MOVRA_RELAYD);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, MOVRA_RELAYD, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  return {pid, out[0]};
}

// The first line of the child's output, within timeout.
std::string FirstLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, int(left.count())) <= 0) return {};
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, size_t(n));
  }
  return line.substr(0, line.find('\n'));
}

// The exit code, or -1 when the child did not exit within timeout (it is then killed).
int Reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Relayd, ServesUntilTerminated) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("relayd_test." + std::to_string(getpid()));
  ASSERT_TRUE(core::MakePrivateDir(dir));
  const std::string ca_file = dir / "ca.pem";

  Child relayd = Spawn({"--write-ca", ca_file, "--scale", "0.05", "--recovery-ms", "300"});
  ASSERT_GT(relayd.pid, 0);
  const std::string address = FirstLine(relayd.out, 10s);
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;

  auto ca = core::ReadFileLimited(ca_file, 1 << 20);
  ASSERT_TRUE(ca);
  net::TLSConfig client;
  client.use_system_roots = false;
  client.root_pems = {*ca};
  client.server_name = "127.0.0.1";
  auto dial = [&] {
    auto conn = net::DialTLS(core::Context::Background(), address, client);
    EXPECT_TRUE(conn) << conn.error().Text();
    return std::make_unique<TestPeer>(*conn);
  };

  auto owner = dial();
  ASSERT_TRUE(owner->Send(Create()));
  auto created = owner->Expect("created");
  ASSERT_TRUE(created) << created.error().Text();
  auto member = dial();
  ASSERT_TRUE(member->Send(Join(created->SessionID)));
  ASSERT_TRUE(member->Expect("joined"));

  ASSERT_EQ(kill(relayd.pid, SIGTERM), 0);
  EXPECT_TRUE(owner->Await("stopped", "server_stopping"));
  EXPECT_TRUE(member->Await("stopped", "server_stopping"));
  EXPECT_EQ(Reap(relayd.pid, 10s), 0);
  close(relayd.out);
  std::filesystem::remove_all(dir);
}

TEST(Relayd, RefusesToListenBeyondLoopback) {
  Child relayd = Spawn({"--listen", "0.0.0.0:0"});
  ASSERT_GT(relayd.pid, 0);
  EXPECT_EQ(Reap(relayd.pid, 10s), 2);
  close(relayd.out);
}

}  // namespace
}  // namespace movra::relay
