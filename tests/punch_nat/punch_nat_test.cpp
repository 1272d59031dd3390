// Direct links through two NATs, end to end: namespaces made by the test (see harness.h), the
// fake rendezvous on wan, one peer process in each lan. Without the rights to make namespaces
// every case skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "harness.h"

namespace movra::punchnat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "word k1=v1 k2=v2 error=rest of the line": the word under "", error takes the rest.
std::map<std::string, std::string> Fields(const std::string& line) {
  // For example, "failed setup_ms=900 error=no route" gives "" = failed, setup_ms = 900 and error
  // = "no route". Tokens without "=" are dropped, and an empty line stores an empty word.
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  in >> word;
  out[""] = word;
  std::string token;
  while (in >> token) {
    auto eq = token.find('=');
    if (eq == std::string::npos) continue;
    std::string key = token.substr(0, eq), value = token.substr(eq + 1);
    // Extraction stops at a space, so value holds just the first word here. The rest of the line
    // still has its leading space, so appending it restores the text. Any field after error would
    // be swallowed, so error has to come last.
    if (key == "error") {
      std::string rest;
      std::getline(in, rest);
      value += rest;
      out[key] = value;
      break;
    }
    out[key] = value;
  }
  return out;
}

// One peer process and the transcript of what it has printed, which the assertions show when they
// fail.
struct Peer {
  std::unique_ptr<Helper> helper;
  std::vector<std::string> lines;

  // Lines until one starts with word (kept in lines); empty at the deadline or the end.
  std::map<std::string, std::string> Await(const std::string& word, Clock::time_point deadline) {
    // The deadline is a fixed point in time, so skipped lines don't extend it. They are consumed
    // too: awaiting words in another order than the peer prints them loses the earlier ones.
    for (;;) {
      auto line = helper->ReadLine(deadline);
      if (!line) return {};
      lines.push_back(*line);
      auto f = Fields(*line);
      if (f[""] == word) return f;
      // A failed peer ends the wait at once. The caller's check of the word then fails with the
      // peer's own error in the log, without waiting for the deadline.
      if (f[""] == "failed" && word != "failed") return f;
    }
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : lines) all += "  " + l + "\n";
    return all;
  }
};

// Gives each test a fresh network. StartRendezvous must run before StartPeers, which passes on the
// punch_address_ it sets and the CA file it has written.
class PunchNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto net = Network::Make(&why);
    ASSERT_TRUE(net) << net.error().Text();
    // Success with a null network means the rights are lacking. The skip returns from SetUp with
    // net_ null and ca_file_ empty, and TearDown copes with both.
    if (*net == nullptr) GTEST_SKIP() << why;
    net_ = std::move(*net);
    ca_file_ = fmt_path("ca.pem");
  }

  void TearDown() override {
    // The processes run inside the namespaces, so they go before the network does.
    a_.helper.reset();
    b_.helper.reset();
    rendezvous_.reset();
    net_.reset();
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  }

  static std::string fmt_path(const std::string& leaf) {
    return ::testing::TempDir() + "punch-nat-" + std::to_string(::getpid()) + "-" + leaf;
  }

  void StartRendezvous(bool wrong_certificate = false) {
    std::vector<std::string> args = {net_->Name("wan"), kRendezvousHost, ca_file_};
    if (wrong_certificate) args.push_back("wrong-certificate");
    auto h = Helper::Start(MOVRA_PUNCH_NAT_RENDEZVOUS, args);
    ASSERT_TRUE(h) << h.error().Text();
    rendezvous_ = std::move(*h);
    // The CA file is written before this line is printed, so peers started afterwards can read it.
    auto line = rendezvous_->ReadLine(Clock::now() + 10s);
    ASSERT_TRUE(line) << "the rendezvous did not start";
    auto f = Fields(*line);
    ASSERT_EQ(f[""], "serving");
    punch_address_ = std::string(kRendezvousHost) + ":" + f["port"];
  }

  void StartPeers(const std::string& mode, const std::string& bulk = "4194304",
                  const std::string& idle_ms = "0") {
    // Pointers in the tuples let the loop fill the fixture's own peers. Both get the same attempt
    // name and differ in namespace and role.
    for (auto [peer, lan, role] : {std::tuple{&a_, "lanA", "a"}, std::tuple{&b_, "lanB", "b"}}) {
      auto h = Helper::Start(MOVRA_PUNCH_NAT_PEER, {net_->Name(lan), role, punch_address_, ca_file_,
                                                    "attempt-nat", mode, bulk, idle_ms});
      ASSERT_TRUE(h) << h.error().Text();
      peer->helper = std::move(*h);
    }
  }

  void ExpectConnected(Clock::time_point deadline) {
    for (Peer* p : {&a_, &b_}) {
      auto f = p->Await("connected", deadline);
      // Checked before the number is read: after a timeout the map is empty, and std::stol throws
      // on an empty string.
      ASSERT_EQ(f[""], "connected") << p->Log();
      EXPECT_LE(std::stol(f["setup_ms"]), 12000);
    }
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<Helper> rendezvous_;
  std::string ca_file_, punch_address_;
  Peer a_, b_;
};

