// Two device processes meet through a loopback admission relay: each dials its role with the
// managed transport and carries a line each way under the pinned device TLS.

#include <future>

#include "admitrelay/admitrelay.h"
#include "e2e_support.h"

namespace movra::transporte2e {
namespace {

using namespace std::chrono_literals;

TEST(RelayE2ETest, TwoProcessesMeetThroughTheRelay) {
  auto relay = admitrelay::AdmitRelay::Start();
  ASSERT_TRUE(relay) << relay.error().Text();
  const Keys a = MakeKeys(), b = MakeKeys();
  (*relay)->Allow("token-a", a.pub, "session");
  (*relay)->Allow("token-b", b.pub, "session");

  Peer pa = StartPeer("-", "a", "relay", (*relay)->Address(), a, b, 3);
  Peer pb = StartPeer("-", "b", "relay", (*relay)->Address(), b, a, 3);
  ASSERT_TRUE(pa.helper && pb.helper);
  const auto deadline = Clock::now() + 8s;
  auto fa = std::async(std::launch::async, [&] { return pa.Outcome(deadline); });
  const std::string ob = pb.Outcome(deadline);
  const std::string oa = fa.get();
  EXPECT_EQ(oa, "carried quality=0") << pa.Log();
  EXPECT_EQ(ob, "carried quality=0") << pb.Log();
  EXPECT_EQ((*relay)->Admissions(), 2);
  EXPECT_EQ(pa.helper->Finish(Clock::now() + 3s).code, 0);
  EXPECT_EQ(pb.helper->Finish(Clock::now() + 3s).code, 0);
}

}  // namespace
}  // namespace movra::transporte2e
