// The terminator's dispatch rules, ARP answers and member table, against fake member stacks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tcpproxy/tcpproxy.h"
#include "tcpproxy/test_frames.h"

namespace movra::tcpproxy {
namespace {

using testing::ARPRequest;
using testing::kACK;
using testing::kFIN;
using testing::kRST;
using testing::kSYN;
using testing::Segment;
using testing::TCPFrame;

// The first octet 0x02 has the group bit clear, so these three MACs pass AcceptedMAC.
constexpr MAC kOwn = {0x02, 0, 0, 0, 0, 0x01};
constexpr MAC kMemberMAC = {0x02, 0, 0, 0, 0, 0x07};
constexpr MAC kOtherMAC = {0x02, 0, 0, 0, 0, 0x08};
constexpr MAC kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr IPv4 kHost = {192, 0, 2, 1};
// Sorts before kHost, as 169 is less than 192; InterfaceChanges relies on that order.
constexpr IPv4 kHost2 = {169, 254, 9, 1};
constexpr IPv4 kMember = {192, 0, 2, 7};

// Stands in for a member's stack: it records what is injected, lends its emit function to the test
// and keeps Run blocked until Stop. Its mutex is needed because the proxy calls Run on a thread of
// its own while the test uses the other methods.
class FakeStack final : public Stack {
 public:
  explicit FakeStack(StackRequest request, FinCounts counts)
      : request(std::move(request)), counts_(counts) {}
  void Inject(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    injected.emplace_back(packet.begin(), packet.end());
  }
  // Blocks like a real stack would, because the proxy's Close waits for Run to return. The wait
  // releases mu_, so Inject and EmitNow can proceed meanwhile.
  void Run(std::function<void(std::span<const uint8_t>)> emit) override {
    std::unique_lock lock(mu_);
    emit_ = std::move(emit);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_; });
    emit_ = nullptr;
  }
  FinCounts Stop() override {
    std::lock_guard lock(mu_);
    // Counted before the early return, so a test would notice a second Stop even though that one
    // reports zero counts.
    ++stops;
    if (stopped_) return {};
    stopped_ = true;
    cv_.notify_all();
    return counts_;
  }
  // Emits as the stack's task would (waits until Run started).
  void EmitNow(std::vector<uint8_t> packet) {
    // Copied under the lock but called outside it. The emit function takes the proxy's lock, and
    // the proxy calls Stop, which takes this one, while holding its own; calling it under mu_
    // could deadlock.
    std::function<void(std::span<const uint8_t>)> emit;
    {
      std::unique_lock lock(mu_);
      // Also ends on a stop, so a call on a stopped stack cannot hang if Run has already cleared
      // emit_.
      cv_.wait(lock, [&] { return emit_ || stopped_; });
      emit = emit_;
    }
    if (emit) emit(packet);
  }
  size_t Injected() {
    std::lock_guard lock(mu_);
    return injected.size();
  }

  const StackRequest request;
  std::vector<std::vector<uint8_t>> injected;
  int stops = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(std::span<const uint8_t>)> emit_;
  bool stopped_ = false;
  FinCounts counts_;
};

// The defaults match kMember and kMemberMAC, so the frame built by Syn() belongs to this member.
protocol::Member OnlineMember(std::string id = "m1", std::string ip = "192.0.2.7",
                              std::string mac = "02:00:00:00:00:07") {
  return {std::move(id), std::move(ip), std::move(mac), std::string(protocol::kMemberOnline), {}};
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    Options options;
    // Replaces the native stack factory. The created stacks are kept in order, so stacks_[n] is
    // the n-th successful creation.
    options.stack = [this](const StackRequest& request) -> core::Result<std::shared_ptr<Stack>> {
      // Fails a single time and resets itself, so the following SYN can succeed.
      if (fail_next_) {
        fail_next_ = false;
        return core::Fail(core::Error::New("create TCP proxy interface: no room"));
      }
      // The counts are copied into the stack here; a test has to set counts_ before the SYN that
      // creates it.
      auto stack = std::make_shared<FakeStack>(request, counts_);
      stacks_.push_back(stack);
      return stack;
    };
    proxy_ = std::make_unique<Proxy>(std::move(options));
  }
  void SetUpDefault() {
    proxy_->SetInterface(std::vector<std::string>{"192.0.2.1"}, kOwn);
    proxy_->UpdateMembers(std::vector{OnlineMember()});
  }
  // A frame that passes each dispatch check after SetUpDefault. Tests alter one field at a time,
  // so a refusal can be traced to that field.
  Segment Syn(uint16_t dport = 80) const {
    Segment s;
    s.eth_src = kMemberMAC;
    s.eth_dst = kOwn;
    s.src = kMember;
    s.dst = kHost;
    s.sport = 40000;
    s.dport = dport;
    s.seq = 1000;
    s.flags = kSYN;
    return s;
  }
  // Takes what is queued without waiting. That is enough because HandleFrame and EmitNow queue
  // their frames on the calling thread before they return.
  std::vector<protocol::FrameBuffer> Drain() {
    std::vector<protocol::FrameBuffer> out;
    while (auto f = proxy_->Frames().TryRecv()) out.push_back(std::move(*f));
    return out;
  }

  // Destroyed after stacks_, in reverse order of declaration. The proxy's entries hold their own
  // references, so its destructor can still stop the stacks.
  std::unique_ptr<Proxy> proxy_;
  std::vector<std::shared_ptr<FakeStack>> stacks_;
  bool fail_next_ = false;
  FinCounts counts_{0, 0};
};

