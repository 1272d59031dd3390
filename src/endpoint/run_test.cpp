// The session run against a scripted relay (message by message) and against the real relay.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/select.h"
#include "endpoint/manager.h"
#include "endpoint/session_run.h"
#include "endpoint/test_support_for_test.h"
#include "fakedevices/fakedevices.h"
#include "fakedir/fakedir.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "relay/server.h"
#include "relaypeer/relaypeer.h"

namespace movra::endpoint {
namespace {

using fakedevices::FakeAdapter;
using protocol::Message;
using relaypeer::Link;
using relaypeer::ScriptedRelay;

// A view onto the shared test GUID. The start requests take an owned string, so the calls below
// wrap it in std::string.
constexpr std::string_view kGUID = kTestGUID;

Interface Ethernet(std::vector<std::string> ipv4) { return TestEthernet(std::move(ipv4)); }

// Runs one manager at a time over a fake adapter, with the test itself playing the relay. The test
// reads each control message the run sends and chooses the reply, so it decides how far the run
// gets. The recorder receives the manager's events and lets the test wait for a status, a log line
// or the end of the run.
class RunTest : public ::testing::Test {
 protected:
  // The single address lies outside the Ethernet pool, so a sharing run reserves no address unless
  // the test installs other interfaces.
  void SetUp() override { adapter_->SetInterfaces({Ethernet({"192.168.1.5/24"})}); }
  void TearDown() override {
    // Null when the test has already dropped its manager. Some tests shut a manager down and keep
    // the pointer, so Shutdown must also succeed when called a second time.
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown(core::Context::Background()));
    }
  }

  // Replaces the current manager with a new one and starts it on the shared relay and recorder.
  // The session argument is used by client runs alone. A server run gets its ID from
  // options.ChannelID or from the relay's reply.
  Manager& Start(Options options, bool server, std::string session = "sess-1") {
    // Connections a previous run made for its release belong to no case.
    while (relay_.Accept(std::chrono::milliseconds(0))) {
    }
    // The relay outlives the cases of a looped test and its open count keeps growing. Cases
    // therefore compare Opens() minus this value, for example 1 when a run used a single
    // connection.
    opens_before_ = relay_.Opens();
    // The start requests below carry an empty address, so the run reaches the scripted relay
    // through this opener. A test that brings its own opener keeps it.
    if (!options.OpenChannel) options.OpenChannel = relay_.Opener();
    manager_ = Manager::New(adapter_, std::move(options), FastTimings());
    // Installed before the start so that the recorder gets the run's events from the first one on.
    manager_->SetEventSink(recorder_.Sink());
    StartResult started = server ? manager_->StartServer({"", std::string(kGUID)})
                                 : manager_->StartClient({"", std::move(session)});
    EXPECT_TRUE(started.Status);
    return *manager_;
  }
  // A client run that has sent its join; returns the relay's end.
  std::unique_ptr<Link> JoiningClient(Options options = {}) {
    // Starts a client and takes its "join" off the link, which leaves the run waiting for the
    // first reply. The caller then decides what that reply is. EXPECT is used because gtest's
    // ASSERT macros need a function that returns void.
    Start(std::move(options), false);
    auto link = relay_.Accept();
    EXPECT_NE(link, nullptr);
    auto join = link->ReadControl();
    EXPECT_TRUE(join);
    EXPECT_EQ(join->Kind, protocol::kKindJoin);
    return link;
  }
  // Reads the client's release and lets the lease go.
  void ExpectRelease(Link& link, std::string_view kind) {
    // The kind is "end" for a sharing run and "leave" for a connecting one. The "stopped" answer
    // with "session_ended" is what confirms the release; a run that gets no answer tries again on
    // a new connection. A failed ASSERT leaves this helper alone, and the calling test goes on.
    auto bye = link.ReadControl();
    ASSERT_TRUE(bye) << bye.error().Text();
    EXPECT_EQ(bye->Kind, kind);
    ASSERT_TRUE(link.Send(relaypeer::Stopped(std::string(kCodeSessionEnded))));
  }
  // The snapshot is taken after the end has been seen, so it holds the final status, error and log
  // lines. Call it after answering a release, or the run has to wait for its release to time out
  // first.
  Snapshot Ended() {
    EXPECT_TRUE(recorder_.WaitEnded(*manager_));
    return manager_->Snapshot();
  }

  // Shared with each manager a test creates, so the devices it has opened stay open to inspection
  // after the manager is gone.
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  ScriptedRelay relay_;
  Recorder recorder_;
  // Declared after the adapter, relay and recorder and therefore destroyed before them, since the
  // manager uses all three.
  std::shared_ptr<Manager> manager_;
  int opens_before_ = 0;
};

TEST(RunHelpersTest, EthernetPool) {
  const struct {
    std::string_view ip;
    bool in;
  } cases[] = {{"169.254.100.100", true},
               {"169.254.120.100", true},
               {"169.254.110.1", true},
               {"169.254.100.99", false},
               {"169.254.120.101", false},
               {"10.0.0.1", false},
               {"169.254.100.0100", false},
               {"", false},
               {"::1", false}};
  for (const auto& c : cases) EXPECT_EQ(InEthernetPool(c.ip), c.in) << c.ip;
}

// The message kind decides before the code does. A "stopped" message means the session has ended
// whatever its code, apart from "server_stopping", so "stopped" with "a_offline" gives
// session_ended. The same code in an "error" message gives a_offline. Error codes without a
// sentence of their own, "session_ended" and the empty code among them, fall back to
// protocol_error.
TEST(RunHelpersTest, RemoteFailureTable) {
  const struct {
    std::string_view kind, code, want_code, want_message;
  } cases[] = {
      {"stopped", "session_ended", kCodeSessionEnded, "中转已结束会话。"},
      {"stopped", "", kCodeSessionEnded, "中转已结束会话。"},
      {"stopped", "a_offline", kCodeSessionEnded, "中转已结束会话。"},
      {"stopped", "server_stopping", kCodeRelayStopping, "中转服务正在停止。"},
      {"error", "server_stopping", kCodeRelayStopping, "中转服务正在停止。"},
      {"error", "a_offline", kCodeAOffline, "Server 端离线，请等待它恢复后重试。"},
      {"error", "invalid_pool", kCodeInvalidPool,
       "中转拒绝了固定的 IPv4 分配范围，请检查中转版本和 Server 网卡地址。"},
      {"error", "invalid_resume", kCodeInvalidResume, "中转无法恢复原会话，请重新发起连接。"},
      {"error", "pool_exhausted", kCodePoolExhausted, "地址池已耗尽，请联系 Server 端。"},
      {"error", "session_exists", kCodeSessionExists, "此会话已在中转开启，请重新创建会话。"},
      {"error", "invalid_session", kCodeInvalidSession, "会话无效或已结束，请核对会话 ID。"},
      {"error", "invalid_relay_key", kCodeInvalidRelayKey,
       "中转拒绝了会话服务凭证，请重新发起连接。"},
      {"error", "session_directory_unavailable", kCodeSessionDirectoryUnavailable,
       "中转暂时无法访问会话服务，请稍后重试。"},
      {"error", "invalid_message", kCodeProtocolError, "中转拒绝了协议请求。"},
      {"error", "tls_required", kCodeProtocolError, "中转拒绝了协议请求。"},
      {"error", "session_type_mismatch", kCodeProtocolError, "中转拒绝了协议请求。"},
      {"error", "session_ended", kCodeProtocolError, "中转拒绝了协议请求。"},
      {"error", "", kCodeProtocolError, "中转拒绝了协议请求。"},
  };
  // The reply carries a kind and a code and nothing else, so the mapping is shown to depend on
  // these two fields.
  for (const auto& c : cases) {
    Message reply;
    reply.Kind = c.kind;
    reply.Code = c.code;
    const core::Error err = RemoteFailure(reply);
    // NewError stores the code inside an OperationError payload, and As takes it out again. A null
    // here would mean that the error came without a code.
    const auto* coded = err.As<OperationError>();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code, c.want_code) << c.kind << "/" << c.code;
    EXPECT_EQ(err.Text(), c.want_message) << c.kind << "/" << c.code;
  }
}

