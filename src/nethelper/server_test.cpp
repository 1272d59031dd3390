// The network helper as the program starts it: over its socket pair, in a network namespace the
// test makes, with the users and groups the test makes. Needs root; skips without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "netadapter/helper_client.h"
#include "netadapter/shell_test_util.h"
#include "nethelper/server.h"
#include "platform/process.h"

namespace movra::nethelper {
namespace {

using netadapter::HelperReply;
using netadapter::InNetns;
using netadapter::NetHelper;
using netadapter::Shell;

// The process id keeps parallel test runs apart and the counter, shared by all stems, keeps names
// within a run apart: with pid 1234 the first call for "mvh" gives mvh1234x1 and the next call
// ends in x2.
std::string Unique(std::string_view stem) {
  static int counter = 0;
  return fmt::format("{}{}x{}", stem, ::getpid(), ++counter);
}

bool Root() { return ::geteuid() == 0; }

// A namespace of the test's own, removed with the fixture.
class Netns {
 public:
  Netns() : name_(Unique("mvh")) { ok_ = Shell("ip netns add " + name_).has_value(); }
  ~Netns() { (void)Shell("ip netns del " + name_); }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  // The command is wrapped in single quotes for sh, so it must contain none itself; double quotes,
  // && and pipes pass through and run inside the namespace.
  std::optional<std::string> Run(const std::string& command) const {
    return Shell(fmt::format("ip netns exec {} sh -c '{}'", name_, command));
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// The helper is started inside the callback because a child process takes the network namespace of
// the thread that spawns it; started outside, it would act on the machine's own links. A failed
// start yields null, which the fixture asserts on.
std::shared_ptr<NetHelper> StartIn(const Netns& ns) {
  return InNetns(ns.Name(), [] {
    netadapter::HelperOptions options;
    options.executable = MOVRA_NETHELPER;
    auto helper = NetHelper::Start(options);
    EXPECT_TRUE(helper) << helper.error().Text();
    return helper ? *helper : nullptr;
  });
}

// Turns the parsed reply back into its text form for the tests. A descriptor that came with it
// moves to fd when the caller gives one, and the caller must hold it for as long as a TAP is to
// live.
std::string Send(NetHelper& helper, std::string_view message, platform::UniqueFd* fd = nullptr) {
  auto answer = helper.Exchange(message);
  if (!answer) return "failed: " + answer.error().Text();
  if (fd != nullptr) *fd = std::move(answer->second);
  return netadapter::FormatHelperReply(answer->first);
}

// Reduces a reply to what the tests compare: "ok", "errno 17" for an errno passed on with value
// 17, or the error code without its message text.
std::string CodeOf(const std::string& reply) {
  auto parsed = netadapter::ParseHelperReply(reply);
  if (!parsed) return "unparsed";
  if (parsed->kind == HelperReply::Kind::kOk) return "ok";
  if (parsed->kind == HelperReply::Kind::kErrno) return fmt::format("errno {}", parsed->value);
  return parsed->code;
}

class NetHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Root()) GTEST_SKIP() << "needs root to make network namespaces";
    ns_ = std::make_unique<Netns>();
    if (!ns_->Ok()) GTEST_SKIP() << "cannot make a network namespace";
    helper_ = StartIn(*ns_);
    ASSERT_TRUE(helper_);
  }
  // Declared before helper_ so that it is destroyed after it: the helper is let go first, then the
  // namespace is deleted.
  std::unique_ptr<Netns> ns_;
  std::shared_ptr<NetHelper> helper_;
};

TEST(NetHelperStart, RefusesAStartWithoutItsSocket) {
  // Two wrong starts: no arguments with a null standard input, then a real socket with an
  // argument. Both must end with exit code 2 and the hint on standard error.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--tap"}}) {
    platform::SpawnOptions spawn;
    spawn.executable = MOVRA_NETHELPER;
    spawn.args = args;
    spawn.stdin_mode = args.empty() ? platform::Stdio::kNull : platform::Stdio::kSocket;
    spawn.stderr_mode = platform::Stdio::kPipe;
    auto process = platform::Process::Spawn(spawn);
    ASSERT_TRUE(process);
    auto err = (*process)->TakeStderr();
    std::string text;
    char buf[512];
    // Read to the end of the pipe before Wait: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(err.Get(), buf, sizeof(buf))) > 0;) text.append(buf, n);
    auto status = (*process)->Wait(core::Context::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2) << text;
    EXPECT_NE(text.find("started by movra"), std::string::npos) << text;
  }
}

