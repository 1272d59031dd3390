// The forwarding loop, reconnection and the recovery of the sharing adapter, against a scripted
// relay (message by message) with fake devices.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/select.h"
#include "endpoint/ethernet_paths.h"
#include "endpoint/manager.h"
#include "endpoint/session_run.h"
#include "endpoint/test_support_for_test.h"
#include "fakedevices/fakedevices.h"
#include "net/wrapped_conn.h"
#include "relaypeer/relaypeer.h"
#include "tcpproxy/test_frames.h"

namespace movra::endpoint {
namespace {

using namespace std::chrono_literals;
using fakedevices::FakeAdapter;
using fakedevices::FakeDevicePtr;
using fakedevices::TestMAC;
using protocol::Message;
using relaypeer::Link;
using relaypeer::ScriptedRelay;
using MAC = std::array<uint8_t, 6>;

constexpr MAC kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr size_t kFrameSize = 60;

// A frame of a local experimental EtherType (not IPv4, so the relay does not filter it by address),
// told apart by its tag byte.
std::vector<uint8_t> Frame(const MAC& dst, const MAC& src, uint8_t tag) {
  std::vector<uint8_t> frame(kFrameSize, 0);
  std::copy(dst.begin(), dst.end(), frame.begin());
  std::copy(src.begin(), src.end(), frame.begin() + 6);
  frame[12] = 0x88;
  frame[13] = 0xb5;
  frame[14] = tag;
  return frame;
}

Message FrameMessage(const std::vector<uint8_t>& frame) {
  Message m;
  m.Kind = protocol::kKindFrame;
  m.Frame = protocol::FrameBuffer::Copy(frame);
  return m;
}

Message PeerStatus(std::string code) {
  Message m = relaypeer::OfKind("peer_status");
  m.Code = std::move(code);
  return m;
}

protocol::Member OneMember(std::string id, const MAC& mac, std::string status,
                           std::optional<protocol::MemberTraffic> traffic = std::nullopt) {
  return {std::move(id), "169.254.100.7", FormatMAC(mac), std::move(status), traffic};
}

Message Members(std::string event, std::vector<protocol::Member> members) {
  Message m = relaypeer::OfKind("members");
  m.MembersEvent = std::move(event);
  m.Members = std::move(members);
  return m;
}

// The next frame the client sent, skipping keep-alives.
std::optional<std::vector<uint8_t>> ReadFrame(Link& link) {
  while (true) {
    auto m = link.Read();
    if (!m) return std::nullopt;
    if (m->Kind == protocol::kKindFrame)
      return std::vector<uint8_t>(m->Frame.begin(), m->Frame.end());
    if (m->Kind != protocol::kKindPing && m->Kind != protocol::kKindPong) return std::nullopt;
  }
}

// The next frame written to a fake device, within timeout.
std::optional<std::vector<uint8_t>> Written(const FakeDevicePtr& device,
                                            core::Duration timeout = 5s) {
  std::optional<std::vector<uint8_t>> out;
  core::Select()
      .Recv(device->Written(), [&](std::optional<std::vector<uint8_t>> f) { out = std::move(f); })
      .After(timeout)
      .Run();
  return out;
}

// Polls pred (for what sends no event) for at most 10 s.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Timings LoopTimings() {
  Timings t = FastTimings();
  t.ping = 1h;  // tests that want pings shorten it
  t.adapter_retry = 20ms;
  return t;
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_->SetInterfaces({TestEthernet({"169.254.100.100/16", "192.168.1.5/24"})});
  }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown(core::Context::Background()));
    }
  }

  Manager& Make(Options options, Timings timings) {
    if (!options.OpenChannel) {
      options.OpenChannel = [this, open = relay_.Opener()](const core::Context& ctx) {
        {
          std::lock_guard lock(mu_);
          opened_at_.push_back(std::chrono::steady_clock::now());
        }
        return open(ctx);
      };
    }
    manager_ = Manager::New(adapter_, std::move(options), timings);
    manager_->SetEventSink(recorder_.Sink());
    return *manager_;
  }
  std::unique_ptr<Link> ConnectedServer(Options options = {}, Timings timings = LoopTimings()) {
    options.ChannelID = "channel-1";
    Manager& manager = Make(std::move(options), timings);
    EXPECT_TRUE(manager.StartServer({"", std::string(kTestGUID)}).Status);
    auto link = relay_.Accept();
    EXPECT_NE(link, nullptr);
    if (!link) return nullptr;
    EXPECT_TRUE(link->ReadControl());
    EXPECT_TRUE(link->Send(relaypeer::Created("channel-1", "token-a")));
    EXPECT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
    return link;
  }
  std::unique_ptr<Link> ConnectedClient(std::string ack = "a_online", Options options = {},
                                        Timings timings = LoopTimings()) {
    Manager& manager = Make(std::move(options), timings);
    EXPECT_TRUE(manager.StartClient({"", "sess-1"}).Status);
    auto link = relay_.Accept();
    EXPECT_NE(link, nullptr);
    if (!link) return nullptr;
    EXPECT_TRUE(link->ReadControl());  // "join"
    EXPECT_TRUE(link->Send(relaypeer::Joined("sess-1", "token-b", "169.254.100.109", 16)));
    EXPECT_TRUE(link->ReadControl());  // "ready"
    EXPECT_TRUE(link->Send(relaypeer::ReadyAck(ack)));
    EXPECT_TRUE(
        recorder_.WaitStatus(manager, ack == "a_online" ? kStatusConnected : kStatusReconnecting))
        << manager.Snapshot().Status << " " << manager.Snapshot().ErrorCode << " "
        << LastLog(manager.Snapshot());
    return link;
  }
  // Reads the release and confirms it.
  void ExpectRelease(Link& link, std::string_view kind) {
    auto bye = link.ReadControl();
    ASSERT_TRUE(bye) << bye.error().Text();
    EXPECT_EQ(bye->Kind, kind);
    ASSERT_TRUE(link.Send(relaypeer::Stopped("session_ended")));
  }
  bool WaitStats(const Statistics& want) {
    return recorder_.WaitFor(*manager_, [&](const Snapshot& s) { return s.Stats == want; });
  }
  bool WaitLog(std::string_view line) {
    return recorder_.WaitFor(*manager_, [&](const Snapshot& s) { return HasLog(s, line); });
  }
  Snapshot Ended() {
    EXPECT_TRUE(recorder_.WaitEnded(*manager_));
    return manager_->Snapshot();
  }
  FakeDevicePtr Device(size_t i) {
    auto opened = adapter_->Opened();
    return i < opened.size() ? opened[i] : nullptr;
  }
  std::vector<std::chrono::steady_clock::time_point> OpenedAt() {
    std::lock_guard lock(mu_);
    return opened_at_;
  }

  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  ScriptedRelay relay_;
  Recorder recorder_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> opened_at_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(LiveTest, SharingSideCountsEveryMemberAFrameReaches) {
  auto link = ConnectedServer();
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr eth = Device(0);
  const MAC m1 = TestMAC(21), m2 = TestMAC(22), m3 = TestMAC(23), other = TestMAC(60);
  const auto members = [&] {
    return Members("snapshot", {OneMember("m1", m1, "online", protocol::MemberTraffic{5, 7}),
                                OneMember("m2", m2, "online"), OneMember("m3", m3, "offline")});
  };
  const struct {
    std::string name;
    std::optional<Message> before;  // a member list the relay sends first
    std::vector<uint8_t> frame;
    uint64_t count;  // deliveries counted in txFrames
  } cases[] = {
      {"before any member list", std::nullopt, Frame(kBroadcast, other, 1), 0},
      {"broadcast to two online members", members(), Frame(kBroadcast, other, 2), 2},
      {"unicast to an online member", std::nullopt, Frame(m1, other, 3), 1},
      {"unicast to an offline member", std::nullopt, Frame(m3, other, 4), 0},
      {"a member's own address", std::nullopt, Frame(kBroadcast, m3, 5), 0},
      {"a traffic report keeps the tables", Members("traffic", {OneMember("m1", m1, "online")}),
       Frame(kBroadcast, other, 6), 2},
      {"unicast to nobody", std::nullopt, Frame(TestMAC(70), other, 7), 0},
  };
  uint64_t tx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      const size_t want = c.before->Members.size();
      ASSERT_TRUE(link->Send(*c.before));
      ASSERT_TRUE(recorder_.WaitFor(*manager_,
                                    [&](const Snapshot& s) { return s.Members.size() == want; }));
    }
    eth->Inject(c.frame);
    auto sent = ReadFrame(*link);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, c.frame);
    tx += c.count;
  }
  EXPECT_TRUE(WaitStats({0, 0, tx, tx * kFrameSize})) << manager_->Snapshot().Stats.TxFrames;

  // The member list as the relay reported it last (a traffic report replaces it too). A member
  // that the relay reports without traffic is counted here.
  const Snapshot s = manager_->Snapshot();
  ASSERT_EQ(s.Members.size(), 1u);
  EXPECT_EQ(s.Members[0].ID, "m1");
  EXPECT_TRUE(s.Members[0].Traffic.has_value());
  bool reported = false;
  for (const auto& event : recorder_.Events()) {
    if (event.Kind != kEventMembers || event.Snapshot.Members.size() != 3) continue;
    reported = true;
    EXPECT_EQ(event.Snapshot.Members[0].Traffic, (MemberTraffic{5, 7}));
    EXPECT_TRUE(event.Snapshot.Members[1].Traffic.has_value());
  }
  EXPECT_TRUE(reported);

  // A frame from the relay goes to the adapter unchanged.
  const auto in = Frame(other, m1, 9);
  ASSERT_TRUE(link->Send(FrameMessage(in)));
  EXPECT_EQ(Written(eth), in);
  EXPECT_TRUE(WaitStats({1, kFrameSize, tx, tx * kFrameSize}));

  manager_->Stop();
  ExpectRelease(*link, protocol::kKindEnd);
  EXPECT_EQ(Ended().Stats, (Statistics{1, kFrameSize, tx, tx * kFrameSize}));
}