// The create request must reserve the adapter's own addresses in the pool, so that the relay does
// not lease them to a member.
TEST_F(RunTest, CreateRequestNamesTheAdaptersPoolAddresses) {
  const struct {
    std::vector<std::string> ipv4;
    std::vector<std::string> host_ips;
  } cases[] = {
      {{"169.254.100.100/16", "192.168.1.5/24"}, {"169.254.100.100"}},
      {{"192.168.1.5/24", "169.254.110.9/16", "169.254.120.100/16", "fe80::1/64", "junk"},
       {"169.254.110.9", "169.254.120.100"}},
      {{"192.168.1.5/24"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    adapter_->SetInterfaces({Ethernet(c.ipv4)});
    Options options;
    // A set ChannelID is used as the session ID of the request, which makes the value predictable
    // here.
    options.ChannelID = "channel-1";
    Start(options, true);
    auto link = relay_.Accept();
    ASSERT_NE(link, nullptr);
    auto create = link->ReadControl();
    ASSERT_TRUE(create);
    EXPECT_EQ(create->Kind, protocol::kKindCreate);
    EXPECT_EQ(create->SessionID, "channel-1");
    EXPECT_EQ(create->Subnet, "169.254.0.0/16");
    EXPECT_EQ(create->PoolStart, "169.254.100.100");
    EXPECT_EQ(create->PoolEnd, "169.254.120.100");
    EXPECT_EQ(create->HostIPs, c.host_ips);
    EXPECT_EQ(create->IP, c.host_ips.empty() ? "" : c.host_ips.front());
    // Peer-to-peer and the relay key come with a grant from the session directory. This run has no
    // directory, so neither may appear.
    EXPECT_FALSE(create->P2P);
    EXPECT_TRUE(create->RelayKey.empty());
    // The create is left unanswered, so this run holds no lease and can end without a release. It
    // has to be over before the next case changes the interfaces.
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
  }
}

// Follows a sharing run through its whole normal life: create, confirmation, a live link, stop,
// release and cleanup.
TEST_F(RunTest, ServerBecomesReadyAndReleasesOnStop) {
  Options options;
  options.ChannelID = "channel-1";
  Manager& manager = Start(options, true);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(link->ReadControl());
  ASSERT_TRUE(link->Send(relaypeer::Created("channel-1", "token-1")));
  ASSERT_TRUE(
      recorder_.WaitFor(manager, [](const Snapshot& s) { return HasLog(s, kLogRelayReady); }));
  // Once the ready line is in the log, the status, session ID and device name must already be in
  // the snapshot, so one snapshot serves all three checks.
  Snapshot s = manager.Snapshot();
  EXPECT_EQ(s.Status, kStatusConnected);
  EXPECT_EQ(s.SessionID, "channel-1");
  EXPECT_EQ(s.DeviceName, "eth-test");

  // The live link answers pings.
  ASSERT_TRUE(link->Send(relaypeer::OfKind("ping")));
  auto pong = link->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Kind, "pong");

  // Stop must return before the release is confirmed, because this same thread has to play the
  // relay and answer it in the next line.
  manager.Stop();
  ExpectRelease(*link, protocol::kKindEnd);
  s = Ended();
  // A stop the user asked for is not an error. The run goes back to idle with no code, and the
  // session ID and device name are cleared so that the page does not show a session that is gone.
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_EQ(s.SessionID, "");
  EXPECT_EQ(s.DeviceName, "");
  EXPECT_EQ(LastLog(s), kLogStopped);
  EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
  // The device was closed.
  ASSERT_EQ(adapter_->Opened().size(), 1u);
  // Checked through the adapter's own list, since the manager no longer names a device at this
  // point.
  EXPECT_TRUE(adapter_->Opened()[0]->IsClosed());
  // No second connection was needed for the release.
  EXPECT_EQ(relay_.Opens(), 1);
}

// A sharing run may start without its adapter. The relay session is opened all the same, and the
// missing device is left to the recovery task.
TEST_F(RunTest, ServerWithoutAdapterIsReadyWaitingForIt) {
  // Disconnected at the start and at the recovery's first try; back at its second, a second on.
  for (int i = 0; i < 2; ++i) {
    // Each open takes one queued result. The run's first open and the recovery's immediate first
    // try use up the two failures, and the next try, one retry period later, finds the queue empty
    // and gets the normal interface.
    adapter_->QueueEthernet(
        FakeAdapter::Fails(NewError(kCodeAdapterDisconnected, "所选以太网适配器未连接")));
  }
  // No ChannelID is set, so the session ID comes from the relay's reply, "generated-id".
  Manager& manager = Start({}, true);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  auto create = link->ReadControl();
  ASSERT_TRUE(create);
  ASSERT_TRUE(link->Send(relaypeer::Created("generated-id", "token-1")));
  // The relay has confirmed the session but there is no device to forward for. The status must say
  // so, with the session ID already visible and the device name still empty.
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusWaitingAdapter));
  EXPECT_EQ(manager.Snapshot().SessionID, "generated-id");
  EXPECT_EQ(manager.Snapshot().DeviceName, "");
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
  EXPECT_EQ(manager.Snapshot().DeviceName, "eth-test");
  ASSERT_TRUE(
      recorder_.WaitFor(manager, [](const Snapshot& s) { return HasLog(s, kLogAdapterRestored); }));
}