TEST_F(NetHelperTest, RefusesMalformedAndUnknownRequestsAndGoesOn) {
  // rfind with position 0 matches only at the start, so this tests for a prefix. One helper gets
  // the messages in turn, so each later reply also shows that the refusal before it did not end
  // the process.
  for (const char* message : {"format /dev/sda", "tap", "link 0 up", "capture a b", "tap x\tnew",
                              "addr-add 3 10.0.0.1/40"})
    EXPECT_EQ(Send(*helper_, message).rfind("error helper_failed ", 0), 0u) << message;
  EXPECT_EQ(Send(*helper_, std::string(700, 'x')).rfind("error helper_failed ", 0), 0u);
  EXPECT_TRUE(helper_->Alive());
}

TEST_F(NetHelperTest, ChangesOnlyTheTAPsItOpened) {
  // dum0 must be up: the kernel refuses routes on a link that is down, and the empty route list at
  // the end would then prove nothing about the helper. Movra-01 gets a slot name but no alias.
  ASSERT_TRUE(
      ns_->Run("ip link add dum0 type veth peer name dum1 && ip link set dum0 up && "
               "ip tuntap add dev Movra-01 mode tap"));
  // The one-line form starts with the index, as in "3: dum0@dum1: ...", so the field before the
  // first colon is the number.
  auto dummy = ns_->Run("ip -o link show dum0 | cut -d: -f1");
  ASSERT_TRUE(dummy);
  const int dum0 = std::stoi(*dummy);
  for (const auto& message :
       {fmt::format("link {} down", dum0), fmt::format("addr-add {} 10.9.0.1/24", dum0),
        fmt::format("route-add {} 10.8.0.0/16 5", dum0), fmt::format("link {} up", 1)})
    EXPECT_EQ(CodeOf(Send(*helper_, message)), "adapter_unavailable") << message;
  // An unmarked link under a slot name is someone else's; a name that is no slot's is refused.
  EXPECT_EQ(CodeOf(Send(*helper_, "tap Movra-01 attach")), "adapter_unavailable");
  EXPECT_EQ(CodeOf(Send(*helper_, "tap tap7 new")), "adapter_unavailable");
  auto addresses = ns_->Run("ip -o -4 addr show dev dum0");
  ASSERT_TRUE(addresses);
  EXPECT_EQ(*addresses, "");
  auto routes = ns_->Run("ip -4 route show dev dum0");
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, "");
}

