// movra_relayd as another process: it prints its address, serves TLS clients that trust the CA
// it wrote, and stops every session on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "net/tls.h"
#include "relay/peer_for_test.h"
#include "tests/support/relayd/child_for_test.h"

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using testing::Create;
using testing::Join;
using testing::TestPeer;

movra::testing::ChildProcess Spawn(std::vector<std::string> args) {
  return movra::testing::SpawnChild(MOVRA_RELAYD, std::move(args));
}

TEST(Relayd, ServesUntilTerminated) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("relayd_test." + std::to_string(getpid()));
  ASSERT_TRUE(core::MakePrivateDir(dir));
  const std::string ca_file = dir / "ca.pem";

  // --scale 0.05 turns the relay's 10 s ping into 500 ms, while --recovery-ms is taken as given,
  // so the recovery window stays at 300 ms.
  movra::testing::ChildProcess relayd =
      Spawn({"--write-ca", ca_file, "--scale", "0.05", "--recovery-ms", "300"});
  ASSERT_GT(relayd.pid, 0);
  // The program prints its address only after writing the CA file, so this read both learns the
  // port the system chose and ensures that ca_file is there to load.
  const std::string address = movra::testing::ReadChildLine(relayd.fd, 10s);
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

  // The program takes SIGTERM with sigwait and closes the relay itself, which is what tells both
  // peers. Death by the signal would make ReapChild give -1 instead of 0.
  ASSERT_EQ(kill(relayd.pid, SIGTERM), 0);
  EXPECT_TRUE(owner->Await("stopped", "server_stopping"));
  EXPECT_TRUE(member->Await("stopped", "server_stopping"));
  EXPECT_EQ(movra::testing::ReapChild(relayd.pid, 10s), 0);
  close(relayd.fd);
  std::filesystem::remove_all(dir);
}

TEST(Relayd, RefusesToListenBeyondLoopback) {
  // The flag check turns this address down before a listener is opened, and usage errors exit with
  // 2. A program that went on serving would be killed after 10 s and give -1.
  movra::testing::ChildProcess relayd = Spawn({"--listen", "0.0.0.0:0"});
  ASSERT_GT(relayd.pid, 0);
  EXPECT_EQ(movra::testing::ReapChild(relayd.pid, 10s), 2);
  close(relayd.fd);
}

}  // namespace
}  // namespace movra::relay