TEST_F(ProxyTest, ArpRequestAnsweredByteExact) {
  SetUpDefault();
  auto request = ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost);
  ASSERT_TRUE(proxy_->HandleFrame(request));
  auto frames = Drain();
  ASSERT_EQ(frames.size(), 1u);
  // 42 bytes: the 14-byte Ethernet header, then the ARP body with operation 2, a reply.
  const std::vector<uint8_t> want = {
      0x02, 0,    0, 0, 0,    0x07,  // to the requester
      0x02, 0,    0, 0, 0,    0x01,  // from the terminator
      0x08, 0x06, 0, 1, 0x08, 0,    6,   4, 0, 2,
      0x02, 0,    0, 0, 0,    0x01, 192, 0, 2, 1,  // sender: terminator, the asked address
      0x02, 0,    0, 0, 0,    0x07, 192, 0, 2, 7,  // target: the requester
  };
  EXPECT_EQ(std::vector<uint8_t>(frames[0].begin(), frames[0].end()), want);
  // Also when sent to the terminator's MAC directly.
  EXPECT_TRUE(proxy_->HandleFrame(ARPRequest(kMemberMAC, kOwn, kMemberMAC, kMember, kHost)));
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(ProxyTest, ArpRequestsPassedOn) {
  SetUpDefault();
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  };
  auto other_target = ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, {192, 0, 2, 99});
  auto reply = ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost);
  // Low byte of the ARP operation, at 14 + 7: 1 is a request, 2 a reply.
  reply[21] = 2;
  auto short_arp = ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost);
  // One byte less than the 28 an ARP body needs.
  short_arp.resize(14 + 27);
  auto bad_hw = ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost);
  // Low byte of the hardware type, which must be 1 for Ethernet.
  bad_hw[15] = 6;
  const Case cases[] = {
      {"not the member's MAC", ARPRequest(kOtherMAC, kBcast, kOtherMAC, kMember, kHost)},
      {"sender MAC differs from source", ARPRequest(kMemberMAC, kBcast, kOtherMAC, kMember, kHost)},
      {"unknown sender", ARPRequest(kMemberMAC, kBcast, kMemberMAC, {192, 0, 2, 8}, kHost)},
      {"probe: sender equals target", ARPRequest(kMemberMAC, kBcast, kMemberMAC, kHost, kHost)},
      {"another address", other_target},
      {"to another MAC", ARPRequest(kMemberMAC, kOtherMAC, kMemberMAC, kMember, kHost)},
      {"a reply", reply},
      {"too short", short_arp},
      {"hardware type", bad_hw},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(proxy_->HandleFrame(c.frame)) << c.name;
  }
  // A refused request must not leave a reply in the queue either.
  EXPECT_TRUE(Drain().empty());
}

TEST_F(ProxyTest, NoMacTakesNothing) {
  // The member is known from the start, so the unusable MAC is what makes the frames below fail.
  proxy_->UpdateMembers(std::vector{OnlineMember()});
  // In turn: no MAC, one with the group bit set, all zeros, and seven bytes instead of six.
  for (const std::vector<uint8_t>& mac :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0x03, 0, 0, 0, 0, 1},
        std::vector<uint8_t>(6, 0), std::vector<uint8_t>{2, 0, 0, 0, 0, 1, 0}}) {
    proxy_->SetInterface(std::vector<std::string>{"192.0.2.1"}, mac);
    EXPECT_FALSE(proxy_->HandleFrame(ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost)));
    EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(Syn())));
  }
  EXPECT_TRUE(stacks_.empty());
}