TEST_F(NetHelperTest, OpensATAPAndSetsItsAddressesAndRoutesWithinTheRules) {
  platform::UniqueFd tap;
  auto reply = Send(*helper_, "tap Movra-TAP new", &tap);
  ASSERT_EQ(CodeOf(reply), "ok") << reply;
  ASSERT_TRUE(tap);
  // A good reply is "ok " and then the new link's index, so the number begins at character 3: "ok
  // 4" gives 4.
  const int index = std::stoi(reply.substr(3));
  auto link = ns_->Run("ip -d -o link show Movra-TAP");
  ASSERT_TRUE(link);
  EXPECT_NE(link->find(",UP,LOWER_UP>"), std::string::npos) << *link;
  EXPECT_NE(link->find("alias Movra TAP"), std::string::npos) << *link;
  EXPECT_NE(link->find("user root"), std::string::npos) << *link;  // the caller

  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("addr-add {} 10.77.0.2/24", index))), "ok");
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("route-add {} 10.78.0.0/16 5", index))), "ok");
  // The kernel refuses the second identical route, and the errno reaches the program instead of
  // being taken for success.
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("route-add {} 10.78.0.0/16 5", index))),
            fmt::format("errno {}", EEXIST));
  // Shorter than /8, or a special range: refused, and nothing is added.
  for (const char* prefix :
       {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "10.0.0.0/7", "127.0.0.0/8", "224.0.0.0/4"}) {
    EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("route-add {} {} 5", index, prefix))),
              "route_conflict")
        << prefix;
    EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("addr-add {} {}", index, prefix))),
              "route_conflict")
        << prefix;
  }
  auto routes = ns_->Run("ip -4 route show dev Movra-TAP");
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("10.78.0.0/16 proto 197 scope link metric 5"), std::string::npos)
      << *routes;
  EXPECT_EQ(routes->find("default"), std::string::npos) << *routes;
  EXPECT_EQ(routes->find("0.0.0.0/1"), std::string::npos) << *routes;
  // A route of the same destination that is not the program's is not removed.
  ASSERT_TRUE(ns_->Run("ip route add 10.79.0.0/16 dev Movra-TAP metric 5"));
  // This route matches in destination, link and metric, but ip added it under another protocol
  // number than the program's, so ESRCH, no such route, is the expected answer.
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("route-del {} 10.79.0.0/16 5", index))),
            fmt::format("errno {}", ESRCH));
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("route-del {} 10.78.0.0/16 5", index))), "ok");
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("addr-del {} 10.77.0.2/24", index))), "ok");
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("link {} down", index))), "ok");

  // The helper kept no copy: closing the program's descriptor removes the link, and its index
  // is no longer one the helper will touch.
  tap.Reset();
  // Run gives no value once ip fails, which ends the loop; the link gets up to 100 waits of 10 ms
  // to disappear.
  for (int i = 0; i < 100 && ns_->Run("ip link show Movra-TAP"); ++i) ::usleep(10000);
  EXPECT_FALSE(ns_->Run("ip link show Movra-TAP"));
  EXPECT_EQ(CodeOf(Send(*helper_, fmt::format("link {} up", index))), "adapter_unavailable");
}