// The links a run opened, each of which can be made to refuse every write from then on, as a
// link whose peer went away while its reader still waits.
class BreakableLinks {
 public:
  class Conn final : public net::WrappedConn {
   public:
    using WrappedConn::WrappedConn;
    core::Result<size_t> Write(std::span<const uint8_t> buf) override {
      if (broken_.load()) return core::Fail(core::Error::New("write: broken pipe"));
      return inner_->Write(buf);
    }
    void Break() { broken_.store(true); }

   private:
    std::atomic<bool> broken_{false};
  };

  // An OpenChannel over the relay's opener; the links stay reachable through Link.
  static std::function<core::Result<net::ConnPtr>(const core::Context&)> Opener(
      std::shared_ptr<BreakableLinks> links,
      std::function<core::Result<net::ConnPtr>(const core::Context&)> open) {
    return [links, open](const core::Context& ctx) -> core::Result<net::ConnPtr> {
      auto conn = open(ctx);
      if (!conn) return conn;
      auto breakable = std::make_shared<Conn>(*conn);
      std::lock_guard lock(links->mu_);
      links->opened_.push_back(breakable);
      return net::ConnPtr(breakable);
    };
  }
  std::shared_ptr<Conn> Link(size_t i) {
    std::lock_guard lock(mu_);
    return i < opened_.size() ? opened_[i] : nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> opened_;
};

// A burst of the adapter's frames whose write to the link fails counts none of them, neither in
// the statistics nor in the traffic of the member they were for; the run resumes and counts
// what it sends from then on.
TEST_F(LiveTest, AFailedBurstWriteCountsNothing) {
  auto links = std::make_shared<BreakableLinks>();
  Options options;
  options.OpenChannel = BreakableLinks::Opener(links, relay_.Opener());
  auto link = ConnectedServer(std::move(options));
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr eth = Device(0);
  const MAC m1 = TestMAC(21), other = TestMAC(60);
  const Message members = Members("snapshot", {OneMember("m1", m1, "online")});
  const auto m1_traffic = [&](uint64_t rx) {
    return recorder_.WaitFor(*manager_, [&](const Snapshot& s) {
      return s.Members.size() == 1 && s.Members[0].Traffic == (MemberTraffic{rx, 0});
    });
  };
  ASSERT_TRUE(link->Send(members));
  ASSERT_TRUE(
      recorder_.WaitFor(*manager_, [](const Snapshot& s) { return s.Members.size() == 1; }));
  const auto first = Frame(m1, other, 1);
  eth->Inject(first);
  EXPECT_EQ(ReadFrame(*link), first);
  ASSERT_TRUE(WaitStats({0, 0, 1, kFrameSize}));
  ASSERT_TRUE(m1_traffic(kFrameSize));

  // The link refuses the burst: the run loses it and resumes on a new one.
  links->Link(0)->Break();
  for (uint8_t tag = 10; tag < 18; ++tag) eth->Inject(Frame(m1, other, tag));
  ASSERT_TRUE(Eventually([&] { return eth->Pending() == 0; }));
  auto again = relay_.Accept();
  ASSERT_NE(again, nullptr);
  auto resume = again->ReadControl();
  ASSERT_TRUE(resume) << resume.error().Text();
  EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
  ASSERT_TRUE(again->Send(relaypeer::Resumed("channel-1", "token-a")));
  ASSERT_TRUE(again->Send(members));
  // Answered after the members list has been taken (messages are handled in order).
  ASSERT_TRUE(again->Send(relaypeer::OfKind("ping")));
  auto pong = again->Read();
  ASSERT_TRUE(pong) << pong.error().Text();
  ASSERT_EQ(pong->Kind, protocol::kKindPong);

  // The first frame the new link carries is the next one; only it adds to the counts.
  const auto next = Frame(m1, other, 2);
  eth->Inject(next);
  EXPECT_EQ(ReadFrame(*again), next);
  EXPECT_TRUE(WaitStats({0, 0, 2, 2 * kFrameSize})) << manager_->Snapshot().Stats.TxFrames;
  EXPECT_TRUE(m1_traffic(2 * kFrameSize));

  manager_->Stop();
  ExpectRelease(*again, protocol::kKindEnd);
  EXPECT_EQ(Ended().Stats, (Statistics{0, 0, 2, 2 * kFrameSize}));
}

TEST_F(LiveTest, ClientPingsMeasureTheRoundTrip) {
  Timings timings = LoopTimings();
  timings.ping = 20ms;
  auto link = ConnectedClient("a_online", {}, timings);
  ASSERT_NE(link, nullptr);
  auto ping = link->Read();
  ASSERT_TRUE(ping);
  ASSERT_EQ(ping->Kind, protocol::kKindPing);
  ASSERT_TRUE(link->Send(relaypeer::OfKind("pong")));
  ASSERT_TRUE(recorder_.WaitFor(*manager_, [](const Snapshot& s) { return s.RTTMillis >= 1; }));
  // The statistics event follows the snapshot's change: wait for it rather than look once.
  EXPECT_TRUE(recorder_.WaitForEvent(
      [](const Event& e) { return e.Kind == kEventStatistics && e.Snapshot.RTTMillis >= 1; }));
  manager_->Stop();
  ExpectRelease(*link, protocol::kKindLeave);
  EXPECT_GE(Ended().RTTMillis, 1u);  // the last round trip stays after the run
}

TEST_F(LiveTest, SharingSideNeverPings) {
  Timings timings = LoopTimings();
  timings.ping = 5ms;
  auto link = ConnectedServer({}, timings);
  ASSERT_NE(link, nullptr);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(link->Send(relaypeer::OfKind("ping")));
  auto first = link->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, protocol::kKindPong);
}

