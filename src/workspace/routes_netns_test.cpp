// Root tests in namespaces that the test makes: the local address check against a real dummy
// (or ifb) interface (link names, never address labels; loopback and down links never conflict),
// the local address list, and a name lookup whose DNS server never answers, given up at 1 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "netadapter/shell_test_util.h"
#include "workspace/path.h"
#include "workspace/routes.h"
#include "workspace/routes_for_test.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
using netadapter::InNetns;
using netadapter::Shell;
using testing::A;
using testing::ConflictCase;
using testing::ExpectConflict;

class RoutesNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    ns_ = "mvws" + std::to_string(::getpid());
    ASSERT_TRUE(Shell("ip netns add " + ns_)) << "ip netns add";
    made_ = true;
    const std::string ip = "ip -n " + ns_ + " ";
    // A dummy link where the kernel has the driver, else ifb (the same shape for the check).
    for (const std::string name : {"mvw0", "mvwdown"}) {
      ASSERT_TRUE(Shell(ip + "link add " + name + " type dummy") ||
                  Shell(ip + "link add " + name + " type ifb"))
          << name;
    }
    for (const std::string cmd : {
             "link set lo up",
             "addr add 192.168.10.50/32 dev lo",
             "addr add 192.168.10.2/24 dev mvw0",
             "addr add 10.9.9.9/24 dev mvw0 label mvw0:wifi",
             "link set mvw0 up",
             "addr add 172.16.5.5/24 dev mvwdown",
         }) {
      ASSERT_TRUE(Shell(ip + cmd)) << cmd;
    }
  }
  void TearDown() override {
    if (made_) (void)Shell("ip netns del " + ns_);
  }

  std::string ns_;
  bool made_ = false;
};

TEST_F(RoutesNetnsTest, ConflictsNameTheLink) {
  const ConflictCase cases[] = {
      {"sharing PC address held",
       "10.50.0.1",
       {A("192.168.10.2")},
       RouteConflictInfo{"mvw0", "192.168.10.2"}},
      {"labelled address", "10.9.9.9", {}, RouteConflictInfo{"mvw0", "10.9.9.9"}},
      {"on loopback only", "192.168.10.50", {}, std::nullopt},
      {"on a down link only", "172.16.5.5", {}, std::nullopt},
      {"free", "10.50.0.1", {A("10.50.0.2")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = InNetns(ns_, [&] { return CheckWorkspaceAddresses(A(c.assigned), c.peers); });
    ExpectConflict(st, c.want);
  }
}

TEST_F(RoutesNetnsTest, NetAddrsAreSortedCIDRTexts) {
  auto addrs = InNetns(ns_, [] { return NetAddrs(); });
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  for (const std::string want :
       {"10.9.9.9/24", "127.0.0.1/8", "192.168.10.2/24", "192.168.10.50/32", "172.16.5.5/24"}) {
    EXPECT_NE(std::find(addrs->begin(), addrs->end(), want), addrs->end()) << want;
  }
  EXPECT_TRUE(std::is_sorted(addrs->begin(), addrs->end()));
}

// In a child process with its own mount and network namespaces: resolv.conf names a DNS server
// on loopback that reads queries and never answers, with the resolver's own timeout far beyond
// a second. The lookup must give up at its 1 s limit. Exit codes: 0 pass, 2 set-up failed,
// 3 too slow, 4 an answer came.
TEST(LookupIPv4Test, NeverAnsweringServerGivesUpAtTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
  char dir_tmpl[] = "/tmp/workspace-resolv-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
  const std::string conf = std::string(dir_tmpl) + "/resolv.conf";
  {
    std::ofstream f(conf);
    f << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(2);
    if (std::system("ip link set lo up") != 0) ::_exit(2);
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const auto start = std::chrono::steady_clock::now();
    auto got = LookupIPv4(core::Context::Background(), "never-answers.movra.test");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!got.empty()) ::_exit(4);
    if (took < 900ms || took > 1500ms) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::remove(conf.c_str());
  ::rmdir(dir_tmpl);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace movra::workspace