TEST_F(ProxyTest, UsableAddresses) {
  struct Case {
    IPv4 ip;
    bool usable;
  };
  const Case cases[] = {{{0, 0, 0, 0}, false},    {{127, 0, 0, 1}, false},
                        {{127, 9, 9, 9}, false},  {{224, 0, 0, 1}, false},
                        {{239, 1, 2, 3}, false},  {{255, 255, 255, 255}, false},
                        {{169, 254, 1, 1}, true}, {{10, 0, 0, 1}, true},
                        {{192, 168, 1, 1}, true}, {{198, 51, 100, 5}, true}};
  for (const auto& c : cases) EXPECT_EQ(UsableIPv4(c.ip), c.usable) << int(c.ip[0]);

  // Loopback, IPv6 and junk texts are dropped; an IPv4-mapped IPv6 address counts.
  proxy_->SetInterface(
      std::vector<std::string>{"127.0.0.1", "::1", "fe80::1", "junk", "::ffff:192.0.2.1"}, kOwn);
  proxy_->UpdateMembers(std::vector{OnlineMember()});
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  ASSERT_EQ(stacks_.size(), 1u);
  // Of the five texts only the mapped one gives an address, in its plain IPv4 form.
  EXPECT_EQ(stacks_[0]->request.addresses, std::vector<IPv4>{kHost});
  auto loop = Syn();
  loop.dst = {127, 0, 0, 1};
  EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(loop)));
}

TEST_F(ProxyTest, SegmentDispatch) {
  SetUpDefault();
  struct Case {
    const char* name;
    // Edits the fields before the frame is built, while mangle overwrites bytes of the finished
    // frame. Checksums left stale by mangle do not matter, as dispatch does not verify them.
    std::function<void(Segment&)> change;
    std::function<void(std::vector<uint8_t>&)> mangle;
    bool taken;
  };
  const Case cases[] = {
      {"SYN to the broadcast MAC", [](Segment& s) { s.eth_dst = kBcast; }, nullptr, false},
      {"SYN with FIN", [](Segment& s) { s.flags = kSYN | kFIN; }, nullptr, false},
      {"SYN with RST", [](Segment& s) { s.flags = kSYN | kRST; }, nullptr, false},
      {"more fragments", [](Segment& s) { s.fragment = 0x2000; }, nullptr, false},
      {"fragment offset", [](Segment& s) { s.fragment = 0x0001; }, nullptr, false},
      {"destination port 0", [](Segment& s) { s.dport = 0; }, nullptr, false},
      {"source port 0", [](Segment& s) { s.sport = 0; }, nullptr, false},
      {"foreign destination",
       [](Segment& s) {
         s.dst = {192, 0, 2, 50};
       },
       nullptr, false},
      {"unknown source",
       [](Segment& s) {
         s.src = {192, 0, 2, 9};
       },
       nullptr, false},
      {"member address from another MAC", [](Segment& s) { s.eth_src = kOtherMAC; }, nullptr,
       false},
      {"not TCP", nullptr, [](std::vector<uint8_t>& f) { f[14 + 9] = 17; }, false},
      {"IPv6 version", nullptr, [](std::vector<uint8_t>& f) { f[14] = 0x65; }, false},
      {"header length under 20", nullptr, [](std::vector<uint8_t>& f) { f[14] = 0x44; }, false},
      {"total length beyond the frame", nullptr, [](std::vector<uint8_t>& f) { f[14 + 3] = 0xff; },
       false},
      {"TCP offset under 5", nullptr, [](std::vector<uint8_t>& f) { f[14 + 20 + 12] = 0x40; },
       false},
      {"TCP header beyond the packet", nullptr,
       [](std::vector<uint8_t>& f) { f[14 + 20 + 12] = 0x60; }, false},
      {"truncated TCP", nullptr,
       [](std::vector<uint8_t>& f) {
         f[14 + 3] = 39;  // total length 39: 19 bytes of TCP
       },
       false},
      {"VLAN tag", nullptr,
       [](std::vector<uint8_t>& f) {
         // The inserted tag moves the real EtherType back by four bytes, so dispatch reads 0x8100
         // at offset 12 and passes the frame on.
         f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x05});
       },
       false},
      {"don't fragment is fine", nullptr, nullptr, true},
  };
  // One proxy serves all cases. None of the refused frames gets as far as creating a stack, and
  // the accepted one comes last.
  for (const auto& c : cases) {
    Segment s = Syn();
    if (c.change) c.change(s);
    auto frame = TCPFrame(s);
    if (c.mangle) c.mangle(frame);
    EXPECT_EQ(proxy_->HandleFrame(frame), c.taken) << c.name;
  }
  // One byte short of an Ethernet header, so the type field must not be read.
  EXPECT_FALSE(proxy_->HandleFrame(std::vector<uint8_t>(13, 0)));
}