TEST_F(PunchNatTest, PunchesThroughBothNATsAndCarriesBulkEchoAndIdle) {
  StartRendezvous();
  // The idle pause outlasts the idle timeout: keep-alive packets must hold the NAT mappings.
  StartPeers("transfer", std::to_string(8 << 20), "10000");
  ExpectConnected(Clock::now() + 15s);
  // bulk is read from a, while the echoes and quality come from b. 8 << 20 is 8388608 bytes,
  // compared as text.
  auto bulk = a_.Await("bulk", Clock::now() + 30s);
  ASSERT_EQ(bulk[""], "bulk") << a_.Log();
  EXPECT_EQ(bulk["bytes"], std::to_string(8 << 20));
  EXPECT_EQ(bulk["intact"], "1");
  auto echo = b_.Await("echo", Clock::now() + 10s);
  ASSERT_EQ(echo[""], "echo") << b_.Log();
  // The first echo line is already consumed, so this one can only be a second echo. Its 20 s must
  // cover the 10 s pause.
  auto after_idle = b_.Await("echo", Clock::now() + 20s);
  ASSERT_EQ(after_idle[""], "echo") << "the link did not survive the idle period\n" << b_.Log();
  auto quality = b_.Await("quality", Clock::now() + 10s);
  ASSERT_EQ(quality[""], "quality") << b_.Log();
  EXPECT_EQ(quality["valid"], "1");
  EXPECT_GT(std::stol(quality["rtt_us"]), 0);
  for (Peer* p : {&a_, &b_}) {
    EXPECT_EQ(p->Await("closed", Clock::now() + 10s)[""], "closed") << p->Log();
    EXPECT_TRUE(p->helper->Finish(Clock::now() + 5s).Success()) << p->Log();
  }
}

TEST_F(PunchNatTest, RandomLossIsReportedByDirectQuality) {
  // Set before any process starts, so connection setup has to get through the loss as well.
  ASSERT_TRUE(net_->SetLoss(10));
  StartRendezvous();
  StartPeers("transfer", std::to_string(2 << 20), "0");
  ExpectConnected(Clock::now() + 15s);
  // Skips whatever b prints before quality; the long deadline leaves time for retransmissions.
  auto quality = b_.Await("quality", Clock::now() + 60s);
  ASSERT_EQ(quality[""], "quality") << b_.Log() << a_.Log();
  EXPECT_EQ(quality["valid"], "1");
  const double loss = std::stod(quality["loss"]);
  RecordProperty("reported_loss", quality["loss"]);
  std::printf("reported loss %s, smoothed RTT %s us\n", quality["loss"].c_str(),
              quality["rtt_us"].c_str());
  // The bounds are wide around 0.1 because the drops are random and the sample is small.
  EXPECT_GT(loss, 0.02) << "about a tenth of the packets are dropped";
  EXPECT_LT(loss, 0.5);
  for (Peer* p : {&a_, &b_})
    EXPECT_TRUE(p->helper->Finish(Clock::now() + 15s).Success()) << p->Log();
}

TEST_F(PunchNatTest, BlackholeAfterSetupEndsTheLinkAtTheIdleTimeout) {
  StartRendezvous();
  StartPeers("hold");
  ExpectConnected(Clock::now() + 15s);
  // Cut before either peer is told to go on, so that the silence has begun by then.
  ASSERT_TRUE(net_->Blackhole());
  for (Peer* p : {&a_, &b_}) ASSERT_TRUE(p->helper->WriteLine("go"));
  for (Peer* p : {&a_, &b_}) {
    auto ended = p->Await("ended", Clock::now() + 15s);
    ASSERT_EQ(ended[""], "ended") << p->Log();
    const long after = std::stol(ended["after_ms"]);
    // 8 s of silence: counted from the last packet heard (up to a keep-alive period before the
    // blackhole) or from the first keep-alive sent after it (up to a period after it).
    EXPECT_GE(after, 5500) << p->Log();
    EXPECT_LE(after, 10800) << p->Log();
    // Fields keeps the whole error text, spaces included, so a phrase of two words can be found.
    EXPECT_NE(ended["error"].find("idle timeout"), std::string::npos) << p->Log();
    EXPECT_TRUE(p->helper->Finish(Clock::now() + 5s).Success());
  }
}

TEST_F(PunchNatTest, FullyRandomNATFailsInsideTheBoundWithNothingLeftOpen) {
  ASSERT_TRUE(net_->FullyRandomNAT());
  StartRendezvous();
  StartPeers("fail");
  for (Peer* p : {&a_, &b_}) {
    // Here "failed" is the awaited word. The 16 s include process start, while setup_ms is the
    // peer's own figure and has the tighter bound of 12.5 s.
    auto failed = p->Await("failed", Clock::now() + 16s);
    ASSERT_EQ(failed[""], "failed") << p->Log();
    EXPECT_LE(std::stol(failed["setup_ms"]), 12500);
    EXPECT_EQ(failed["fds"], "0") << p->Log();
    EXPECT_TRUE(p->helper->Finish(Clock::now() + 5s).Success()) << p->Log();
  }
}

TEST_F(PunchNatTest, WrongDeliveredCertificateIsRefusedInBothRoles) {
  // The rendezvous flips the lowest bit of the last certificate byte, 0x5A to 0x5B for instance,
  // in its answers to both roles.
  StartRendezvous(/*wrong_certificate=*/true);
  StartPeers("fail");
  for (Peer* p : {&a_, &b_}) {
    auto failed = p->Await("failed", Clock::now() + 16s);
    ASSERT_EQ(failed[""], "failed") << p->Log();
    // rfind from position 0 can match only at the start, so 0 means the error begins with this
    // prefix.
    EXPECT_EQ(failed["error"].rfind("establish direct QUIC connection: ", 0), 0u) << p->Log();
    EXPECT_EQ(failed["fds"], "0") << p->Log();
    EXPECT_TRUE(p->helper->Finish(Clock::now() + 5s).Success()) << p->Log();
  }
}

}  // namespace
}  // namespace movra::punchnat