// Two rules decide on a lease. Without an assigned address, the lease must lie in the pool and
// have prefix 16. With one, address and prefix must both equal the assignment, and the pool plays
// no part.
TEST_F(RunTest, ClientLeaseChecks) {
  const IPv4Prefix outside = *ParseIPv4Prefix("10.9.8.7/24");
  const struct {
    std::string name;
    std::optional<IPv4Prefix> virtual_ip;
    std::string ip;
    int prefix;
    std::string_view code;  // empty: accepted
    // Written out in full instead of taken from the constants, so that the order of the five
    // values filled into the pool sentence is checked too: the leased address and prefix, then the
    // pool's first and last address and its prefix.
    std::string message;
  } cases[] = {
      {"last pool address", {}, "169.254.120.100", 16, "", ""},
      {"first pool address", {}, "169.254.100.100", 16, "", ""},
      {"past the pool",
       {},
       "169.254.120.101",
       16,
       kCodeLeasePoolMismatch,
       "中转分配了 169.254.120.101/16。要求 169.254.100.100 至 169.254.120.100（/16）。"
       "请使用新版 Server 重新创建会话，若仍失败请更新中转。"},
      {"wrong prefix",
       {},
       "169.254.100.100",
       24,
       kCodeLeasePoolMismatch,
       "中转分配了 169.254.100.100/24。要求 169.254.100.100 至 169.254.120.100（/16）。"
       "请使用新版 Server 重新创建会话，若仍失败请更新中转。"},
      {"no address",
       {},
       "",
       16,
       kCodeInvalidLeaseAddress,
       "中转未返回有效的 IPv4 地址。请检查会话和中转版本。"},
      {"IPv6 address",
       {},
       "fe80::1",
       16,
       kCodeInvalidLeaseAddress,
       "中转未返回有效的 IPv4 地址。请检查会话和中转版本。"},
      {"assigned address", outside, "10.9.8.7", 24, "", ""},
      {"assigned address, other prefix", outside, "10.9.8.7", 16, kCodeLeasePoolMismatch,
       "远程网卡地址与控制服务器分配不一致。"},
      {"pool address instead of the assigned one", outside, "169.254.100.100", 16,
       kCodeLeasePoolMismatch, "远程网卡地址与控制服务器分配不一致。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.VirtualIP = c.virtual_ip;
    auto link = JoiningClient(options);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "token-b", c.ip, c.prefix)));
    // An accepted lease leads to an opened and configured TAP and then to "ready". A refused one
    // leads straight to "leave", so the first control message after the reply already tells the
    // two apart.
    if (c.code.empty()) {
      auto ready = link->ReadControl();
      ASSERT_TRUE(ready);
      EXPECT_EQ(ready->Kind, protocol::kKindReady);
      // The adapter keeps the devices of earlier cases in its list, so this case's TAP is the last
      // one. The relay needs its MAC to know where the member's frames belong.
      EXPECT_EQ(ready->MAC, FormatMAC(adapter_->Opened().back()->MAC()));
      // "ready" alone is not enough: the run counts as connected once the relay answers that the
      // sharing side is online.
      ASSERT_TRUE(link->Send(relaypeer::ReadyAck("a_online")));
      ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
      const Snapshot s = manager_->Snapshot();
      EXPECT_EQ(s.AssignedIP, c.ip);
      EXPECT_EQ(s.Prefix, c.prefix);
      EXPECT_EQ(s.DeviceName, "movra-tap");
      const auto tap = adapter_->Opened().back();
      ASSERT_EQ(tap->Configured().size(), 1u);
      EXPECT_EQ(tap->Configured()[0].String(), c.ip + "/" + std::to_string(c.prefix));
      manager_->Stop();
      ExpectRelease(*link, protocol::kKindLeave);
      EXPECT_EQ(Ended().Status, kStatusIdle);
    } else {
      // The lease is released on the same connection before it ends.
      ExpectRelease(*link, protocol::kKindLeave);
      const Snapshot s = Ended();
      EXPECT_EQ(s.ErrorCode, c.code);
      EXPECT_EQ(s.ErrorMessage, c.message);
      EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
      // Counted against the value taken at the start, since the relay is shared by all the cases.
      // One open means that the refusal and the release used the same link.
      EXPECT_EQ(relay_.Opens() - opens_before_, 1);
    }
    // Each case gets a manager of its own. Dropping it and draining the links still waiting at the
    // relay keeps the next case's Accept from returning a connection of this one.
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
    while (relay_.Accept(std::chrono::milliseconds(1))) {
    }
  }
}

// A confirmation needs both a session ID and a resume token, and the session must be the one asked
// for. Otherwise the client would hold a lease it could not resume, or one in somebody else's
// session.
TEST_F(RunTest, ReplyConfirmationChecks) {
  const struct {
    std::string name;
    Message reply;
    std::string message;
  } cases[] = {
      {"no session", relaypeer::Joined("", "t", "169.254.100.100", 16),
       "中转返回了无效的会话确认。"},
      {"no token", relaypeer::Joined("sess-1", "", "169.254.100.100", 16),
       "中转返回了无效的会话确认。"},
      {"other session", relaypeer::Joined("sess-2", "t", "169.254.100.100", 16),
       "中转返回的会话与请求不一致。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = JoiningClient();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Send(c.reply));
    const Snapshot s = Ended();
    EXPECT_EQ(s.ErrorCode, kCodeProtocolError);
    EXPECT_EQ(s.ErrorMessage, c.message);
    // The confirmation is checked before any device is opened, so a bad reply leaves the machine's
    // network as it was.
    EXPECT_EQ(adapter_->TAPOpens(), 0);
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
  }
}

TEST_F(RunTest, RouteConflictIsFoundBeforeTheTAPIsTouched) {
  // The second case is the same relay written as an IPv4-mapped IPv6 address, which must be
  // unwrapped before the comparison. The last one shows that an assigned address skips the check,
  // although the subnet still covers the relay.
  const struct {
    std::string remote;
    bool virtual_ip;
    bool conflict;
  } cases[] = {
      {"169.254.7.7:9443", false, true},
      {"[::ffff:169.254.7.7]:9443", false, true},
      {"192.0.2.1:9443", false, false},
      {"169.254.7.7:9443", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    // Set before the run opens its link, so that the connection reports this remote address when
    // the lease is checked.
    relay_.SetRemoteAddr({"tcp", c.remote});
    Options options;
    if (c.virtual_ip) options.VirtualIP = *ParseIPv4Prefix("169.254.110.1/16");
    auto link = JoiningClient(options);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "t", "169.254.110.1", 16)));
    if (c.conflict) {
      // The conflict shows only after the relay has granted the lease, so the lease has to be
      // given back although no device was ever opened.
      ExpectRelease(*link, protocol::kKindLeave);
      const Snapshot s = Ended();
      EXPECT_EQ(s.ErrorCode, kCodeRouteConflict);
      EXPECT_EQ(s.ErrorMessage, "分配的子网覆盖中转地址，配置 TAP 会使中转不可达。");
      // Both conflict cases stand before those that open a TAP, so zero is the right count for
      // them. Moving a case that succeeds to the front would break this check.
      EXPECT_EQ(adapter_->TAPOpens(), 0);
    } else {
      auto ready = link->ReadControl();
      ASSERT_TRUE(ready);
      EXPECT_EQ(ready->Kind, protocol::kKindReady);
    }
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
  }
}