TEST_F(ProxyTest, StackCreatedOnFirstSynOnly) {
  SetUpDefault();
  auto data = Syn();
  data.flags = kACK;
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(data)));  // taken and dropped
  auto synack = Syn();
  // A SYN-ACK answers somebody else's SYN; it is taken like the bare ACK and opens no stack.
  synack.flags = kSYN | kACK;
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(synack)));
  EXPECT_TRUE(stacks_.empty());

  auto syn = Syn();
  syn.padding = 6;  // Ethernet padding is cut off
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(syn)));
  ASSERT_EQ(stacks_.size(), 1u);
  EXPECT_EQ(stacks_[0]->request.member_id, "m1");
  EXPECT_EQ(stacks_[0]->request.member_mac, kMemberMAC);
  EXPECT_EQ(stacks_[0]->request.member_ip, kMember);
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(data)));
  // The SYN that creates the stack is also injected into it, followed by the ACK: two packets.
  ASSERT_EQ(stacks_[0]->Injected(), 2u);
  auto unpadded = TCPFrame(Syn());
  // The stack gets the IP packet without the 14-byte Ethernet header and without the six bytes of
  // padding.
  EXPECT_EQ(stacks_[0]->injected[0], std::vector<uint8_t>(unpadded.begin() + 14, unpadded.end()));
  // Stacks are kept per member address, so a SYN to another port goes to the existing one.
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(Syn(81))));
  EXPECT_EQ(stacks_.size(), 1u);
}

TEST_F(ProxyTest, CreationFailureLeavesNoStackAndNextSynRetries) {
  SetUpDefault();
  fail_next_ = true;
  // Taken although creation failed: the frame was meant for the terminator and must not be passed
  // on.
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  EXPECT_TRUE(stacks_.empty());
  EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  ASSERT_EQ(stacks_.size(), 1u);
  // The failed SYN was not kept, so the new stack sees just the second one.
  EXPECT_EQ(stacks_[0]->Injected(), 1u);
}

TEST_F(ProxyTest, EmittedPacketsFramedAndReplacedStackDropped) {
  SetUpDefault();
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  ASSERT_EQ(stacks_.size(), 1u);
  // The contents are arbitrary: Emit puts a header in front without looking at the packet.
  std::vector<uint8_t> packet = {0x45, 1, 2, 3};
  stacks_[0]->EmitNow(packet);
  auto frames = Drain();
  ASSERT_EQ(frames.size(), 1u);
  // Destination is the member's MAC, source the terminator's, then type 0x0800 and the four packet
  // bytes: 18 in all.
  std::vector<uint8_t> want = {0x02, 0, 0,    0,    0,    0x07, 0x02, 0, 0,
                               0,    0, 0x01, 0x08, 0x00, 0x45, 1,    2, 3};
  EXPECT_EQ(std::vector<uint8_t>(frames[0].begin(), frames[0].end()), want);

  // The member changes its MAC: the old stack is stopped, and what it still emits is dropped.
  auto old = stacks_[0];
  proxy_->UpdateMembers(std::vector{OnlineMember("m1", "192.0.2.7", "02:00:00:00:00:08")});
  EXPECT_EQ(old->stops, 1);
  // Run may or may not have returned by now. If it has, there is no emit function left; if not,
  // the proxy finds no entry for this stack. Nothing is queued either way.
  old->EmitNow(packet);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(ProxyTest, FullQueueDrops) {
  SetUpDefault();
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  // Nobody reads the queue here, so the last ten frames find it full and must be dropped without
  // blocking.
  for (size_t i = 0; i < kFrameQueue + 10; ++i) stacks_[0]->EmitNow({0x45, 0, 0, 0});
  // The request still counts as taken, though its reply is lost to the full queue.
  EXPECT_TRUE(proxy_->HandleFrame(ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost)));
  EXPECT_EQ(Drain().size(), kFrameQueue);
}