TEST_F(LiveTest, PeerStatusGatesTheFrames) {
  auto link = ConnectedClient("a_offline");
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr tap = Device(0);
  const MAC server_mac = TestMAC(40);
  // While the sharing side is offline: the TAP's frames are dropped, the relay's are counted only.
  tap->Inject(Frame(server_mac, tap->MAC(), 1));
  ASSERT_TRUE(Eventually([&] { return tap->Pending() == 0; }));
  ASSERT_TRUE(link->Send(FrameMessage(Frame(tap->MAC(), server_mac, 2))));
  ASSERT_TRUE(WaitStats({1, kFrameSize, 0, 0}));

  ASSERT_TRUE(link->Send(PeerStatus("a_online")));
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
  EXPECT_TRUE(WaitLog(kLogPeerOnline));
  const auto out = Frame(server_mac, tap->MAC(), 3);
  tap->Inject(out);
  EXPECT_EQ(ReadFrame(*link), out);  // the first frame the relay sees
  const auto in = Frame(tap->MAC(), server_mac, 4);
  ASSERT_TRUE(link->Send(FrameMessage(in)));
  EXPECT_EQ(Written(tap), in);  // the first frame the TAP gets
  ASSERT_TRUE(WaitStats({2, 2 * kFrameSize, 1, kFrameSize}));

  // A repeated status changes nothing; "a_offline" stops the frames again.
  ASSERT_TRUE(link->Send(PeerStatus("a_online")));
  ASSERT_TRUE(link->Send(PeerStatus("a_offline")));
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusReconnecting));
  EXPECT_TRUE(WaitLog(kLogPeerOffline));
  const Snapshot s = manager_->Snapshot();
  EXPECT_EQ(CountLog(s, kLogPeerOnline), 1u);
}