// The answer to "ready" has three outcomes. "a_online" connects, "a_offline" keeps the lease and
// waits for the sharing side, and an empty code is a protocol error that releases the lease.
TEST_F(RunTest, ReadyAckCodes) {
  {
    auto link = JoiningClient();
    ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "t", "169.254.100.100", 16)));
    ASSERT_TRUE(link->ReadControl());
    ASSERT_TRUE(link->Send(relaypeer::ReadyAck("a_offline")));
    ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusReconnecting));
    // The leased address stays visible while the run waits, because the lease is still held; the
    // ready line must not have been logged.
    EXPECT_EQ(manager_->Snapshot().AssignedIP, "169.254.100.100");
    EXPECT_FALSE(HasLog(manager_->Snapshot(), kLogRelayReady));
    // Nobody answers the release here, so the shutdown must finish without a confirmation. Any
    // link it opened for that purpose is drained by the next Start.
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
  }
  {
    auto link = JoiningClient();
    ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "t", "169.254.100.100", 16)));
    ASSERT_TRUE(link->ReadControl());
    // An acknowledgement without a code says nothing about the sharing side, so the run must not
    // guess that it is online.
    ASSERT_TRUE(link->Send(relaypeer::ReadyAck("")));
    ExpectRelease(*link, protocol::kKindLeave);
    const Snapshot s = Ended();
    EXPECT_EQ(s.ErrorCode, kCodeProtocolError);
    EXPECT_EQ(s.ErrorMessage, "中转未确认 Server 端的连接状态。");
  }
}

// "members" and "ready_ack" belong to a later stage of the session. As the first reply they are
// refused as protocol errors and not skipped, while real refusals keep the code that RemoteFailure
// gives them.
TEST_F(RunTest, FirstReplyRefusals) {
  const struct {
    Message reply;
    std::string_view code;
  } cases[] = {
      {relaypeer::Stopped("server_stopping"), kCodeRelayStopping},
      {relaypeer::Stopped("session_ended"), kCodeSessionEnded},
      {relaypeer::ErrorReply("a_offline"), kCodeAOffline},
      {relaypeer::ErrorReply("invalid_session"), kCodeInvalidSession},
      {relaypeer::OfKind("members"), kCodeProtocolError},
      {relaypeer::OfKind("ready_ack"), kCodeProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.Kind + "/" + c.reply.Code);
    auto link = JoiningClient();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->Send(c.reply));
    const Snapshot s = Ended();
    EXPECT_EQ(s.ErrorCode, c.code);
    if (c.reply.Kind == "members") {
      EXPECT_EQ(s.ErrorMessage, "收到无法处理的中转控制消息。");
    }
    // No lease was held: nothing is released and no second connection is made.
    EXPECT_EQ(relay_.Opens() - opens_before_, 1);
    // Ends the case completely before the next reply is tried, and the loop below clears links
    // that arrive late.
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
    while (relay_.Accept(std::chrono::milliseconds(1))) {
    }
  }
}

// Keep-alive traffic may arrive before the join is answered. It must neither be taken for the
// first reply nor end the exchange.
TEST_F(RunTest, PingDuringTheFirstExchangeIsAnswered) {
  auto link = JoiningClient();
  ASSERT_TRUE(link->Send(relaypeer::OfKind("ping")));
  auto pong = link->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Kind, "pong");
  // A "pong" that nobody asked for is passed over: the "joined" after it is still accepted as the
  // first reply.
  ASSERT_TRUE(link->Send(relaypeer::OfKind("pong")));
  ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "t", "169.254.100.100", 16)));
  auto ready = link->ReadControl();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Kind, protocol::kKindReady);
}

TEST_F(RunTest, DialFailuresWithoutLease) {
  // A loopback port that nobody listens on.
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Port 0 lets the system pick a free port. It is read before the listener closes, and after that
  // a connection to it is refused.
  const std::string hostport = (*listener)->Address().address;
  (void)(*listener)->Close();
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {"tcp://" + hostport, "无法连接中转 TCP 测试端口，请检查地址、网络和中转启动参数。"},
      {hostport, "无法与中转建立连接，请检查地址、网络和 TLS 配置。"},
  };
  for (const auto& c : cases) {
    manager_ = Manager::New(adapter_, {}, FastTimings());
    manager_->SetEventSink(recorder_.Sink());
    ASSERT_TRUE(manager_->StartClient({c.address, "sess-1"}).Status);
    const Snapshot s = Ended();
    EXPECT_EQ(s.ErrorCode, kCodeRelayUnavailable);
    EXPECT_EQ(s.ErrorMessage, c.message);
    // The address the user entered stays in the snapshot after the failure, in the form in which
    // it was given.
    EXPECT_EQ(s.RelayAddress, c.address);
    // Without a lease there is nothing to resume, so a failed first dial ends the run instead of
    // starting the reconnection attempts.
    EXPECT_FALSE(HasLog(s, kLogReconnecting));
    manager_.reset();
  }
}