TEST_F(NetHelperTest, HandsBackCaptureSocketsOnShareableAdaptersOnly) {
  ASSERT_TRUE(
      ns_->Run("ip link add va type veth peer name vb && ip link set va up && "
               "ip link set vb up"));
  platform::UniqueFd a, b;
  ASSERT_EQ(CodeOf(Send(*helper_, "capture va", &a)), "ok");
  ASSERT_EQ(CodeOf(Send(*helper_, "capture vb", &b)), "ok");
  ASSERT_TRUE(a && b);
  // 60 bytes is the shortest Ethernet frame without its checksum. Bytes 0 to 5 are the broadcast
  // address, 6 to 11 the locally administered source 02:00:00:00:00:42, 12 and 13 the type, and
  // byte 20 a marker in the payload.
  std::array<uint8_t, 60> frame{};
  frame.fill(0);
  std::fill_n(frame.begin(), 6, 0xff);
  frame[6] = 0x02;
  frame[11] = 0x42;
  frame[12] = 0x88;
  frame[13] = 0xb5;  // local experimental EtherType
  frame[20] = 0x5a;
  // Sent again now and then: a frame sent while the link still settles may be lost.
  std::array<uint8_t, 2048> got{};
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    // Sends at rounds 0, 10, 20 and so on, ten times at most; each round waits up to 50 ms, so a
    // silent link fails after about five seconds.
    if (i % 10 == 0) {
      ASSERT_EQ(::send(b.Get(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }
    pollfd pfd{a.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(a.Get(), got.data(), got.size(), 0);
    // Fresh links also carry the kernel's own traffic, such as IPv6 discovery, so length, type and
    // marker must match before a frame counts.
    seen = n == static_cast<ssize_t>(frame.size()) && got[12] == 0x88 && got[13] == 0xb5 &&
           got[20] == 0x5a;
  }
  EXPECT_TRUE(seen) << "the frame sent on vb did not come out of va's capture socket";
  EXPECT_EQ(CodeOf(Send(*helper_, "capture nosuch0")), "adapter_unavailable");
  EXPECT_EQ(CodeOf(Send(*helper_, "capture lo")), "adapter_unavailable");
  platform::UniqueFd tap;
  ASSERT_EQ(CodeOf(Send(*helper_, "tap Movra-TAP new", &tap)), "ok");
  EXPECT_EQ(CodeOf(Send(*helper_, "capture Movra-TAP")), "adapter_unavailable");
}

// A user and a group of the test's own, removed with it.
class Account {
 public:
  Account() : group_(Unique("mvg")), member_(Unique("mvm")), other_(Unique("mvo")) {
    // The group comes first because useradd -G needs it to exist. other_ stays out of the group,
    // which is the difference the test turns on.
    ok_ = Shell("groupadd " + group_) && Shell("useradd -M -N -G " + group_ + " " + member_) &&
          Shell("useradd -M -N " + other_);
  }
  ~Account() {
    (void)Shell("userdel " + member_);
    (void)Shell("userdel " + other_);
    (void)Shell("groupdel " + group_);
  }
  bool ok_;
  std::string group_, member_, other_;
};

TEST(NetHelperGroup, OnlyMembersStartItAndOthersAreToldHow) {
  if (!Root()) GTEST_SKIP() << "needs root to make users and groups";
  Account account;
  if (!account.ok_) GTEST_SKIP() << "cannot make users and groups";
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_TRUE(
      ns.Run("ip link add va type veth peer name vb && ip link set va up && "
             "ip link set vb up"));
  // A marked persistent TAP of another user: not the member's to attach.
  ASSERT_TRUE(
      ns.Run("ip tuntap add dev Movra-02 mode tap user 54321 && "
             "ip link set Movra-02 alias \"Movra TAP\""));
  // Installed as the installation does it, in a folder everyone may enter.
  auto dir = std::filesystem::temp_directory_path() / Unique("movra-nethelper-");
  std::filesystem::create_directory(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  ::chmod(dir.c_str(), 0755);
  const auto helper = dir / "movra-nethelper";
  std::filesystem::copy_file(MOVRA_NETHELPER, helper);
  // setcap must come after chown, since changing a file's owner drops its capabilities. Mode 0750
  // lets only root and the group's members execute the helper.
  ASSERT_TRUE(
      Shell(fmt::format("chown root:{} {} && chmod 0750 {} && "
                        "setcap cap_net_admin,cap_net_raw+ep {}",
                        account.group_, helper.string(), helper.string(), helper.string())));
  // The requests stand in double quotes because Run puts the whole command in single quotes.
  auto run_as = [&](const std::string& user, const std::string& groups) {
    return ns.Run(
        fmt::format("setpriv --reuid {} --regid {} --groups {} --inh-caps=-all {} {} "
                    "\"capture va\" \"tap Movra-02 attach\"",
                    user, account.group_ == groups ? account.group_ : "nogroup", groups,
                    MOVRA_NETHELPER_PROBE, helper.string()));
  };
  auto member = run_as(account.member_, account.group_);
  ASSERT_TRUE(member);
  // The probe starts with no effective capabilities, so the rights the helper shows below come
  // from its file and not from the root that runs the test.
  EXPECT_NE(member->find("CapEff:\t0000000000000000"), std::string::npos) << *member;
  EXPECT_NE(member->find("started"), std::string::npos) << *member;
  EXPECT_NE(member->find("ok "), std::string::npos) << *member;
  EXPECT_NE(member->find("+fd"), std::string::npos) << *member;
  // Movra-02 does carry the alias, so it is its owner, user 54321, that makes the helper refuse
  // it.
  EXPECT_NE(member->find(fmt::format("error adapter_unavailable {}", kMsgNotMarked)),
            std::string::npos)
      << *member;

  // "|| true" keeps the output: a failing command would make Run return no value.
  auto other =
      ns.Run(fmt::format("setpriv --reuid {} --regid nogroup --clear-groups "
                         "--inh-caps=-all {} {} || true",
                         account.other_, MOVRA_NETHELPER_PROBE, helper.string()));
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("CapEff:\t0000000000000000"), std::string::npos) << *other;
  EXPECT_NE(other->find(fmt::format("{} 组", netadapter::kHelperGroup)), std::string::npos)
      << *other;
  EXPECT_NE(other->find(fmt::format("sudo usermod -aG movra {}", account.other_)),
            std::string::npos)
      << *other;
  EXPECT_EQ(other->find("started"), std::string::npos) << *other;
}

}  // namespace
}  // namespace movra::nethelper