// Frames of the link may be handled by its reader: a status and the frames right behind it still
// take effect in the order they came.
TEST_F(LiveTest, AStatusAndTheFramesBehindItTakeEffectInOrder) {
  auto link = ConnectedClient("a_offline");
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr tap = Device(0);
  const MAC server_mac = TestMAC(40);
  for (uint8_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(link->Send(PeerStatus("a_online")));
    const auto in = Frame(tap->MAC(), server_mac, round);
    ASSERT_TRUE(link->Send(FrameMessage(in)));
    // Written before the next status: a frame still queued for the device when the run goes
    // offline is dropped there.
    ASSERT_EQ(Written(tap), in);
    ASSERT_TRUE(link->Send(PeerStatus("a_offline")));
    ASSERT_TRUE(link->Send(FrameMessage(Frame(tap->MAC(), server_mac, 100 + round))));
  }
  EXPECT_EQ(Written(tap, 50ms), std::nullopt);
}

// The reader hands frames to the device itself, or queues them for the loop while a message the
// loop must answer (a ping) or an earlier frame is waiting there: the device gets them in the
// order they came either way.
TEST_F(LiveTest, FramesPassedByTheReaderAndTheLoopKeepTheirOrder) {
  auto link = ConnectedClient("a_online");
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr tap = Device(0);
  const MAC server_mac = TestMAC(40);
  constexpr int kFrames = 120;  // within the device's queue, so that none is dropped
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (i % 8 == 0 && !link->Send(relaypeer::OfKind("ping"))) return;
      if (!link->Send(FrameMessage(Frame(tap->MAC(), server_mac, static_cast<uint8_t>(i))))) return;
    }
  });
  std::vector<int> tags;
  for (int i = 0; i < kFrames; ++i) {
    auto got = Written(tap);
    if (!got) break;
    tags.push_back((*got)[14]);
  }
  sender.join();
  std::vector<int> want(kFrames);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(tags, want);
}

TEST_F(LiveTest, IgnoredAndUnexpectedKinds) {
  const struct {
    bool server;
    std::string ignored;  // a kind this side ignores
  } cases[] = {{true, "peer_status"}, {false, "members"}, {true, "p2p_start"}, {false, "p2p_stop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignored);
    auto link = c.server ? ConnectedServer() : ConnectedClient();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Send(relaypeer::OfKind(c.ignored)));
    ASSERT_TRUE(link->Send(relaypeer::OfKind("ping")));
    auto pong = link->Read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Kind, protocol::kKindPong);
    ASSERT_TRUE(link->Send(relaypeer::OfKind("ready_ack")));
    ExpectRelease(*link, c.server ? protocol::kKindEnd : protocol::kKindLeave);
    const Snapshot s = Ended();
    EXPECT_EQ(s.ErrorCode, kCodeProtocolError);
    EXPECT_EQ(s.ErrorMessage, "收到无法处理的中转控制消息。");
    EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
  }
}

TEST_F(LiveTest, ReleaseWaitsForStoppedAndDropsLateFrames) {
  auto link = ConnectedServer();
  ASSERT_NE(link, nullptr);
  manager_->Stop();
  auto bye = link->ReadControl();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Kind, protocol::kKindEnd);
  ASSERT_TRUE(link->Send(FrameMessage(Frame(TestMAC(60), TestMAC(21), 1))));
  ASSERT_TRUE(link->Send(relaypeer::OfKind("pong")));
  ASSERT_TRUE(link->Send(relaypeer::Stopped("session_ended")));
  const Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
  EXPECT_EQ(relay_.Opens(), 1);
  EXPECT_EQ(Written(Device(0), 50ms), std::nullopt);
}