// A held lease changes what a broken link means: the run reconnects and resumes under the same
// session and token instead of creating a new session.
TEST_F(RunTest, LostLinkWithLeaseResumes) {
  Options options;
  options.ChannelID = "channel-1";
  Manager& manager = Start(options, true);
  auto link = relay_.Accept();
  ASSERT_TRUE(link->ReadControl());
  ASSERT_TRUE(link->Send(relaypeer::Created("channel-1", "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
  // Closed without a "stopped" or "error" message, which makes it a lost link and not a refusal by
  // the relay.
  ASSERT_TRUE(link->Close());

  // A new attempt resumes the lease.
  auto again = relay_.Accept();
  ASSERT_NE(again, nullptr);
  auto resume = again->ReadControl();
  ASSERT_TRUE(resume);
  // Sharing runs resume with the A kind and connecting runs with the B kind. The token from the
  // confirmation is what proves the claim to the lease.
  EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
  EXPECT_EQ(resume->SessionID, "channel-1");
  EXPECT_EQ(resume->ResumeToken, "token-a");
  EXPECT_TRUE(HasLog(manager.Snapshot(), kLogReconnecting));
  EXPECT_EQ(manager.Snapshot().Status, kStatusReconnecting);
  ASSERT_TRUE(again->Send(relaypeer::Resumed("channel-1", "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));

  // A refusal that forgets the lease ends the run without a release.
  ASSERT_TRUE(again->Send(relaypeer::ErrorReply("invalid_resume")));
  const Snapshot s = Ended();
  EXPECT_EQ(s.ErrorCode, kCodeInvalidResume);
  // Two opens in all: the first link and the one that resumed it. The refusal led to no further
  // attempt.
  EXPECT_EQ(relay_.Opens(), 2);
}

TEST_F(RunTest, ResumedClientLeaseMustKeepItsAddress) {
  for (const std::string& resumed_ip :
       {std::string("169.254.100.100"), std::string("169.254.100.101")}) {
    SCOPED_TRACE(resumed_ip);
    auto link = JoiningClient();
    ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "token-b", "169.254.100.100", 16)));
    ASSERT_TRUE(link->ReadControl());
    ASSERT_TRUE(link->Send(relaypeer::ReadyAck("a_online")));
    ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
    ASSERT_TRUE(link->Close());

    auto again = relay_.Accept();
    ASSERT_NE(again, nullptr);
    auto resume = again->ReadControl();
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->Kind, protocol::kKindResumeB);
    EXPECT_EQ(resume->ResumeToken, "token-b");
    ASSERT_TRUE(again->Send(relaypeer::Resumed("sess-1", "token-b", resumed_ip, 16)));
    // Taken before the branches, so that the refused case can check that this very device was
    // closed and the accepted one that it was not configured again.
    const auto tap = adapter_->Opened().back();
    if (resumed_ip == "169.254.100.100") {
      auto ready = again->ReadControl();
      ASSERT_TRUE(ready);
      EXPECT_EQ(ready->Kind, protocol::kKindReady);
      ASSERT_TRUE(again->Send(relaypeer::ReadyAck("a_online")));
      ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
      // The resume reuses the device as it is: one open and one configuration in total. This case
      // runs first in the loop, so no earlier TAP adds to the count.
      EXPECT_EQ(tap->Configured().size(), 1u);
      EXPECT_EQ(adapter_->TAPOpens(), 1);
    } else {
      // The resume was granted before the address was found to differ, so the lease exists at the
      // relay and has to be released.
      ExpectRelease(*again, protocol::kKindLeave);
      const Snapshot s = Ended();
      EXPECT_EQ(s.ErrorCode, kCodeLeaseChanged);
      EXPECT_EQ(s.ErrorMessage, "恢复时分配的 IP 与现有 TAP 配置不一致，请重新连接。");
      EXPECT_TRUE(tap->IsClosed());
    }
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
    while (relay_.Accept(std::chrono::milliseconds(1))) {
    }
  }
}

// Whether a stop involves the relay depends on the lease. Before the confirmation there is nothing
// to give back; after it the relay must be told.
TEST_F(RunTest, StopDuringTheFirstExchange) {
  // No lease yet: the run ends without error once its link's deadline passes.
  auto link = JoiningClient();
  // The relay's end stays open and silent, so the run cannot count on an answer or a closed link
  // to get out of its read.
  manager_->Stop();
  Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_EQ(s.ErrorCode, "");
  manager_.reset();

  // With a lease (waiting for "ready_ack"): the lease is released on the same connection.
  link = JoiningClient();
  // From this reply on the run holds a lease, although it is not connected yet.
  ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "t", "169.254.100.100", 16)));
  ASSERT_TRUE(link->ReadControl());  // "ready"
  manager_->Stop();
  ExpectRelease(*link, protocol::kKindLeave);
  s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
  // The TAP was already open and configured when the stop came, so it must be closed along with
  // the release.
  EXPECT_TRUE(adapter_->Opened().back()->IsClosed());
}

// The stop has to break into a TAP configuration that is still in progress, release the lease and
// close the half-configured device.
TEST_F(RunTest, StopWhileTheTAPIsConfigured) {
  auto tap = std::make_shared<fakedevices::FakeDevice>("movra-tap", fakedevices::TestMAC(9));
  // Makes the configuration hang, which gives the test a fixed point at which to stop the run.
  tap->SetConfigureBlocks(true);
  // Hands the run the device made above, so that the test keeps a pointer to it and can look at it
  // afterwards.
  adapter_->QueueTAP(
      [tap](const core::Context&) -> core::Result<fakedevices::FakeDevicePtr> { return tap; });
  auto link = JoiningClient();
  ASSERT_TRUE(link->Send(relaypeer::Joined("sess-1", "t", "169.254.100.100", 16)));
  // Without this wait the stop could arrive before the configuration starts, and another path
  // would be tested.
  ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConfiguring));
  manager_->Stop();
  // The next control message must already be "leave". A "ready" in its place would mean that the
  // run went on with an unconfigured TAP.
  ExpectRelease(*link, protocol::kKindLeave);
  const Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_TRUE(tap->IsClosed());
}

