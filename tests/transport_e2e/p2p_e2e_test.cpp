// Two device processes behind two NATs in network namespaces made by the test (see
// tests/punch_nat/harness.h): the managed transport punches through the rendezvous on wan and runs
// the pinned device TLS over the QUIC stream. Without the rights to make namespaces every case
// skips.

#include <future>

#include "e2e_support.h"

namespace movra::transporte2e {
namespace {

using namespace std::chrono_literals;

class ManagedP2PTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto net = punchnat::Network::Make(&why);
    ASSERT_TRUE(net) << net.error().Text();
    if (*net == nullptr) GTEST_SKIP() << why;
    net_ = std::move(*net);
    ca_file_ = ::testing::TempDir() + "managed-p2p-" + std::to_string(::getpid()) + "-ca.pem";
    auto h = punchnat::Helper::Start(MOVRA_PUNCH_NAT_RENDEZVOUS,
                                     {net_->Name("wan"), punchnat::kRendezvousHost, ca_file_});
    ASSERT_TRUE(h) << h.error().Text();
    rendezvous_ = std::move(*h);
    auto line = rendezvous_->ReadLine(Clock::now() + 10s);
    ASSERT_TRUE(line) << "the rendezvous did not start";
    const auto port = line->find("port=");
    ASSERT_NE(port, std::string::npos) << *line;
    punch_address_ = std::string(punchnat::kRendezvousHost) + ":" + line->substr(port + 5);
  }
  void TearDown() override {
    rendezvous_.reset();
    net_.reset();
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  }

  // Both devices at once; their outcome lines.
  std::pair<std::string, std::string> Run(uint64_t epoch_a, uint64_t epoch_b, Peer& pa, Peer& pb) {
    pa = StartPeer(net_->Name("lanA"), "a", "p2p", punch_address_, a_, b_, epoch_a);
    pb = StartPeer(net_->Name("lanB"), "b", "p2p", punch_address_, b_, a_, epoch_b);
    if (!pa.helper || !pb.helper) return {"not started", "not started"};
    const auto deadline = Clock::now() + 15s;
    auto fa = std::async(std::launch::async, [&] { return pa.Outcome(deadline); });
    std::string ob = pb.Outcome(deadline);
    return {fa.get(), ob};
  }

  std::unique_ptr<punchnat::Network> net_;
  std::unique_ptr<punchnat::Helper> rendezvous_;
  std::string ca_file_, punch_address_;
  const Keys a_ = MakeKeys(), b_ = MakeKeys();
};

TEST_F(ManagedP2PTest, BothRolesCarryBytesUnderDeviceTLSOverThePunchedPath) {
  Peer pa, pb;
  auto [oa, ob] = Run(5, 5, pa, pb);
  // The stream runs over the QUIC connection: its quality comes through the TLS layer.
  EXPECT_EQ(oa, "carried quality=1") << pa.Log();
  EXPECT_EQ(ob, "carried quality=1") << pb.Log();
  EXPECT_TRUE(pa.helper->Finish(Clock::now() + 5s).Success());
  EXPECT_TRUE(pb.helper->Finish(Clock::now() + 5s).Success());
}

TEST_F(ManagedP2PTest, ScopeMismatchRefusedByTheSharingSide) {
  Peer pa, pb;
  auto [oa, ob] = Run(5, 6, pa, pb);
  EXPECT_EQ(oa, "failed error=device TLS session scope mismatch") << pa.Log();
  // The connecting side sent its digest first and then sees the stream end.
  EXPECT_TRUE(ob.starts_with("failed error=")) << pb.Log();
  EXPECT_EQ(ob.find("scope mismatch"), std::string::npos) << pb.Log();
}

}  // namespace
}  // namespace movra::transporte2e