TEST_F(LiveTest, ConnectingDeviceFailureEndsTheRun) {
  const struct {
    bool read;
    std::string_view code, message;
  } cases[] = {
      {true, kCodeDeviceReadFailed, "网卡读取失败，请检查网卡连接和驱动。"},
      {false, kCodeDeviceWriteFailed, "网卡写入失败，请检查网卡连接和驱动。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto link = ConnectedClient();
    ASSERT_NE(link, nullptr);
    const FakeDevicePtr tap = Device(adapter_->Opened().size() - 1);
    if (c.read) {
      tap->FailRead(core::Error::New("TAP 帧 I/O: gone"));
    } else {
      tap->SetWriteError(core::Error::New("short write"));
      ASSERT_TRUE(link->Send(FrameMessage(Frame(tap->MAC(), TestMAC(40), 1))));
    }
    ExpectRelease(*link, protocol::kKindLeave);
    const Snapshot s = Ended();
    EXPECT_EQ(s.ErrorCode, c.code);
    EXPECT_EQ(s.ErrorMessage, c.message);
    EXPECT_TRUE(tap->IsClosed());
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
  }
}

TEST_F(LiveTest, SharingAdapterUnpluggedAndReplugged) {
  auto link = ConnectedServer();
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr first = Device(0);
  adapter_->SetInterfaces({});  // unplugged: nothing to open
  first->FailRead(core::Error::New("Npcap 网卡读取失败"));
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusWaitingAdapter));
  ASSERT_TRUE(WaitLog(kLogAdapterLost));
  ASSERT_TRUE(Eventually([&] { return first->IsClosed(); }));

  // The link stays up: pings are answered, frames from the relay are counted and dropped.
  ASSERT_TRUE(link->Send(relaypeer::OfKind("ping")));
  auto pong = link->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Kind, protocol::kKindPong);
  ASSERT_TRUE(link->Send(FrameMessage(Frame(TestMAC(60), TestMAC(21), 1))));
  ASSERT_TRUE(WaitStats({1, kFrameSize, 0, 0}));
  const int opens = adapter_->EthernetOpens();
  ASSERT_TRUE(Eventually([&] { return adapter_->EthernetOpens() > opens + 2; }));

  adapter_->SetInterfaces({TestEthernet({"169.254.100.100/16", "192.168.1.5/24"})});
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
  ASSERT_TRUE(WaitLog(kLogAdapterRestored));
  ASSERT_EQ(adapter_->Opened().size(), 2u);
  const FakeDevicePtr second = Device(1);
  const auto in = Frame(TestMAC(60), TestMAC(21), 2);
  ASSERT_TRUE(link->Send(FrameMessage(in)));
  EXPECT_EQ(Written(second), in);
  const auto out = Frame(kBroadcast, TestMAC(60), 3);
  second->Inject(out);
  EXPECT_EQ(ReadFrame(*link), out);

  manager_->Stop();
  ExpectRelease(*link, protocol::kKindEnd);
  EXPECT_EQ(Ended().Status, kStatusIdle);
  EXPECT_TRUE(second->IsClosed());
}

TEST_F(LiveTest, AdapterBackWithAnUnreservedPoolAddressIsLoggedOnce) {
  // With a log interval the refusal's first try falls in the interval of the line before it; it
  // must still reach the ring once.
  for (const core::Duration interval : {core::Duration::zero(), core::Duration(300ms)}) {
    SCOPED_TRACE(interval.count());
    Timings timings = LoopTimings();
    timings.log_interval = interval;
    adapter_->SetInterfaces({TestEthernet({"169.254.100.100/16", "192.168.1.5/24"})});
    auto link = ConnectedServer({}, timings);
    ASSERT_NE(link, nullptr);
    const size_t opened_before = adapter_->Opened().size();
    adapter_->SetInterfaces({TestEthernet({"169.254.100.100/16", "169.254.100.200/16"})});
    Device(opened_before - 1)->FailRead(core::Error::New("gone"));
    ASSERT_TRUE(WaitLog(kMsgRecoveredNewPoolIP));
    const int opens = adapter_->EthernetOpens();
    ASSERT_TRUE(Eventually([&] { return adapter_->EthernetOpens() > opens + 3; }));
    const Snapshot s = manager_->Snapshot();
    EXPECT_EQ(CountLog(s, kMsgRecoveredNewPoolIP), 1u);
    EXPECT_EQ(s.Status, kStatusWaitingAdapter);
    const auto opened = adapter_->Opened();
    for (size_t i = opened_before; i < opened.size(); ++i) EXPECT_TRUE(opened[i]->IsClosed());

    // The old address alone again: the adapter is taken back.
    adapter_->SetInterfaces({TestEthernet({"169.254.100.100/16"})});
    ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
    manager_->Stop();
    ExpectRelease(*link, protocol::kKindEnd);
    EXPECT_EQ(Ended().Status, kStatusIdle);
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
  }
}

TEST_F(LiveTest, StopWhileTheRecoveredAdapterIsOfferedClosesIt) {
  auto link = ConnectedServer();
  ASSERT_NE(link, nullptr);
  // The reopen waits for the gate, so that the run is in its next attempt's first exchange (where
  // nobody takes a device) when the device is offered.
  core::Chan<std::monostate> gate(0);
  auto reopened = std::make_shared<fakedevices::FakeDevice>("eth-test", TestMAC(1));
  adapter_->QueueEthernet(
      [gate, reopened](const core::Context& ctx) -> core::Result<FakeDevicePtr> {
        bool open = false;
        core::Select().Recv(gate, [&] { open = true; }).Done(ctx).Run();
        if (!open) return core::Fail(*ctx.Err());
        return reopened;
      });
  Device(0)->FailRead(core::Error::New("gone"));
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusWaitingAdapter));
  ASSERT_TRUE(link->Close());
  auto again = relay_.Accept();
  ASSERT_NE(again, nullptr);
  auto resume = again->ReadControl();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
  ASSERT_TRUE(gate.Send(std::monostate{}));
  ASSERT_TRUE(Eventually([&] { return adapter_->Opened().size() == 2; }));
  relay_.SetOpenError(core::Error::New("relay gone"));  // the release after the stop fails
  manager_->Stop();
  const Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_TRUE(reopened->IsClosed());
}