// The release has a second chance. If the live link stays silent, the run opens one more
// connection, resumes the lease there and then ends it.
TEST_F(RunTest, UnansweredReleaseTriesANewConnectionThenGivesUp) {
  Options options;
  options.ChannelID = "channel-1";
  Manager& manager = Start(options, true);
  auto link = relay_.Accept();
  ASSERT_TRUE(link->ReadControl());
  ASSERT_TRUE(link->Send(relaypeer::Created("channel-1", "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
  manager.Stop();
  // The relay reads "end" and says nothing; the run then resumes on a new link to release.
  auto bye = link->ReadControl();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Kind, protocol::kKindEnd);
  auto second = relay_.Accept();
  ASSERT_NE(second, nullptr);
  auto resume = second->ReadControl();
  ASSERT_TRUE(resume);
  // The new connection is unknown to the relay until it resumes with the token; only then can
  // "end" refer to the right session.
  EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
  ASSERT_TRUE(second->Send(relaypeer::Resumed("channel-1", "token-a")));
  ExpectRelease(*second, protocol::kKindEnd);
  Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  // A confirmation on the second connection counts as much as one on the first, so no warning is
  // logged.
  EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
}

// When neither connection confirms the release, the run still ends as idle. The user asked for the
// stop and the local side is clean, so what remains is a log line about the lease that is left to
// run out.
TEST_F(RunTest, ReleaseNobodyConfirmsIsLogged) {
  Options options;
  options.ChannelID = "channel-1";
  Manager& manager = Start(options, true);
  auto link = relay_.Accept();
  ASSERT_TRUE(link->ReadControl());
  ASSERT_TRUE(link->Send(relaypeer::Created("channel-1", "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
  // Set once the run is connected, so that the first link works and only the connection tried for
  // the release fails. It must come before the stop, which starts that attempt.
  relay_.SetOpenError(core::Error::New("relay gone"));
  manager.Stop();
  const Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_TRUE(HasLog(s, kLogReleaseUnconfirmed));
}

// A device that fails to close turns a normal stop into a failed run, even though the relay has
// confirmed the release. The user has to hear of it because the adapter may be left in a wrong
// state.
TEST_F(RunTest, DeviceCleanupFailure) {
  auto device = std::make_shared<fakedevices::FakeDevice>("eth-test", fakedevices::TestMAC(1));
  // Affects the close alone: the device opens and the run connects as usual.
  device->SetCloseError(core::Error::New("close failed"));
  adapter_->QueueEthernet(
      [device](const core::Context&) -> core::Result<fakedevices::FakeDevicePtr> {
        return device;
      });
  Manager& manager = Start({}, true);
  auto link = relay_.Accept();
  ASSERT_TRUE(link->ReadControl());
  ASSERT_TRUE(link->Send(relaypeer::Created("generated", "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
  manager.Stop();
  // The release is still sent and answered, so trouble with the device does not leave the session
  // open at the relay.
  ExpectRelease(*link, protocol::kKindEnd);
  const Snapshot s = Ended();
  EXPECT_EQ(s.Status, kStatusFailed);
  EXPECT_EQ(s.ErrorCode, kCodeDeviceCleanupFailed);
  EXPECT_EQ(s.ErrorMessage, "无法清理网卡资源，请检查网卡配置。");
}

// The same run is made twice, with the rate rule in force and with it switched off, and only the
// ready line may differ.
TEST_F(RunTest, LogLinesOfARunAreRateLimited) {
  // With an interval no test outlasts, the run's second log line ("中转已确认连接就绪。", right
  // after the settings line) is dropped; the manager's own lines are not.
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited);
    Timings timings = FastTimings();
    // An hour lets one line through for the whole test, while zero lets every line of the run
    // pass.
    timings.log_interval = limited ? std::chrono::hours(1) : core::Duration::zero();
    Options options;
    // A folder cannot be created under /proc, so saving the settings fails even for root. That
    // failure produces the run's first log line, which uses up the interval.
    options.SettingsPath = "/proc/movra-no-such-folder/settings.json";
    options.OpenChannel = relay_.Opener();
    manager_ = Manager::New(adapter_, options, timings);
    manager_->SetEventSink(recorder_.Sink());
    ASSERT_TRUE(manager_->StartServer({"", std::string(kGUID)}).Status);
    auto link = relay_.Accept();
    ASSERT_TRUE(link->ReadControl());
    ASSERT_TRUE(link->Send(relaypeer::Created("generated", "token-a")));
    // Waits for the status and not for the ready line, since that line is missing from the log in
    // the limited round.
    ASSERT_TRUE(recorder_.WaitStatus(*manager_, kStatusConnected));
    manager_->Stop();
    ExpectRelease(*link, protocol::kKindEnd);
    const Snapshot s = Ended();
    EXPECT_TRUE(HasLog(s, kLogSettingsUnsaved));
    EXPECT_EQ(HasLog(s, kLogRelayReady), !limited);
    // Written by the manager itself, so it appears in both rounds although the interval has not
    // passed.
    EXPECT_EQ(LastLog(s), kLogStopped);
    manager_.reset();
  }
}

// The real relay, in-process: a sharing manager attached as provider, a connecting manager
// attached as member, and a second connecting manager dialling the relay over loopback TCP.
class RelayTest : public ::testing::Test {
 protected:
  // The adapter has one address in the pool and one outside it. The first is reserved by the
  // sharing run, which lets a test check that no member is given it.
  void SetUp() override {
    auto server = relay::Server::New(std::chrono::seconds(1), nullptr, "", nullptr, false);
    ASSERT_TRUE(server);
    relay_ = *server;
    adapter_->SetInterfaces({Ethernet({"169.254.100.100/16", "192.168.1.5/24"})});
  }
  void TearDown() override {
    // The managers go first, while the relay still runs and can confirm their releases. Closing
    // the relay then makes Serve return, and only after that can its thread be joined; joining
    // first would wait forever.
    for (auto& manager : managers_) EXPECT_TRUE(manager->Shutdown(core::Context::Background()));
    (void)relay_->Close();
    // The thread exists only in tests that called Serve. A std::thread that is destroyed while
    // joinable ends the process.
    if (serving_.joinable()) serving_.join();
  }

  // Returns an opener that makes a new pipe on each call, so a reconnecting run gets a fresh link.
  // It holds its own share of the relay and a copy of the channel, and so does not depend on the
  // fixture's members.
  OpenChannelFunc Local(relay::LocalChannel channel) {
    return [relay = relay_, channel](const core::Context& ctx) -> core::Result<net::ConnPtr> {
      // A cancelled run gets its context's error before anything is attached to the relay.
      if (auto err = ctx.Err()) return core::Fail(*err);
      auto [mine, theirs] = net::BufferedPipe(1 << 20);
      // One end goes to the relay and the other to the run. If the relay does not take its end,
      // both are closed and its error becomes the result of the open.
      if (auto attached = relay->AttachLocal(theirs, channel); !attached) {
        (void)mine->Close();
        (void)theirs->Close();
        return core::Fail(attached.error());
      }
      return mine;
    };
  }
  // The returned reference stays valid when later managers are added: the vector may move its
  // pointers, but the managers they point to stay where they are.
  Manager& Make(Options options, Recorder& recorder) {
    managers_.push_back(Manager::New(adapter_, std::move(options), FastTimings()));
    managers_.back()->SetEventSink(recorder.Sink());
    return *managers_.back();
  }
  // Serves the relay on loopback; returns its plain-form address.
  std::string Serve() {
    // The listener is bound before the thread starts, so a client may dial as soon as this
    // returns. Call it once per test, because assigning to a thread that is still running ends the
    // process.
    auto listener = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(listener);
    const std::string address = "tcp://" + (*listener)->Address().address;
    // The thread takes its own shares of the relay and the listener, since the local variable is
    // gone when this function returns.
    serving_ = std::thread([relay = relay_, l = *listener] { (void)relay->Serve(l); });
    return address;
  }
  // Returns once the session is up at the relay, so members can be started straight afterwards.
  // Its ChannelID and the one in the local channel must be the same session.
  Manager& Sharing(Recorder& recorder) {
    Options options;
    options.ChannelID = "share-channel-1";
    options.RecoveryWindow = std::chrono::seconds(3);
    // The true marks this end as the provider of the session; LocalMember passes false and the
    // address it was assigned.
    options.OpenChannel = Local({"share-channel-1", "ethernet", true, ""});
    Manager& manager = Make(options, recorder);
    EXPECT_TRUE(manager.StartServer({"", std::string(kGUID)}).Status);
    EXPECT_TRUE(recorder.WaitStatus(manager, kStatusConnected));
    return manager;
  }

  // A connecting manager attached in-process with the address 169.254.100.7/16, started.
  Manager& LocalMember(Recorder& recorder) {
    Options local;
    local.RecoveryWindow = std::chrono::seconds(1);
    local.ChannelID = "share-channel-1";
    local.VirtualIP = *ParseIPv4Prefix("169.254.100.7/16");
    local.OpenChannel = Local({"share-channel-1", "ethernet", false, "169.254.100.7/16"});
    Manager& member = Make(local, recorder);
    EXPECT_TRUE(member.StartClient({"", "share-channel-1"}).Status);
    return member;
  }

  // Declared before the managers: their sinks may still run until TearDown's shutdowns.
  Recorder sharing_events_, local_events_, remote_events_;
  std::shared_ptr<relay::Server> relay_;
  std::thread serving_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  std::vector<std::shared_ptr<Manager>> managers_;
};

// Takes all three roles against one relay: the sharing side first, because members can join only a
// session that exists, then a member with an assigned address and one that leases from the pool.
TEST_F(RelayTest, SharingAndConnectingManagersBecomeReady) {
  Recorder& sharing_events = sharing_events_;
  Recorder& local_events = local_events_;
  Recorder& remote_events = remote_events_;
  Manager& sharing = Sharing(sharing_events);
  EXPECT_EQ(sharing.Snapshot().SessionID, "share-channel-1");
  EXPECT_EQ(sharing.Snapshot().DeviceName, "eth-test");

  // A member attached in-process with its assigned address.
  Manager& member = LocalMember(local_events);
  ASSERT_TRUE(local_events.WaitStatus(member, kStatusConnected));
  EXPECT_EQ(member.Snapshot().AssignedIP, "169.254.100.7");
  EXPECT_EQ(member.Snapshot().Prefix, 16);
  EXPECT_EQ(member.Snapshot().DeviceName, "movra-tap");

  // A member over TCP leases from the pool; the sharing adapter's own address stays reserved.
  const std::string address = Serve();
  // Has no opener and no assigned address, so it dials the relay over TCP and its lease is checked
  // against the pool.
  Manager& remote = Make({}, remote_events);
  ASSERT_TRUE(remote.StartClient({address, "share-channel-1"}).Status);
  ASSERT_TRUE(remote_events.WaitStatus(remote, kStatusConnected))
      << remote.Snapshot().Status << " " << remote.Snapshot().ErrorCode << " "
      << LastLog(remote.Snapshot());
  ASSERT_TRUE(
      remote_events.WaitFor(remote, [](const Snapshot& s) { return HasLog(s, kLogRelayReady); }));
  const Snapshot r = remote.Snapshot();
  EXPECT_TRUE(InEthernetPool(r.AssignedIP)) << r.AssignedIP;
  // The pool's first address belongs to the sharing adapter and was named in its create request,
  // so the relay has to lease another one.
  EXPECT_NE(r.AssignedIP, "169.254.100.100");
  EXPECT_EQ(r.Prefix, 16);

  // Members leave cleanly; the relay confirms each release.
  member.Stop();
  // Both members stop while the sharing side is still connected, so that their releases meet a
  // living session.
  remote.Stop();
  ASSERT_TRUE(local_events.WaitEnded(member));
  ASSERT_TRUE(remote_events.WaitEnded(remote));
  for (Manager* m : {&member, &remote}) {
    const Snapshot s = m->Snapshot();
    EXPECT_EQ(s.Status, kStatusIdle);
    EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
  }
  // The sharing side ends its session.
  sharing.Stop();
  // This release ends the session itself, which is why it comes last.
  ASSERT_TRUE(sharing_events.WaitEnded(sharing));
  EXPECT_EQ(sharing.Snapshot().Status, kStatusIdle);
  EXPECT_FALSE(HasLog(sharing.Snapshot(), kLogReleaseUnconfirmed));
}

// Sends one frame in each direction through the real relay and checks both the bytes and the
// counters.
TEST_F(RelayTest, FramesCrossBothWays) {
  Manager& sharing = Sharing(sharing_events_);
  Manager& member = LocalMember(local_events_);
  ASSERT_TRUE(local_events_.WaitStatus(member, kStatusConnected));
  // The list follows the order of opening. Sharing returns only when it is connected, so its
  // adapter is at index 0 and the member's TAP at index 1; starting the two in parallel would make
  // these positions uncertain.
  const auto eth = adapter_->Opened()[0];
  const auto tap = adapter_->Opened()[1];
  // The sharing side learns the member from the relay's member list.
  ASSERT_TRUE(sharing_events_.WaitFor(sharing, [&](const Snapshot& s) {
    // The frames may be sent only after this entry is online with the TAP's MAC, since the sharing
    // side needs it to know whom a frame is for.
    return s.Members.size() == 1 && s.Members[0].Status == "online" &&
           s.Members[0].MAC == FormatMAC(tap->MAC());
  }));
  EXPECT_EQ(sharing.Snapshot().Members[0].IP, "169.254.100.7");

  // Builds a 100-byte Ethernet frame: the destination in bytes 0 to 5, the source in 6 to 11, the
  // EtherType in 12 and 13, and a filler in the rest.
  auto frame = [](const std::array<uint8_t, 6>& dst, const std::array<uint8_t, 6>& src) {
    std::vector<uint8_t> f(100, 0x5a);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
  };
  // Waits at most five seconds for the next frame written to a device. On a timeout the result
  // stays empty, so the comparison fails and the test does not hang.
  auto written = [](const fakedevices::FakeDevicePtr& device) {
    std::optional<std::vector<uint8_t>> out;
    core::Select()
        .Recv(device->Written(), [&](std::optional<std::vector<uint8_t>> f) { out = std::move(f); })
        .After(std::chrono::seconds(5))
        .Run();
    return out;
  };
  // A broadcast from the member, which must come out of the sharing adapter unchanged.
  const auto up = frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, tap->MAC());
  tap->Inject(up);
  EXPECT_EQ(written(eth), up);
  // Addressed to the member's TAP alone, from a host that stands for one on the shared network.
  const auto down = frame(tap->MAC(), fakedevices::TestMAC(50));
  eth->Inject(down);
  EXPECT_EQ(written(tap), down);

  // One frame of 100 bytes sent and one received. The exchange is symmetrical, so both sides must
  // arrive at the same numbers, and a frame counted twice or echoed back would show here.
  const Statistics one{1, 100, 1, 100};
  // The counters may reach the snapshot later than the frame reaches the device, so they are
  // waited for and not read once.
  EXPECT_TRUE(sharing_events_.WaitFor(sharing, [&](const Snapshot& s) { return s.Stats == one; }))
      << sharing.Snapshot().Stats.TxFrames;
  EXPECT_TRUE(local_events_.WaitFor(member, [&](const Snapshot& s) { return s.Stats == one; }));
  member.Stop();
  ASSERT_TRUE(local_events_.WaitEnded(member));
  // The statistics outlast the run, so the page can still show them after the connection has
  // ended.
  EXPECT_EQ(member.Snapshot().Stats, one);
  EXPECT_TRUE(tap->IsClosed());
}

// The codes that the scripted tests send by hand must also be the ones the real relay uses.
TEST_F(RelayTest, RelayRefusals) {
  Recorder& events = remote_events_;
  const std::string address = Serve();
  // No such session.
  Manager& lost = Make({}, events);
  // The ID is well formed, so the manager accepts the start and the refusal comes from the relay.
  ASSERT_TRUE(lost.StartClient({address, "no-such-session"}).Status);
  ASSERT_TRUE(events.WaitEnded(lost));
  EXPECT_EQ(lost.Snapshot().ErrorCode, kCodeInvalidSession);
  EXPECT_EQ(lost.Snapshot().ErrorMessage, "会话无效或已结束，请核对会话 ID。");

  // A second provider for a session that exists.
  Recorder& sharing_events = sharing_events_;
  Recorder& second_events = local_events_;
  // Returns with the session already open, which makes the next manager the one that is refused.
  Sharing(sharing_events);
  Options again;
  again.ChannelID = "share-channel-1";
  again.OpenChannel = Local({"share-channel-1", "ethernet", true, ""});
  Manager& second = Make(again, second_events);
  ASSERT_TRUE(second.StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(second_events.WaitEnded(second));
  // The newcomer is turned away.
  EXPECT_EQ(second.Snapshot().ErrorCode, kCodeSessionExists);
}

// The scripted stop during the TAP configuration, repeated against the real relay and over TCP.
TEST_F(RelayTest, StopDuringTheHandshakeReleasesTheLease) {
  Recorder& sharing_events = sharing_events_;
  Recorder& member_events = remote_events_;
  Manager& sharing = Sharing(sharing_events);
  auto tap = std::make_shared<fakedevices::FakeDevice>("movra-tap", fakedevices::TestMAC(9));
  tap->SetConfigureBlocks(true);
  adapter_->QueueTAP(
      [tap](const core::Context&) -> core::Result<fakedevices::FakeDevicePtr> { return tap; });
  const std::string address = Serve();
  Manager& member = Make({}, member_events);
  ASSERT_TRUE(member.StartClient({address, "share-channel-1"}).Status);
  // In this state the relay has granted the lease but has not seen "ready" yet, so it must accept
  // a release from a member that was never online.
  ASSERT_TRUE(member_events.WaitStatus(member, kStatusConfiguring));
  member.Stop();
  ASSERT_TRUE(member_events.WaitEnded(member));
  const Snapshot s = member.Snapshot();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_FALSE(HasLog(s, kLogReleaseUnconfirmed));
  EXPECT_TRUE(tap->IsClosed());
  // The sharing run is untouched.
  EXPECT_EQ(sharing.Snapshot().Status, kStatusConnected);
}

}  // namespace
}  // namespace movra::endpoint

namespace movra::endpoint {
namespace {

// The directory step against a fake session directory (loopback HTTP), with the relay scripted.
class DirectoryTest : public ::testing::Test {
 protected:
  // The checks here are fatal: if the directory or its client cannot be made, gtest does not run
  // the test body, which relies on both.
  void SetUp() override {
    fakedir::FakeDirectoryOptions options;
    options.tls = false;
    auto started = fakedir::FakeDirectory::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    directory_ = std::move(*started);
    auto client = sessiondir::NewClient(directory_->BaseURL());
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
    adapter_->SetInterfaces({Ethernet({"192.168.1.5/24"})});
  }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown(core::Context::Background()));
    }
  }
  // Creates the manager without starting it, since the tests differ in which side they start. The
  // directory still grants the relay, but the link comes from the scripted opener, so the granted
  // address is never dialled.
  Manager& Make() {
    Options options;
    options.Directory = client_;
    options.OpenChannel = relay_.Opener();
    manager_ = Manager::New(adapter_, options, FastTimings());
    manager_->SetEventSink(recorder_.Sink());
    return *manager_;
  }

  std::unique_ptr<fakedir::FakeDirectory> directory_;
  std::shared_ptr<sessiondir::Client> client_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  ScriptedRelay relay_;
  Recorder recorder_;
  std::shared_ptr<Manager> manager_;
};

// The directory supplies what a plain run lacks: a new session ID, a key for the relay and the
// relay's address. All three must show up in the create request or the snapshot.
TEST_F(DirectoryTest, ServerCreatesItsSessionThroughTheDirectory) {
  Manager& manager = Make();
  ASSERT_TRUE(manager.StartServer({"ignored", std::string(kGUID)}).Status);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  auto create = link->ReadControl();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->Kind, protocol::kKindCreate);
  EXPECT_TRUE(sessiondir::ValidSessionID(create->SessionID)) << create->SessionID;
  EXPECT_FALSE(create->RelayKey.empty());
  EXPECT_TRUE(create->P2P);  // the grant names a punch address
  // Comes from the directory's grant and replaces the address in the start request, which is why
  // that one can be any text.
  EXPECT_EQ(manager.Snapshot().RelayAddress, "relay.test:9443");
  // The session ID is made during the run, so the reply has to repeat the one just read. A
  // different ID would be refused as a mismatch.
  ASSERT_TRUE(link->Send(relaypeer::Created(create->SessionID, "token-a")));
  ASSERT_TRUE(recorder_.WaitStatus(manager, kStatusConnected));
  EXPECT_EQ(manager.Snapshot().SessionID, create->SessionID);
  manager.Stop();
  auto bye = link->ReadControl();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Kind, protocol::kKindEnd);
  ASSERT_TRUE(link->Send(relaypeer::Stopped("session_ended")));
  ASSERT_TRUE(recorder_.WaitEnded(manager));
  EXPECT_EQ(manager.Snapshot().Status, kStatusIdle);
  // The directory session is deleted at the end of the run.
  EXPECT_EQ(directory_->Count(fakedir::Op::kDelete), 1u);
}

// Two failures of the directory step that must be told apart: a session it does not know is the
// user's wrong ID, while an error of the service is reported as such.
TEST_F(DirectoryTest, DirectoryFailures) {
  {
    Manager& manager = Make();
    ASSERT_TRUE(manager.StartClient({"", "unknown-session-0001"}).Status);
    ASSERT_TRUE(recorder_.WaitEnded(manager));
    EXPECT_EQ(manager.Snapshot().ErrorCode, kCodeInvalidSession);
    EXPECT_EQ(manager.Snapshot().ErrorMessage, "会话无效或已结束，请核对会话 ID。");
    ASSERT_TRUE(manager.Shutdown(core::Context::Background()));
  }
  // Scripted after the first run is over, and for creation only, which is the request a sharing
  // start makes.
  directory_->Script(fakedir::Op::kCreate, [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 500, .body = "{}"};
  });
  Manager& manager = Make();
  ASSERT_TRUE(manager.StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(manager));
  EXPECT_EQ(manager.Snapshot().ErrorCode, kCodeDirectoryUnavailable);
  EXPECT_EQ(manager.Snapshot().ErrorMessage,
            "会话服务无法分配中转，请检查会话 ID 或会话服务配置。");
  // Counted over both runs: without a grant the relay is not contacted at all.
  EXPECT_EQ(relay_.Opens(), 0);
}

}  // namespace
}  // namespace movra::endpoint
