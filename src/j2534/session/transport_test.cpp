#include "j2534/session/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/pipe.h"

namespace movra::session {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

// More messages than the bridge's channel holds, so the reader meets it full.
constexpr int kMessages = 80;

Message Numbered(int i) {
  Message m;
  m.Kind = std::string(protocol::kKindJ2534Response);
  m.RequestID = static_cast<uint64_t>(i + 1);
  return m;
}

// A connecting-side link whose far end has written kMessages messages.
struct Fixture {
  Fixture() {
    auto [near, far] = net::Pipe();
    link =
        std::make_unique<RelayLink>(near, protocol::NewConn(near), false, nullptr, 10s, 10s, 100ms);
    writer = std::thread([far = far] {
      auto wire = protocol::NewConn(far);
      for (int i = 0; i < kMessages; ++i) {
        if (!wire->Write(Numbered(i))) return;
      }
    });
  }
  ~Fixture() {
    link->Close();
    writer.join();
  }
  std::unique_ptr<RelayLink> link;
  std::thread writer;
};

// Each case: every message reaches the bridge once, in order, while the reader waited on a full
// channel for the bridge to take some or for a handler.
TEST(RelayLinkTest, AFullChannelHoldsTheReaderUntilTheBridgeTakesOrAHandlerComes) {
  for (const int taken_first : {0, 10, kMessages}) {
    SCOPED_TRACE(taken_first);
    Fixture f;
    std::vector<uint64_t> got;
    for (int i = 0; i < taken_first; ++i) {
      auto m = f.link->In().Recv();
      ASSERT_TRUE(m);
      got.push_back(m->RequestID);
    }
    if (taken_first < kMessages) {
      // Let the reader fill the channel and wait on it.
      for (int i = 0; i < 500 && f.link->In().Len() < f.link->In().Cap(); ++i) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_EQ(f.link->In().Len(), f.link->In().Cap());
      std::mutex mu;
      f.link->SetHandler([&](Message& m) {
        std::lock_guard lock(mu);
        got.push_back(m.RequestID);
      });
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(mu);
          if (got.size() == kMessages) break;
        }
        std::this_thread::sleep_for(2ms);
      }
      f.link->SetHandler(nullptr);
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], static_cast<uint64_t>(i + 1));
  }
}

}  // namespace
}  // namespace movra::session