TEST_F(LiveTest, BackoffWithinTheRecoveryWindow) {
  const struct {
    core::Duration window;
    std::vector<core::Duration> waits;  // before each attempt after the loss
  } cases[] = {
      {1s, {250ms, 500ms}},
      {3s, {250ms, 500ms, 1s}},
  };
  constexpr auto kSlack = 20ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.count());
    Timings timings = LoopTimings();
    timings.first_backoff = 250ms;
    timings.max_backoff = 4s;
    Options options;
    options.RecoveryWindow = c.window;
    relay_.SetOpenError(std::nullopt);
    {
      std::lock_guard lock(mu_);
      opened_at_.clear();
    }
    auto link = ConnectedServer(options, timings);
    ASSERT_NE(link, nullptr);
    relay_.SetOpenError(core::Error::New("relay unreachable"));
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(link->Close());
    const Snapshot s = Ended();
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(s.ErrorCode, kCodeRecoveryExpired);
    EXPECT_EQ(s.ErrorMessage, "重连超时，请重新发起连接。");
    EXPECT_EQ(CountLog(s, kLogReconnecting), 1u);
    EXPECT_GE(ended - lost, c.window - kSlack);
    // The first open made the link; then one per wait, and one for the release at the end.
    const auto at = OpenedAt();
    ASSERT_EQ(at.size(), 1 + c.waits.size() + 1);
    auto previous = lost;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_GE(at[1 + i] - previous, c.waits[i] - kSlack) << i;
      previous = at[1 + i];
    }
    EXPECT_TRUE(HasLog(s, kLogReleaseUnconfirmed));
    manager_.reset();
  }
}

TEST_F(LiveTest, AResumedRunGetsAFreshWindow) {
  Options options;
  options.RecoveryWindow = 1s;
  auto link = ConnectedServer(options);
  ASSERT_NE(link, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(link->Close());
    link = relay_.Accept();
    ASSERT_NE(link, nullptr);
    auto resume = link->ReadControl();
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
    ASSERT_TRUE(link->Send(relaypeer::Resumed("channel-1", "token-a")));
    ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
    // Outlive the first window: the next loss opens a window of its own.
    if (round == 0) std::this_thread::sleep_for(1200ms);
  }
  EXPECT_EQ(manager_->Snapshot().Status, kStatusConnected);
  EXPECT_EQ(CountLog(manager_->Snapshot(), kLogReconnecting), 2u);
}

TEST_F(LiveTest, ConnectingDeviceFailureDuringAReconnectWaitEndsTheRun) {
  Options options;
  options.RecoveryWindow = 30s;
  auto link = ConnectedClient("a_online", options);
  ASSERT_NE(link, nullptr);
  relay_.SetOpenError(core::Error::New("relay unreachable"));
  ASSERT_TRUE(link->Close());
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusReconnecting));
  Device(0)->FailRead(core::Error::New("TAP 帧 I/O: gone"));
  const Snapshot s = Ended();
  EXPECT_EQ(s.ErrorCode, kCodeDeviceReadFailed);
  EXPECT_TRUE(Device(0)->IsClosed());
}