TEST_F(ProxyTest, InterfaceChanges) {
  proxy_->SetInterface(std::vector<std::string>{"192.0.2.1", "169.254.9.1"}, kOwn);
  proxy_->UpdateMembers(std::vector{OnlineMember()});
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  ASSERT_EQ(stacks_.size(), 1u);
  // The stack gets the addresses in sorted order, not in the order they were given.
  EXPECT_EQ(stacks_[0]->request.addresses, (std::vector<IPv4>{kHost2, kHost}));

  // The same set in another order (and a duplicate) keeps the stack.
  proxy_->SetInterface(std::vector<std::string>{"169.254.9.1", "192.0.2.1", "192.0.2.1"}, kOwn);
  EXPECT_EQ(stacks_[0]->stops, 0);
  // One more address stops it; the next SYN makes a stack with the new set.
  proxy_->SetInterface(std::vector<std::string>{"169.254.9.1", "192.0.2.1", "198.51.100.1"}, kOwn);
  EXPECT_EQ(stacks_[0]->stops, 1);
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  ASSERT_EQ(stacks_.size(), 2u);
  EXPECT_EQ(stacks_[1]->request.addresses.size(), 3u);
  // Another MAC stops it too; no interface at all takes nothing.
  proxy_->SetInterface(std::vector<std::string>{"169.254.9.1", "192.0.2.1", "198.51.100.1"},
                       kOtherMAC);
  EXPECT_EQ(stacks_[1]->stops, 1);
  // An empty MAC leaves the proxy without one, which refuses frames before any address or member
  // is looked up.
  proxy_->SetInterface({}, {});
  EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(Syn())));
}

TEST_F(ProxyTest, MembersLeavingOrChangingLoseTheirStack) {
  // Set before any SYN, because each fake stack copies the counts when it is created.
  counts_ = {2, 1};
  proxy_->SetInterface(std::vector<std::string>{"192.0.2.1"}, kOwn);
  auto second = OnlineMember("m2", "192.0.2.8", "02:00:00:00:00:08");
  proxy_->UpdateMembers(std::vector{OnlineMember(), second});
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  auto syn2 = Syn();
  syn2.src = {192, 0, 2, 8};
  // The same MAC as the second member's 02:00:00:00:00:08; with any other the SYN would be
  // refused.
  syn2.eth_src = kOtherMAC;
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(syn2)));
  ASSERT_EQ(stacks_.size(), 2u);

  // Unchanged members keep their stacks.
  EXPECT_EQ(proxy_->UpdateMembers(std::vector{OnlineMember(), second}), (FinCounts{0, 0}));
  // Offline: stopped, its FIN counts reported.
  auto offline = OnlineMember();
  offline.Status = std::string(protocol::kMemberOffline);
  // The sum covers the one stopped stack; the second member is unchanged and adds nothing.
  EXPECT_EQ(proxy_->UpdateMembers(std::vector{offline, second}), (FinCounts{2, 1}));
  EXPECT_EQ(stacks_[0]->stops, 1);
  EXPECT_EQ(stacks_[1]->stops, 0);
  // Its frames are no longer taken.
  EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(Syn())));
  // Another ID at the same address counts as a change.
  auto renamed = second;
  renamed.ID = "m3";
  EXPECT_EQ(proxy_->UpdateMembers(std::vector{renamed}), (FinCounts{2, 1}));
  EXPECT_EQ(stacks_[1]->stops, 1);

  // Members that do not qualify are not recorded.
  const protocol::Member rejected[] = {
      OnlineMember("", "192.0.2.7"),
      OnlineMember("m1", "::ffff:192.0.2.7"),
      OnlineMember("m1", "127.0.0.2"),
      OnlineMember("m1", "192.0.2.7", "03:00:00:00:00:07"),
      OnlineMember("m1", "192.0.2.7", "00:00:00:00:00:00"),
      OnlineMember("m1", "192.0.2.7", "junk"),
      {"m1", "192.0.2.7", "02:00:00:00:00:07", std::string(protocol::kMemberConnecting), {}}};
  for (const auto& m : rejected) {
    proxy_->UpdateMembers(std::vector{m});
    EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(Syn()))) << m.ID << " " << m.IP << " " << m.MAC;
  }
}

TEST_F(ProxyTest, CloseStopsEverythingAndClosesFrames) {
  SetUpDefault();
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(Syn())));
  proxy_->Close();
  EXPECT_EQ(stacks_[0]->stops, 1);
  EXPECT_TRUE(proxy_->Frames().Closed());
  EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(Syn())));
  EXPECT_FALSE(proxy_->HandleFrame(ARPRequest(kMemberMAC, kBcast, kMemberMAC, kMember, kHost)));
  // After Close, updates return zero counts and change nothing.
  EXPECT_EQ(proxy_->UpdateMembers(std::vector{OnlineMember()}), (FinCounts{0, 0}));
  proxy_->SetInterface(std::vector<std::string>{"192.0.2.9"}, kOwn);
  // A repeated Close does nothing, and the fixture's destructor will call it once more.
  proxy_->Close();
  EXPECT_EQ(stacks_.size(), 1u);
}

}  // namespace
}  // namespace movra::tcpproxy