TEST_F(LiveTest, SharingAdapterUnpluggedDuringAReconnectWait) {
  Options options;
  options.RecoveryWindow = 30s;
  Timings timings = LoopTimings();
  timings.first_backoff = 100ms;
  timings.max_backoff = 100ms;
  auto link = ConnectedServer(options, timings);
  ASSERT_NE(link, nullptr);
  relay_.SetOpenError(core::Error::New("relay unreachable"));
  ASSERT_TRUE(link->Close());
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusReconnecting));
  Device(0)->FailRead(core::Error::New("gone"));
  ASSERT_TRUE(WaitLog(kLogAdapterLost));
  // The reopened adapter is installed during the waits; the next attempt resumes with it.
  ASSERT_TRUE(Eventually([&] { return adapter_->Opened().size() == 2; }));
  relay_.SetOpenError(std::nullopt);
  auto again = relay_.Accept();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->ReadControl());
  ASSERT_TRUE(again->Send(relaypeer::Resumed("channel-1", "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
  EXPECT_EQ(manager_->Snapshot().DeviceName, "eth-test");
  const auto in = Frame(TestMAC(60), TestMAC(21), 1);
  ASSERT_TRUE(again->Send(FrameMessage(in)));
  EXPECT_EQ(Written(Device(1)), in);
  EXPECT_TRUE(Device(0)->IsClosed());
}

// The direct peer set of the loop tests: records what the loop asks for and delivers the events
// that the test pushes.
class ScriptedPeers final : public DirectPeers {
 public:
  struct State {
    std::mutex mu;
    std::vector<Message> started, stopped;
    std::map<std::string, std::string> current;
    int closed = 0;
    core::Chan<direct::Event> events{8};

    size_t Started() {
      std::lock_guard lock(mu);
      return started.size();
    }
    int Closed() {
      std::lock_guard lock(mu);
      return closed;
    }
  };
  explicit ScriptedPeers(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Start(const Message& m) override {
    std::lock_guard lock(state_->mu);
    state_->started.push_back(m);
    state_->current[m.PeerID] = m.AttemptID;
  }
  void Stop(const Message& m) override {
    std::lock_guard lock(state_->mu);
    state_->stopped.push_back(m);
    auto it = state_->current.find(m.PeerID);
    if (it != state_->current.end() && it->second == m.AttemptID) state_->current.erase(it);
  }
  bool Current(std::string_view peer, std::string_view attempt) const override {
    std::lock_guard lock(state_->mu);
    auto it = state_->current.find(std::string(peer));
    return it != state_->current.end() && it->second == attempt;
  }
  core::Chan<direct::Event> Events() const override { return state_->events; }
  void Close() override {
    std::lock_guard lock(state_->mu);
    ++state_->closed;
  }

 private:
  std::shared_ptr<State> state_;
};

Message P2P(std::string_view kind, std::string peer, std::string attempt, const MAC& mac) {
  Message m = relaypeer::OfKind(std::string(kind));
  m.PeerID = std::move(peer);
  m.AttemptID = std::move(attempt);
  m.MAC = FormatMAC(mac);
  return m;
}

TEST_F(LiveTest, UnicastTakesTheDirectLinkAndFallsBackToTheRelay) {
  auto peers = std::make_shared<ScriptedPeers::State>();
  Options options;
  options.NewDirectPeers = [peers](const core::Context&, std::string_view role,
                                   const sessiondir::Access&) {
    EXPECT_EQ(role, "a");
    return std::make_unique<ScriptedPeers>(peers);
  };
  auto link = ConnectedServer(std::move(options));
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr eth = Device(0);
  const MAC m1 = TestMAC(21), other = TestMAC(60);
  ASSERT_TRUE(link->Send(
      Members("snapshot", {OneMember("m1", m1, "online", protocol::MemberTraffic{5, 7})})));
  const Message start = P2P("p2p_start", "m1", "a1", m1);
  ASSERT_TRUE(link->Send(start));
  ASSERT_TRUE(Eventually([&] { return peers->Started() == 1; }));

  auto [link_ctx, cancel_link] = core::WithCancel(core::Context::Background());
  auto direct_link = std::make_shared<direct::Link>(link_ctx, cancel_link);
  ASSERT_TRUE(peers->events.Send(direct::Event{"m1", "a1", start.MAC, direct_link, {}, false}));
  ASSERT_TRUE(WaitLog(kLogDirectUp));

  // The unicast goes over the direct link, the broadcast through the relay.
  eth->Inject(Frame(m1, other, 1));
  eth->Inject(Frame(kBroadcast, other, 2));
  auto sent = ReadFrame(*link);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)[14], 2);

  // A frame of the member over its link reaches the adapter.
  const auto in = Frame(other, m1, 3);
  ASSERT_TRUE(peers->events.Send(
      direct::Event{"m1", "a1", start.MAC, direct_link, FrameMessage(in), false}));
  EXPECT_EQ(Written(eth), in);
  // Both direct frames add to the relay's count of the member's traffic.
  EXPECT_TRUE(recorder_.WaitFor(*manager_, [&](const Snapshot& s) {
    return s.Members.size() == 1 &&
           s.Members[0].Traffic == (MemberTraffic{5 + kFrameSize, 7 + kFrameSize});
  }));

  // The relay withdraws the link: frames go through it again.
  ASSERT_TRUE(link->Send(P2P("p2p_stop", "m1", "a1", m1)));
  ASSERT_TRUE(WaitLog(kLogDirectDown));
  eth->Inject(Frame(m1, other, 4));
  sent = ReadFrame(*link);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)[14], 4);
  EXPECT_TRUE(WaitStats({1, kFrameSize, 3, 3 * kFrameSize}));

  manager_->Stop();
  ExpectRelease(*link, protocol::kKindEnd);
  Ended();
  EXPECT_EQ(peers->Closed(), 1);
  cancel_link();
}

TEST_F(LiveTest, ConnectingSideDirectLinkEndsWhenTheSharingSideGoesOffline) {
  auto peers = std::make_shared<ScriptedPeers::State>();
  Options options;
  options.NewDirectPeers = [peers](const core::Context&, std::string_view role,
                                   const sessiondir::Access&) {
    EXPECT_EQ(role, "b");
    return std::make_unique<ScriptedPeers>(peers);
  };
  auto link = ConnectedClient("a_online", std::move(options));
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr tap = Device(0);
  const MAC server_mac = TestMAC(40);
  ASSERT_TRUE(link->Send(P2P("p2p_start", "owner", "b0", TestMAC(99))));  // another MAC: ignored
  const Message offer = P2P("p2p_start", "owner", "b1", tap->MAC());
  ASSERT_TRUE(link->Send(offer));
  ASSERT_TRUE(Eventually([&] { return peers->Started() == 1; }));

  auto [link_ctx, cancel_link] = core::WithCancel(core::Context::Background());
  auto direct_link = std::make_shared<direct::Link>(link_ctx, cancel_link);
  ASSERT_TRUE(peers->events.Send(direct::Event{"owner", "b1", offer.MAC, direct_link, {}, false}));
  ASSERT_TRUE(WaitLog(kLogDirectUp));
  // The TAP's unicast goes direct; a frame of the link reaches the TAP.
  tap->Inject(Frame(server_mac, tap->MAC(), 1));
  const auto in = Frame(tap->MAC(), server_mac, 2);
  ASSERT_TRUE(peers->events.Send(
      direct::Event{"owner", "b1", offer.MAC, direct_link, FrameMessage(in), false}));
  EXPECT_EQ(Written(tap), in);
  ASSERT_TRUE(WaitStats({1, kFrameSize, 1, kFrameSize}));

  // The sharing side goes offline: the offer's attempt is stopped and the link dropped.
  ASSERT_TRUE(link->Send(PeerStatus("a_offline")));
  ASSERT_TRUE(WaitLog(kLogDirectDown));
  {
    std::lock_guard lock(peers->mu);
    ASSERT_FALSE(peers->stopped.empty());
    EXPECT_EQ(peers->stopped.back().AttemptID, "b1");
  }
  ASSERT_TRUE(link->Send(PeerStatus("a_online")));
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
  const auto out = Frame(server_mac, tap->MAC(), 3);
  tap->Inject(out);
  EXPECT_EQ(ReadFrame(*link), out);  // through the relay again

  manager_->Stop();
  ExpectRelease(*link, protocol::kKindLeave);
  Ended();
  cancel_link();
}

// A member stack of the terminator that only records and reports its FIN requests.
class QuietStack final : public tcpproxy::Stack {
 public:
  explicit QuietStack(tcpproxy::FinCounts counts) : counts_(counts) {}
  void Inject(std::span<const uint8_t>) override {}
  void Run(std::function<void(std::span<const uint8_t>)>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  tcpproxy::FinCounts Stop() override {
    std::lock_guard lock(mu_);
    if (std::exchange(stopped_, true)) return {};
    cv_.notify_all();
    return counts_;
  }

 private:
  const tcpproxy::FinCounts counts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

TEST_F(LiveTest, TerminatorTrackedConnectionsAndFINReports) {
  Options options;
  options.TCPProxy.stack = [](const tcpproxy::StackRequest&)
      -> core::Result<std::shared_ptr<tcpproxy::Stack>> {
    return std::make_shared<QuietStack>(tcpproxy::FinCounts{2, 1});
  };
  auto link = ConnectedServer(std::move(options));
  ASSERT_NE(link, nullptr);
  const FakeDevicePtr eth = Device(0);
  const MAC own = eth->MAC(), m1 = TestMAC(21), m2 = TestMAC(22), remote = TestMAC(60);
  const tcpproxy::IPv4 m1_ip = {169, 254, 100, 7}, adapter_ip = {169, 254, 100, 100},
                       remote_ip = {192, 168, 1, 77};
  auto second = OneMember("m2", m2, "online");
  second.IP = "169.254.100.8";
  ASSERT_TRUE(link->Send(Members("snapshot", {OneMember("m1", m1, "online"), second})));
  ASSERT_TRUE(recorder_.WaitFor(*manager_, [](const Snapshot& s) { return s.Members.size() == 2; }));

  // The member asks for the adapter's address: the terminator answers through the relay and the
  // request never reaches the adapter.
  ASSERT_TRUE(link->Send(FrameMessage(
      tcpproxy::testing::ARPRequest(m1, kBroadcast, m1, m1_ip, adapter_ip))));
  auto reply = ReadFrame(*link);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 42u);
  EXPECT_TRUE(std::equal(m1.begin(), m1.end(), reply->begin()));
  EXPECT_TRUE(std::equal(own.begin(), own.end(), reply->begin() + 6));
  EXPECT_EQ((*reply)[21], 2);  // an ARP reply

  // A SYN to a host on the segment goes to the adapter; one to the adapter's own address is the
  // terminator's.
  tcpproxy::testing::Segment out{m1, remote, m1_ip, remote_ip, 40000, 80, 1000, 0,
                                 tcpproxy::testing::kSYN};
  tcpproxy::testing::Segment managed{m1, own, m1_ip, adapter_ip, 40001, 80, 5000, 0,
                                     tcpproxy::testing::kSYN};
  ASSERT_TRUE(link->Send(FrameMessage(tcpproxy::testing::TCPFrame(managed))));
  ASSERT_TRUE(link->Send(FrameMessage(tcpproxy::testing::TCPFrame(out))));
  EXPECT_EQ(Written(eth), tcpproxy::testing::TCPFrame(out));

  const std::vector<TCPConnection> both = {
      {"169.254.100.7:40000", "192.168.1.77:80", "connecting", false},
      {"169.254.100.7:40001", "169.254.100.100:80", "connecting", true},
  };
  EXPECT_TRUE(recorder_.WaitFor(*manager_, [&](const Snapshot& s) {
    return s.TCPConnections == both;
  })) << manager_->Snapshot().TCPConnections.size();

  // m1 goes offline: its native connections are half-closed and its flows forgotten.
  auto gone = OneMember("m1", m1, "offline");
  ASSERT_TRUE(link->Send(Members("offline", {gone, second})));
  ASSERT_TRUE(WaitLog("Client 已断开，已向 2 条业务 TCP 连接请求发送 FIN，1 条失败。"));
  EXPECT_TRUE(recorder_.WaitFor(*manager_,
                                [&](const Snapshot& s) { return s.TCPConnections.empty(); }));
  // m2 leaves without a connection of the terminator.
  ASSERT_TRUE(link->Send(Members("left", {gone})));
  ASSERT_TRUE(WaitLog(kLogClientNoFIN));
  // A traffic report tells nothing about FINs.
  ASSERT_TRUE(link->Send(Members("traffic", {})));
  ASSERT_TRUE(recorder_.WaitFor(*manager_, [](const Snapshot& s) { return s.Members.empty(); }));
  EXPECT_EQ(CountLog(manager_->Snapshot(), kLogClientNoFIN), 1u);

  manager_->Stop();
  ExpectRelease(*link, protocol::kKindEnd);
  EXPECT_TRUE(Ended().TCPConnections.empty());
  // Nothing of the terminator's reached the adapter.
  EXPECT_FALSE(Written(eth, 50ms));
}

}  // namespace
}  // namespace movra::endpoint
