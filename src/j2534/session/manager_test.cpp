// The J2534 session Manager: inputs, lifecycle and snapshots, the relay handshake, reconnection
// and relay errors, against a scripted relay peer, the in-process relay and a fake directory.
// The bridges are stand-ins that keep the link alive and report what they were given.

#include "j2534/session/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/select.h"
#include "fakedir/fakedir.h"
#include "j2534/session/run.h"
#include "j2534/session/transport.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/codes.h"
#include "relay/server.h"
#include "relaypeer/relaypeer.h"
#include "testca/testca.h"

namespace movra::session {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using relaypeer::Link;
using relaypeer::ScriptedRelay;
using winbackend::Driver;

// MakeDriver lists this as the driver's main ID and kAliasID as an alias. Starts in the tests use
// either one, so the driver lookup is exercised through both.
constexpr std::string_view kDriverID =
    "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
constexpr std::string_view kAliasID =
    "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2";
// Sharing() puts this into Options::ChannelID, so the create message carries it. The relay's reply
// must repeat it, or the handshake ends with kErrInvalidConfirmation.
constexpr std::string_view kChannel = "channel-0000000001";

// Records every snapshot and wakes waiters on each one.
class Recorder {
 public:
  // The returned function keeps a bare pointer to this recorder, so the recorder must outlive the
  // manager it is set on. The fixture ensures this by declaring its recorder before its manager.
  SnapshotSink Sink() {
    return [this](Snapshot s) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
      cv_.notify_all();
    };
  }
  std::vector<Snapshot> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits (at most 10 s) until pred holds for the manager's snapshot.
  bool WaitFor(Manager& manager, const std::function<bool(const Snapshot&)>& pred) {
    // The lock is held from the check of pred until the wait begins. A sink call needs the same
    // mutex, so a change that lands right after a failed check still wakes this waiter.
    std::unique_lock lock(mu_);
    // The manager is asked for its current state, because sink calls may arrive out of order and
    // the last recorded entry need not be the newest. Calling Snapshot under this mutex cannot
    // deadlock, since the manager holds no mutex while it calls the sink. The predicate is checked
    // again on a sink call, so a condition outside the snapshot must become true before some
    // update is sent.
    return cv_.wait_for(lock, 10s, [&] { return pred(manager.Snapshot()); });
  }
  bool WaitStatus(Manager& manager, std::string_view status) {
    return WaitFor(manager, [&](const Snapshot& s) { return s.Status == status; });
  }
  bool WaitEnded(Manager& manager) {
    // The snapshot is taken before Active is asked. If the run ends between the two reads, the old
    // status fails the check and the notification of the final snapshot brings another try.
    // Testing both parts also means a new start is possible once this returns true.
    return WaitFor(manager, [&](const Snapshot& s) {
      return !manager.Active() && (s.Status == kStatusIdle || s.Status == kStatusFailed);
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Snapshot> seen_;
};

// A stand-in for both bridges: shows the connection as served, pings the relay once, answers the
// link's own kinds through Control, counts the payload of "j2534_request" messages, and ends as a
// bridge does (End when the run stops, an ordinary error when the link closes).
class FakeBridge {
 public:
  Bridges Make() {
    // One function fills both bridge slots, and Serve tells the modes apart through run.Sharing().
    // It captures this object, which therefore has to live as long as the manager's runs.
    ServeFunc serve = [this](SessionRun& run, RelayLink& link, const core::Ticker& traffic) {
      return Serve(run, link, traffic);
    };
    return Bridges{serve, serve};
  }
  int Served() const { return served_.load(); }
  bool HadHost() const { return had_host_.load(); }
  std::string ProfileName() {
    std::lock_guard lock(mu_);
    return profile_name_;
  }

 private:
  core::Status Serve(SessionRun& run, RelayLink& link, const core::Ticker& traffic) {
    {
      // Serve runs on the run's task while the test thread calls ProfileName, so the string needs
      // the mutex. It is stored before the status update, so a test woken by that update reads the
      // name of the present connection.
      std::lock_guard lock(mu_);
      profile_name_ = run.RegistryProfile() ? run.RegistryProfile()->Name : "";
    }
    // A link with a host belongs to a sharing run. The flag stays set for the life of the bridge,
    // so it tells that some connection had a host, not that the latest one did.
    if (link.Host()) had_host_ = true;
    ++served_;  // before the update, so a waiter woken by it sees the count
    // Clearing LastError here removes the reconnecting message once a resumed link is served
    // again. Returning true reports that the snapshot was changed.
    run.Update([&](Snapshot& s) {
      s.Status = std::string(run.Sharing() ? kStatusSharing : kStatusWaiting);
      if (run.Sharing()) s.SessionID = run.SessionID();
      s.LastError.clear();
      return true;
    });
    Message ping;
    ping.Kind = std::string(protocol::kKindPing);
    if (auto written = link.Write(ping); !written) return written;
    // The time is taken once, after the ping is written, and handed to Control with each later
    // message. A pong is measured from this moment, which is why a delayed pong raises RelayMS.
    const auto last_ping = std::chrono::steady_clock::now();
    for (;;) {
      // The result is empty at the start of each turn. One Select handles one event, and the loop
      // goes on until a handler stores a result, which may be success or an error.
      std::optional<core::Status> out;
      core::Select()
          .Recv(link.In(),
                [&](std::optional<Message> m) {
                  if (!m) {
                    // An empty message means the link's channel has closed. This is an ordinary
                    // error and not a terminal one, so the run treats it as a lost link and starts
                    // to reconnect.
                    out = core::Fail(core::ErrClosed());
                  } else if (m->Kind == protocol::kKindJ2534Request) {
                    run.AddReceived(m->Payload.size());
                  } else if (auto handled = run.Control(link, last_ping, *m); !handled) {
                    // Control's error is returned unchanged. Whether the run fails or reconnects
                    // then depends on that error being terminal, just as with a real bridge.
                    out = handled;
                  }
                })
          // The sharing side's link hands the clients' messages over apart.
          .Recv(link.Clients(),
                [&](std::optional<Message> m) {
                  // An empty message is passed over here, because the end of the link is reported
                  // by the In channel above.
                  if (m) run.AddReceived(m->Payload.size());
                })
          .Ticker(traffic, [&] { run.PublishTraffic(); })
          .Done(run.Context(),
                [&] {
                  // End comes before the successful result, so the relay is told that the session
                  // ends or the member leaves while the link is still open. The run closes the
                  // link after the bridge returns.
                  link.End();
                  out = core::Ok();
                })
          .Run();
      if (out) return *out;
    }
  }

  std::atomic<int> served_{0};
  std::atomic<bool> had_host_{false};
  std::mutex mu_;
  std::string profile_name_;
};

// The values fit the recorder's 10 s limit: a handshake that gets no answer gives up after 5 s, so
// the test still sees the run end. Back-off between 10 ms and 40 ms leaves room for several
// attempts in a window of 300 ms. Fields not set here, such as link_write, keep their real values.
Timings FastTimings() {
  Timings t;
  t.handshake = 5s;
  t.directory = 5s;
  t.link_read = 10s;
  t.end_wait = 1s;
  t.first_backoff = 10ms;
  t.max_backoff = 40ms;
  t.traffic = 20ms;
  return t;
}

// The defaults describe a driver that passes preparation. The failure cases change one property:
// an empty path means no library, and another API version makes the driver unusable. The x64
// architecture selects HostExecutable, so the tests need no 32-bit host.
Driver MakeDriver(std::string path = "/fake/ready", std::string api = "04.04") {
  Driver d;
  d.ID = std::string(kDriverID);
  d.AliasIDs = {std::string(kAliasID)};
  d.Name = "Bench Device";
  d.Vendor = "Bench";
  d.API = std::move(api);
  d.Architecture = "x64";
  d.Path = std::move(path);
  return d;
}

// Name and vendor are both filled because a profile without them is refused as invalid. Tests that
// need an invalid profile use a default-constructed one instead.
j2534::RegistryProfilePtr Profile(std::string name = "Bench Device") {
  auto p = std::make_shared<j2534::RegistryProfile>();
  p->Name = std::move(name);
  p->Vendor = "Bench";
  return p;
}

// Builds a confirmation the run accepts when the kind, session and token fit its request.
// host_owned must be true in replies to a sharing run and is false for connecting ones. The
// registry profile stays null, which means that the sharer has none.
Message Reply(std::string_view kind, std::string session, std::string token, bool host_owned) {
  Message m;
  m.Kind = std::string(kind);
  m.SessionID = std::move(session);
  m.ResumeToken = std::move(token);
  m.SessionType = std::string(protocol::kSessionTypeJ2534);
  m.J2534HostOwned = host_owned;
  return m;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Shutdown waits without a time limit until the run's task has ended. It has to happen here,
  // since a derived fixture's members, such as the fake directory, are destroyed before manager_
  // in the base class, and a live run could still use them.
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown(core::Context::Background()));
    }
  }

  // Options of a sharing run whose every machine function is a fake.
  Options Sharing() {
    Options o;
    o.HostExecutable = MOVRA_FAKE_HOST;
    // The list is read when the run calls this function, not when the options are built. The
    // lambda captures the fixture, so the run must end before the fixture goes away.
    o.Drivers = [this]() -> core::Result<std::vector<Driver>> { return drivers_; };
    o.ReadRegistryProfile = [this](const Driver&) -> core::Result<j2534::RegistryProfilePtr> {
      return profile_;
    };
    // Each reservation is counted together with its release. Comparing the two counters shows
    // whether a run gave the device back, including after a failure.
    o.AcquireDevice = [this]() -> core::Result<winbackend::ReleaseFunc> {
      ++acquired_;
      return winbackend::ReleaseFunc([this] { ++released_; });
    };
    // With an opener there is no dial and the address in the start input is ignored, which is why
    // the tests can pass an empty one.
    o.OpenChannel = relay_.Opener();
    o.ChannelID = std::string(kChannel);
    return o;
  }
  Options Connecting() {
    Options o;
    o.OpenChannel = relay_.Opener();
    return o;
  }
  Manager& Make(Options options, Timings timings = FastTimings()) {
    // The recorder and the bridge are shared by every manager a test makes, so recorded snapshots
    // and the Served count add up over the cases of a loop. The assignment drops the previous
    // manager, and references to it become invalid.
    manager_ = Manager::New(std::move(options), timings, bridge_.Make());
    // The sink is set before a start is possible. Earlier changes are not replayed, so setting it
    // later could lose the first snapshots of a run.
    manager_->SetSink(recorder_.Sink());
    return *manager_;
  }
  // Starts a sharing run and answers its create; returns the relay's end.
  std::unique_ptr<Link> Shared(Options options, Timings timings = FastTimings()) {
    // The steps follow the handshake: the run opens the link and sends create, the relay confirms,
    // and then the bridge shows the sharing status. The link is returned with the bridge's ping
    // still unread, which callers must allow for when they read from it.
    Manager& m = Make(std::move(options), timings);
    EXPECT_TRUE(m.StartServer({"", std::string(kAliasID)}).Status);
    auto link = relay_.Accept();
    EXPECT_NE(link, nullptr);
    if (!link) return link;
    auto create = link->ReadControl();
    EXPECT_TRUE(create);
    EXPECT_TRUE(link->Send(Reply(protocol::kKindCreated, std::string(kChannel), "token-a", true)));
    EXPECT_TRUE(recorder_.WaitStatus(m, kStatusSharing));
    return link;
  }
  // Starts a connecting run and answers its join; returns the relay's end.
  std::unique_ptr<Link> Joined(Options options, Timings timings = FastTimings()) {
    // The same exchange as in Shared, with join answered by joined. The token given here, token-b,
    // is the one a later resume must present.
    Manager& m = Make(std::move(options), timings);
    EXPECT_TRUE(m.StartClient({"", "session-0000000001"}).Status);
    auto link = relay_.Accept();
    EXPECT_NE(link, nullptr);
    if (!link) return link;
    auto join = link->ReadControl();
    EXPECT_TRUE(join);
    EXPECT_TRUE(link->Send(Reply(protocol::kKindJoined, "session-0000000001", "token-b", false)));
    EXPECT_TRUE(recorder_.WaitStatus(m, kStatusWaiting));
    return link;
  }
  // Stops the run as the relay sees it: the end message, then "stopped".
  void StopAndConfirm(Link& link, std::string_view end_kind) {
    // Stop returns at once, so this thread is free to play the relay. Without the "stopped" answer
    // the run would wait for end_wait, 1 s in these tests, before it ends. The fatal assertions
    // return from this helper but not from the test that called it.
    manager_->Stop();
    auto bye = link.ReadControl();
    ASSERT_TRUE(bye) << bye.error().Text();
    EXPECT_EQ(bye->Kind, end_kind);
    ASSERT_TRUE(link.Send(relaypeer::Stopped(std::string(relay::kCodeSessionEnded))));
    ASSERT_TRUE(recorder_.WaitEnded(*manager_));
  }

  ScriptedRelay relay_;
  Recorder recorder_;
  FakeBridge bridge_;
  std::vector<Driver> drivers_{MakeDriver()};
  j2534::RegistryProfilePtr profile_ = Profile();
  std::atomic<int> acquired_{0}, released_{0};
  // Members are destroyed in reverse order, so the manager goes before the relay, recorder, bridge
  // and counters that its callbacks point to. Keep it last.
  std::shared_ptr<Manager> manager_;
};

// ---- Pure helpers -------------------------------------------------------------------------------

TEST(RelayErrorTest, MapsKindsAndCodes) {
  // The sentences are written out and not taken from the constants, so an accidental edit of a
  // text in the header fails here. The kind counts before the code: "stopped" with a_offline still
  // gives the ended sentence, while "error" with the same code gives the offline one. An empty or
  // unlisted code falls back to the general refusal.
  const struct {
    std::string_view kind, code, text;
  } cases[] = {
      {"stopped", "", "J2534 会话已结束。"},
      {"stopped", "a_offline", "J2534 会话已结束。"},
      {"error", "a_offline", "共享设备的一端当前离线。"},
      {"error", "tls_required", "J2534 会话要求 TLS 中转。"},
      {"error", "invalid_resume", "J2534 会话无效或已过期。"},
      {"error", "invalid_session", "J2534 会话无效或已过期。"},
      {"error", "session_exists", "此 J2534 会话已在中转开启，请重新创建会话。"},
      {"error", "invalid_relay_key", "中转拒绝了 J2534 会话凭证，请重新发起连接。"},
      {"error", "session_type_mismatch", "此会话的连接类型与 J2534 不匹配。"},
      {"error", "j2534_host_ownership_required",
       "A 端与 MovraServer 的 J2534 协议不兼容，请一起升级。"},
      {"error", "session_directory_unavailable", "中转暂时无法访问会话服务，请稍后重试。"},
      {"error", "server_stopping", "中转拒绝了 J2534 会话请求。"},
      {"error", "", "中转拒绝了 J2534 会话请求。"},
  };
  for (const auto& c : cases) {
    Message m;
    m.Kind = std::string(c.kind);
    m.Code = std::string(c.code);
    const core::Error err = RelayError(m);
    // Even session_directory_unavailable is terminal at this level. That the run keeps trying
    // after it while resuming is decided by the run, as LostLinksAreResumedWithTheToken shows.
    EXPECT_TRUE(IsTerminal(err)) << c.kind << "/" << c.code;
    EXPECT_EQ(err.Text(), c.text) << c.kind << "/" << c.code;
  }
}

// The result is an unsigned 32-bit number of milliseconds. A negative time becomes 0 and does not
// wrap, and 1500 microseconds are cut to 1. Sixty days are 5,184,000,000 ms, above the maximum of
// 4,294,967,295, so the maximum is returned.
TEST(RelayErrorTest, ElapsedMillisecondsAreClamped) {
  EXPECT_EQ(ElapsedMS(-5ms), 0u);
  EXPECT_EQ(ElapsedMS(1500us), 1u);
  EXPECT_EQ(ElapsedMS(std::chrono::hours(24 * 60)), 4294967295u);
}

TEST(SnapshotTest, JsonHasEveryKey) {
  Snapshot s;
  s.RunID = 3;
  s.Status = "idle";
  s.RxBytes = 7;
  const core::Json j = SnapshotToJson(s);
  const std::vector<std::string> keys = {
      "runId",       "revision",    "mode",         "status",   "relayAddress", "sessionId",
      "driverName",  "driverReady", "deviceOpened", "occupied", "direct",       "relayMs",
      "roundTripMs", "vendorMs",    "rxBytes",      "txBytes",  "lastError"};
  // This must be a fatal check: the loop below indexes keys once per JSON entry and would read
  // past the end if there were more entries than names. The loop also pins the order of the keys,
  // not just their presence.
  ASSERT_EQ(j.size(), keys.size());
  size_t i = 0;
  for (const auto& [key, value] : j.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_EQ(j["runId"], 3);
  EXPECT_EQ(j["rxBytes"], 7);
  EXPECT_EQ(j["lastError"], "");
  EXPECT_EQ(ServerInputToJson({"a:1", "d"}).dump(), R"({"relayAddress":"a:1","driverId":"d"})");
  EXPECT_EQ(ClientInputToJson({"a:1", "s"}).dump(), R"({"relayAddress":"a:1","sessionId":"s"})");
}

// ---- Starts, refusals, lifecycle ----------------------------------------------------------------

TEST_F(ManagerTest, RefusedStartsChangeNothing) {
  // Empty options have no opener and no directory, so the address is really checked. With either
  // one the bad addresses below would not be refused.
  Manager& m = Make({});
  const struct {
    bool server;
    std::string address, id;
    std::string_view error;
  } cases[] = {
      {true, "relay.example.com:0", std::string(kDriverID), kErrInvalidRelayAddress},
      {true, "", std::string(kDriverID), kErrInvalidRelayAddress},
      {true, "tcp://", std::string(kDriverID), kErrInvalidRelayAddress},
      {true, "relay.example.com:9443", "  \t", kErrSelectDriver},
      {false, "relay.example.com:0", "session-1", kErrInvalidRelayAddress},
      {false, "relay.example.com:9443", std::string(129, 's'), kErrInvalidSessionID},
      {false, "relay.example.com:9443", "sess\tion", kErrInvalidSessionID},
      {false, "relay.example.com:9443", "sess ion", kErrInvalidSessionID},
      {false, "relay.example.com:9443", "   ", kErrInvalidSessionID},
  };
  for (const auto& c : cases) {
    // The rows have one bad input apiece, so the expected text shows which check refused. An ID of
    // 129 characters is one over the limit, since the next test has 128 accepted, and a driver ID
    // of blanks counts as none.
    StartResult r = c.server ? m.StartServer({c.address, c.id}) : m.StartClient({c.address, c.id});
    ASSERT_FALSE(r.Status) << c.address << " " << c.id;
    EXPECT_EQ(r.Status.error().Text(), c.error) << c.address << " " << c.id;
    // The expected value has run number 0 and revision 0, so a refusal neither uses up a run
    // number nor counts as a change.
    EXPECT_EQ(r.Snapshot, Snapshot{.Status = "idle"});
  }
  EXPECT_TRUE(recorder_.Seen().empty());
  EXPECT_FALSE(m.Active());
  EXPECT_TRUE(ValidateRelayAddress("tcp://127.0.0.1:9443"));
  EXPECT_FALSE(ValidateRelayAddress("relay.example.com"));
}

TEST_F(ManagerTest, AddressIsIgnoredWithAnOpenerAndSessionIDIsTrimmed) {
  Manager& m = Make(Connecting());
  // The input has 132 characters, four of them blanks around the 128 of the ID. It is accepted
  // because trimming comes before the length check, and the join below must carry the trimmed
  // form.
  std::string id(128, 's');
  StartResult r = m.StartClient({"relay.example.com:0", " \t" + id + "\r\n"});
  ASSERT_TRUE(r.Status) << r.Status.error().Text();
  EXPECT_EQ(r.Snapshot.RelayAddress, "");
  EXPECT_EQ(r.Snapshot.Status, kStatusConnecting);
  EXPECT_EQ(r.Snapshot.Mode, kModeClient);
  // The start counts as one change, so the returned snapshot has revision 1 however far the run's
  // task has got by then. The relay never answers the join, and TearDown ends the run in the
  // middle of its handshake.
  EXPECT_EQ(r.Snapshot.RunID, 1u);
  EXPECT_EQ(r.Snapshot.Revision, 1u);
  EXPECT_TRUE(m.Active());
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  auto join = link->ReadControl();
  ASSERT_TRUE(join);
  EXPECT_EQ(join->SessionID, id);
}

TEST_F(ManagerTest, SecondStartAndStartsAfterShutdownAreRefused) {
  auto link = Joined(Connecting());
  Manager& m = *manager_;
  const Snapshot before = m.Snapshot();
  StartResult again = m.StartServer({"", std::string(kDriverID)});
  ASSERT_FALSE(again.Status);
  EXPECT_EQ(again.Status.error().Text(), kErrBusy);
  // Whole snapshots are compared, revision included. This also relies on traffic ticks that have
  // nothing new to report leaving the revision alone.
  EXPECT_EQ(again.Snapshot, before);

  // Shutdown blocks this thread until the run has ended, so the relay's answer has to come from
  // another one. The thread uses the link and must be joined before the link is destroyed.
  std::thread relay_side([&] {
    auto bye = link->ReadControl();
    if (bye) (void)link->Send(relaypeer::Stopped(""));
  });
  ASSERT_TRUE(m.Shutdown(core::Context::Background()));
  relay_side.join();
  EXPECT_FALSE(m.Active());
  EXPECT_EQ(m.Snapshot().Status, kStatusIdle);
  StartResult after = m.StartClient({"", "session-2"});
  ASSERT_FALSE(after.Status);
  // A manager that has been shut down refuses with the same busy text as one with a run, although
  // Active is false by now.
  EXPECT_EQ(after.Status.error().Text(), kErrBusy);
}

TEST_F(ManagerTest, StopTwiceGivesTheSameSnapshotOnce) {
  auto link = Joined(Connecting());
  Manager& m = *manager_;
  const Snapshot first = m.Stop();
  const Snapshot second = m.Stop();
  EXPECT_EQ(first.Status, kStatusStopping);
  EXPECT_EQ(first, second);
  // The bridge's ping was sent earlier on this link and is still unread, so ReadControl has to
  // return the leave message and not that ping.
  auto bye = link->ReadControl();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Kind, protocol::kKindLeave);
  ASSERT_TRUE(link->Send(relaypeer::Stopped("")));
  ASSERT_TRUE(recorder_.WaitEnded(m));
  int stopping = 0;
  for (const auto& s : recorder_.Seen()) stopping += s.Status == kStatusStopping;
  EXPECT_EQ(stopping, 1);
  const Snapshot end = m.Snapshot();
  EXPECT_EQ(end.Status, kStatusIdle);
  EXPECT_EQ(end.LastError, "");
  // Exactly one change follows the stop. Updates from the run are dropped while it is stopping, so
  // the bridge's ticks cannot add revisions between "stopping" and "idle".
  EXPECT_EQ(end.Revision, first.Revision + 1);
  EXPECT_EQ(end.RunID, 1u);
}

// ---- Sharing mode -------------------------------------------------------------------------------

TEST_F(ManagerTest, SharingRunServesAndStopsCleanly) {
  Manager& m = Make(Sharing());
  // The driver is found through its alias ID.
  ASSERT_TRUE(m.StartServer({"", "  " + std::string(kAliasID) + " "}).Status);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  auto create = link->ReadControl();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->Kind, protocol::kKindCreate);
  EXPECT_EQ(create->SessionType, protocol::kSessionTypeJ2534);
  EXPECT_EQ(create->SessionID, kChannel);
  EXPECT_TRUE(create->J2534HostOwned);
  // Without a directory there is no grant, so the create offers no direct links and carries no
  // relay key. The directory test expects the opposite of both.
  EXPECT_FALSE(create->P2P);
  EXPECT_TRUE(create->RelayKey.empty());
  ASSERT_NE(create->J2534Registry, nullptr);
  EXPECT_EQ(*create->J2534Registry, *profile_);
  ASSERT_TRUE(link->Send(Reply(protocol::kKindCreated, std::string(kChannel), "token-a", true)));
  ASSERT_TRUE(recorder_.WaitStatus(m, kStatusSharing));
  EXPECT_TRUE(bridge_.HadHost());
  Snapshot s = m.Snapshot();
  EXPECT_EQ(s.SessionID, kChannel);
  EXPECT_EQ(s.DriverName, "Bench Device");
  EXPECT_TRUE(s.DriverReady);
  EXPECT_EQ(acquired_.load(), 1);
  EXPECT_EQ(released_.load(), 0);

  // The bridge's ping, answered late: relayMs is measured from it.
  auto ping = link->Read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Kind, protocol::kKindPing);
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(link->Send(relaypeer::OfKind("pong")));
  ASSERT_TRUE(recorder_.WaitFor(m, [](const Snapshot& s) { return s.RelayMS >= 30; }));
  // The relay's ping is answered.
  ASSERT_TRUE(link->Send(relaypeer::OfKind("ping")));
  auto pong = link->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Kind, protocol::kKindPong);
  // Received payload reaches the snapshot on a traffic tick.
  Message request = relaypeer::OfKind("j2534_request");
  request.PeerID = "peer";
  request.RequestID = 1;
  request.Opcode = 1;
  // The bridge counts payload bytes and not the size of the whole message, so the total becomes
  // exactly 100. It shows up after the next traffic tick, 20 ms apart in these tests.
  request.Payload.assign(100, 0x5a);
  ASSERT_TRUE(link->Send(request));
  ASSERT_TRUE(recorder_.WaitFor(m, [](const Snapshot& s) { return s.RxBytes == 100; }));

  StopAndConfirm(*link, protocol::kKindEnd);
  s = m.Snapshot();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_EQ(s.LastError, "");
  // The ended run keeps its mode and totals in the snapshot, while flags that describe a live
  // connection, such as DriverReady, are cleared.
  EXPECT_EQ(s.RxBytes, 100u);
  EXPECT_EQ(s.Mode, kModeServer);
  EXPECT_FALSE(s.DriverReady);
  // This is read right after the wait for the end, so the device has to be released before the run
  // counts as ended. Otherwise a quick restart could find it still reserved.
  EXPECT_EQ(released_.load(), 1);
}

TEST_F(ManagerTest, SharingPreparationFailures) {
  const core::Error device_busy = core::Error::New("device reserved elsewhere");
  const core::Error list_failed = core::Error::New("registry unreadable");
  auto invalid = std::make_shared<j2534::RegistryProfile>();  // no name: invalid
  // An empty want means that the error text comes partly from the host process, and then just its
  // prefix is checked. A null profile is valid and means none, which is why the "device busy" row
  // gets as far as the reservation.
  const struct {
    std::string name;
    std::vector<Driver> drivers;
    bool list_fails = false;
    std::optional<core::Error> read_error;
    j2534::RegistryProfilePtr profile;
    bool acquire_fails = false;
    std::string want;
  } cases[] = {
      {"list error", {}, true, {}, nullptr, false, "registry unreadable"},
      {"unknown driver", {}, false, {}, nullptr, false, std::string(kErrDriverMissing)},
      {"05.00 driver",
       {MakeDriver("/fake/ready", "05.00")},
       false,
       {},
       nullptr,
       false,
       std::string(kErrDriverMissing)},
      {"no library", {MakeDriver("")}, false, {}, nullptr, false, std::string(kErrDriverMissing)},
      {"profile unreadable",
       {MakeDriver()},
       false,
       core::Error::New("key changed"),
       nullptr,
       false,
       "读取选中设备的 J2534 注册表信息失败：key changed"},
      {"profile invalid",
       {MakeDriver()},
       false,
       {},
       invalid,
       false,
       "选中设备的 J2534 注册表信息无效：" + std::string(j2534::kErrProfileNameOrVendor)},
      {"device busy", {MakeDriver()}, false, {}, nullptr, true, "device reserved elsewhere"},
      {"host fails", {MakeDriver("/fake/fail-text")}, false, {}, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Sharing();
    // These functions refer to the loop's own variables. That holds up because the Shutdown at the
    // end of the pass waits for the run, so nothing calls them once the variables are gone.
    o.Drivers = [&]() -> core::Result<std::vector<Driver>> {
      if (c.list_fails) return core::Fail(list_failed);
      return c.drivers;
    };
    o.ReadRegistryProfile = [&](const Driver&) -> core::Result<j2534::RegistryProfilePtr> {
      if (c.read_error) return core::Fail(*c.read_error);
      return c.profile;
    };
    if (c.acquire_fails) {
      o.AcquireDevice = [&]() -> core::Result<winbackend::ReleaseFunc> {
        return core::Fail(device_busy);
      };
    }
    const int opens = relay_.Opens();
    Manager& m = Make(o);
    // The start itself succeeds. The driver is looked up on the run's task, so a bad driver
    // appears later as a failed run and not as a refused start.
    ASSERT_TRUE(m.StartServer({"", std::string(kDriverID)}).Status);
    ASSERT_TRUE(recorder_.WaitEnded(m));
    const Snapshot s = m.Snapshot();
    EXPECT_EQ(s.Status, kStatusFailed);
    if (c.want.empty()) {
      EXPECT_TRUE(s.LastError.starts_with("厂商驱动加载失败: ")) << s.LastError;
    } else {
      EXPECT_EQ(s.LastError, c.want);
    }
    EXPECT_EQ(relay_.Opens(), opens);  // no relay link was opened
    EXPECT_FALSE(s.DriverReady);
    ASSERT_TRUE(m.Shutdown(core::Context::Background()));
  }
  // Covers all cases together: a run that fails after reserving the device, as when the host
  // cannot load the driver, must still release it. The "device busy" case replaces the function
  // and adds to neither counter.
  EXPECT_EQ(acquired_.load(), released_.load());
}

// ---- Handshake replies --------------------------------------------------------------------------

TEST_F(ManagerTest, HandshakeRepliesThatEndTheRun) {
  auto invalid_profile = std::make_shared<j2534::RegistryProfile>();
  auto with_profile = [&](Message m) {
    m.J2534Registry = invalid_profile;
    return m;
  };
  auto error = [](std::string code) { return relaypeer::ErrorReply(std::move(code)); };
  const std::string sid = "session-0000000001";
  // The confirmation rows break one property of an otherwise good reply, so the expected text
  // belongs to that property. The code invalid_message is read by mode: a sharing run takes it for
  // a protocol mismatch, a connecting run for a plain refusal.
  const struct {
    std::string name;
    bool server;
    Message reply;
    std::string_view want;
  } cases[] = {
      {"created without host ownership", true,
       Reply(protocol::kKindCreated, std::string(kChannel), "t", false), kErrProtocolMismatch},
      {"created for another session", true,
       Reply(protocol::kKindCreated, "channel-other-000001", "t", true), kErrInvalidConfirmation},
      {"created without token", true,
       Reply(protocol::kKindCreated, std::string(kChannel), "", true), kErrInvalidConfirmation},
      {"joined for a create", true, Reply(protocol::kKindJoined, std::string(kChannel), "t", true),
       kErrInvalidConfirmation},
      {"invalid_message, sharing", true, error("invalid_message"), kErrProtocolMismatch},
      {"invalid_message, connecting", false, error("invalid_message"), kErrRequestRefused},
      {"joined without session type", false,
       [&] {
         Message m = Reply(protocol::kKindJoined, sid, "t", false);
         m.SessionType.clear();
         return m;
       }(),
       kErrInvalidConfirmation},
      {"joined for another session", false,
       Reply(protocol::kKindJoined, "session-0000000002", "t", false), kErrInvalidConfirmation},
      {"joined with an invalid profile", false,
       with_profile(Reply(protocol::kKindJoined, sid, "t", false)), kErrInvalidRemoteRegistry},
      {"invalid_resume", false, error("invalid_resume"), kErrSessionExpired},
      {"unknown code", false, error("no_such_code"), kErrRequestRefused},
      {"tls_required over a channel", false, error("tls_required"), kErrTLSRequired},
      {"directory unavailable at first", false, error("session_directory_unavailable"),
       kErrDirectoryUnavailable},
      {"stopped", false, relaypeer::Stopped("session_ended"), kErrSessionEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager& m = Make(c.server ? Sharing() : Connecting());
    ASSERT_TRUE(c.server ? m.StartServer({"", std::string(kDriverID)}).Status
                         : m.StartClient({"", sid}).Status);
    auto link = relay_.Accept();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(link->ReadControl());
    ASSERT_TRUE(link->Send(c.reply));
    ASSERT_TRUE(recorder_.WaitEnded(m));
    EXPECT_EQ(m.Snapshot().Status, kStatusFailed);
    EXPECT_EQ(m.Snapshot().LastError, c.want);
    // The reply is checked before the bridge gets the link. The count runs over all passes, so a
    // single case that reached the bridge would fail this one and those after it.
    EXPECT_EQ(bridge_.Served(), 0);
    EXPECT_TRUE(link->WaitClosed());
    ASSERT_TRUE(m.Shutdown(core::Context::Background()));
  }
}

TEST_F(ManagerTest, PlainTCPRelayThatRequiresTLS) {
  auto address = relay_.ListenTCP();
  ASSERT_TRUE(address) << address.error().Text();
  // Without an opener the run dials the address. The code tls_required then gives
  // kErrPlainTCPUnsupported, while the same code over a caller's channel gives kErrTLSRequired in
  // the table above.
  Manager& m = Make({});
  ASSERT_TRUE(m.StartClient({*address, "session-0000000001"}).Status);
  EXPECT_EQ(m.Snapshot().RelayAddress, *address);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(link->ReadControl());
  ASSERT_TRUE(link->Send(relaypeer::ErrorReply("tls_required")));
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().LastError, kErrPlainTCPUnsupported);
  EXPECT_EQ(m.Snapshot().RelayAddress, *address);
}

TEST_F(ManagerTest, UntrustedRelayCertificate) {
  auto ca = testca::CA::Create();
  ASSERT_TRUE(ca);
  testca::LeafOptions leaf;
  // The certificate names the address that is dialled, so the host name check has nothing to
  // object to and the unknown issuer is what makes verification fail.
  leaf.ip_addresses = {"127.0.0.1"};
  auto issued = ca->Issue(leaf);
  ASSERT_TRUE(issued);
  auto cert = net::TLSCertificate::FromPEM(issued->chain_pem, issued->key_pem);
  ASSERT_TRUE(cert);
  net::TLSConfig server_config;
  server_config.certificates = {*cert};
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::thread server([l = *listener, &server_config] {
    // The deadline lets the thread finish even if the client never connects, so the join below
    // cannot hang. The thread refers to server_config on this stack and must end before the
    // function does.
    l->SetDeadline(net::Clock::now() + 10s);
    auto raw = l->Accept();
    if (!raw) return;
    if (auto tls = net::TLSConn::Server(*raw, server_config)) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
      (void)(*tls)->Handshake(ctx);
      cancel();
      (void)(*raw)->Close();
    }
  });
  Options o;
  auto client_config = std::make_shared<net::TLSConfig>();
  client_config->use_system_roots = false;  // the test CA is not trusted
  o.TLSConfig = client_config;
  Manager& m = Make(o);
  ASSERT_TRUE(m.StartClient({(*listener)->Address().address, "session-0000000001"}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(m));
  server.join();
  (void)(*listener)->Close();
  EXPECT_EQ(m.Snapshot().Status, kStatusFailed);
  EXPECT_EQ(m.Snapshot().LastError, kErrTLSVerification);
}

TEST_F(ManagerTest, FirstConnectionFailureIsNotRetried) {
  relay_.SetOpenError(core::Error::New("connection refused"));
  Manager& m = Make(Connecting());
  ASSERT_TRUE(m.StartClient({"", "session-0000000001"}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().Status, kStatusFailed);
  EXPECT_EQ(m.Snapshot().LastError, kErrRelayUnreachable);
  // Reconnection applies to a session that was once confirmed. A first attempt that fails ends the
  // run after a single open, without entering the recovery window.
  EXPECT_EQ(relay_.Opens(), 1);
  for (const auto& s : recorder_.Seen()) EXPECT_NE(s.Status, kStatusReconnecting);
}

TEST_F(ManagerTest, SilentRelayBeforeTheReplyEndsTheFirstAttempt) {
  Timings t = FastTimings();
  // The limit covers opening, request and reply together. The link opens here but no reply comes,
  // and the run ends with the same sentence as when the relay cannot be reached.
  t.handshake = 100ms;
  Manager& m = Make(Connecting(), t);
  ASSERT_TRUE(m.StartClient({"", "session-0000000001"}).Status);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().LastError, kErrRelayUnreachable);
}

// ---- Reconnection -------------------------------------------------------------------------------

TEST_F(ManagerTest, LostLinksAreResumedWithTheToken) {
  Timings t = FastTimings();
  t.link_read = 300ms;  // the scripted relay does not ping: a silent link is dead
  Options o = Connecting();
  o.RecoveryWindow = 10s;
  auto first = Joined(o, t);
  Manager& m = *manager_;
  // The relay's end closes without a "stopped" message, so the run takes this for a lost link and
  // resumes. A "stopped" would have ended it.
  ASSERT_TRUE(first->Close());

  // The relay cannot reach the directory yet: not terminal while resuming.
  auto second = relay_.Accept();
  ASSERT_NE(second, nullptr);
  auto resume = second->ReadControl();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->Kind, protocol::kKindResumeB);
  EXPECT_EQ(resume->SessionID, "session-0000000001");
  EXPECT_EQ(resume->ResumeToken, "token-b");
  EXPECT_EQ(resume->SessionType, protocol::kSessionTypeJ2534);
  ASSERT_TRUE(second->Send(relaypeer::ErrorReply("session_directory_unavailable")));

  auto third = relay_.Accept();
  ASSERT_NE(third, nullptr);
  resume = third->ReadControl();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->Kind, protocol::kKindResumeB);
  ASSERT_TRUE(third->Send(Reply(protocol::kKindResumed, "session-0000000001", "token-b2", false)));
  // The predicate ignores the snapshot and looks at the bridge. That works because the bridge
  // raises its count before the update that wakes this waiter.
  ASSERT_TRUE(recorder_.WaitFor(m, [&](const Snapshot&) { return bridge_.Served() == 2; }));

  // The third link goes silent: its reader gives up, and the next resume carries the new token.
  auto fourth = relay_.Accept();
  ASSERT_NE(fourth, nullptr);
  resume = fourth->ReadControl();
  ASSERT_TRUE(resume);
  // Each confirmed resume replaces the token: token-b was used until the third link answered with
  // token-b2. A run that kept the old token would fail here.
  EXPECT_EQ(resume->ResumeToken, "token-b2");
  ASSERT_TRUE(fourth->Send(Reply(protocol::kKindResumed, "session-0000000001", "token-b3", false)));
  ASSERT_TRUE(recorder_.WaitFor(m, [&](const Snapshot&) { return bridge_.Served() == 3; }));

  bool reconnecting_seen = false;
  for (const auto& s : recorder_.Seen()) {
    if (s.Status != kStatusReconnecting) continue;
    reconnecting_seen = true;
    EXPECT_EQ(s.LastError, kMsgReconnecting);
    // The vendor device is not reachable without a link, so the flags from before the loss must
    // not remain visible while the run reconnects.
    EXPECT_FALSE(s.DriverReady || s.DeviceOpened || s.Occupied || s.Direct);
  }
  EXPECT_TRUE(reconnecting_seen);
  // The fourth link may already have gone silent too; a stop ends the run either way.
  m.Stop();
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().Status, kStatusIdle);
  EXPECT_EQ(m.Snapshot().LastError, "");
}

TEST_F(ManagerTest, RecoveryWindowEnds) {
  Options o = Connecting();
  o.RecoveryWindow = 300ms;
  auto link = Joined(o);
  Manager& m = *manager_;
  // The error is set before the link is closed. In the other order the first retry might open a
  // new link, and the window would not run out as planned.
  relay_.SetOpenError(core::Error::New("connection refused"));
  const int opens = relay_.Opens();
  ASSERT_TRUE(link->Close());
  ASSERT_TRUE(recorder_.WaitEnded(m));
  const Snapshot s = m.Snapshot();
  EXPECT_EQ(s.Status, kStatusFailed);
  EXPECT_EQ(s.LastError, kErrReconnectTimeout);
  EXPECT_GE(relay_.Opens() - opens, 2);  // retried with back-off until the window ended
}

TEST_F(ManagerTest, TerminalRefusalWhileResumingEndsTheRun) {
  Options o = Sharing();
  o.RecoveryWindow = 10s;
  auto link = Shared(o);
  Manager& m = *manager_;
  ASSERT_TRUE(link->Close());
  auto again = relay_.Accept();
  ASSERT_NE(again, nullptr);
  auto resume = again->ReadControl();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
  EXPECT_TRUE(resume->J2534HostOwned);
  EXPECT_EQ(resume->ResumeToken, "token-a");
  // The profile travels with the create message and is not sent again on a resume. Host ownership
  // is stated again.
  EXPECT_EQ(resume->J2534Registry, nullptr);
  ASSERT_TRUE(again->Send(relaypeer::ErrorReply("invalid_resume")));
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().LastError, kErrSessionExpired);
  // The refusal is terminal, so the run ends at once although most of the 10 s window is left, and
  // the bridge is not started a second time.
  EXPECT_EQ(bridge_.Served(), 1);
  EXPECT_EQ(released_.load(), 1);
}

TEST_F(ManagerTest, StopDuringTheBackOffEndsAtOnce) {
  Timings t = FastTimings();
  // The back-off of 60 s is far longer than the recorder waits, and the window of 120 s is longer
  // still. The run can therefore end in time only if the stop interrupts the pause.
  t.first_backoff = 60s;
  t.max_backoff = 60s;
  Options o = Connecting();
  o.RecoveryWindow = 120s;
  auto link = Joined(o, t);
  Manager& m = *manager_;
  relay_.SetOpenError(core::Error::New("connection refused"));
  ASSERT_TRUE(link->Close());
  ASSERT_TRUE(recorder_.WaitStatus(m, kStatusReconnecting));
  const Snapshot stopping = m.Stop();
  EXPECT_EQ(stopping.Status, kStatusStopping);
  // Stopping changes the status but leaves the last message in place. It is cleared when the run
  // becomes idle.
  EXPECT_EQ(stopping.LastError, kMsgReconnecting);
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().Status, kStatusIdle);
  EXPECT_EQ(m.Snapshot().LastError, "");
}

TEST_F(ManagerTest, StopDuringTheHandshakeEndsTheRun) {
  Manager& m = Make(Connecting());
  ASSERT_TRUE(m.StartClient({"", "session-0000000001"}).Status);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(link->ReadControl());
  // The handshake has 5 s left at most and would then fail the run. Ending as "idle" without a
  // text shows that the stop, and not the timeout, decided the outcome.
  m.Stop();  // the relay never answers
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().Status, kStatusIdle);
  EXPECT_EQ(m.Snapshot().LastError, "");
  // A new run may start; its run number follows.
  ASSERT_TRUE(m.StartClient({"", "session-0000000001"}).Status);
  EXPECT_EQ(m.Snapshot().RunID, 2u);
}

// ---- The in-process relay ----------------------------------------------------------------------

// The real relay: a sharing manager attached in-process as provider, a connecting manager as
// member; the member receives the sharer's registry profile in its handshake.
class RelayTest : public ManagerTest {
 protected:
  void SetUp() override {
    auto server = relay::Server::New(1s, nullptr, "", nullptr, false);
    ASSERT_TRUE(server);
    relay_server_ = *server;
  }
  // Both managers are shut down while the relay still runs, so their end and leave messages can be
  // answered. The relay is closed after no run uses it.
  void TearDown() override {
    ManagerTest::TearDown();
    if (member_) {
      EXPECT_TRUE(member_->Shutdown(core::Context::Background()));
    }
    (void)relay_server_->Close();
  }
  // The returned function holds its own reference to the relay and makes a fresh pipe at each
  // call, so a reconnecting run gets a new link. The run owns the end it receives.
  OpenChannelFunc Local(relay::LocalChannel channel) {
    return
        [relay = relay_server_, channel](const core::Context& ctx) -> core::Result<net::ConnPtr> {
          if (auto err = ctx.Err()) return core::Fail(*err);
          auto [mine, theirs] = net::BufferedPipe(1 << 20);
          // If the relay refuses the channel, nobody has taken over either end, so both are closed
          // here before the error is passed on.
          if (auto attached = relay->AttachLocal(theirs, channel); !attached) {
            (void)mine->Close();
            (void)theirs->Close();
            return core::Fail(attached.error());
          }
          return mine;
        };
  }

  std::shared_ptr<relay::Server> relay_server_;
  Recorder member_events_;
  FakeBridge member_bridge_;
  std::shared_ptr<Manager> member_;
};

TEST_F(RelayTest, SharingAndConnectingRunsMeetAtTheRelay) {
  Options sharing = Sharing();
  sharing.OpenChannel = Local({std::string(kChannel), "j2534", true, ""});
  sharing.RecoveryWindow = 1s;
  Manager& owner = Make(sharing);
  ASSERT_TRUE(owner.StartServer({"", std::string(kDriverID)}).Status);
  // The sharer must be confirmed before the member starts. Until then the relay does not know the
  // session, and a join would end the member's run as in JoiningAnUnknownSessionFails.
  ASSERT_TRUE(recorder_.WaitStatus(owner, kStatusSharing)) << owner.Snapshot().LastError;
  EXPECT_EQ(owner.Snapshot().SessionID, kChannel);

  Options connecting;
  connecting.OpenChannel = Local({std::string(kChannel), "j2534", false, ""});
  connecting.RecoveryWindow = 1s;
  member_ = Manager::New(connecting, FastTimings(), member_bridge_.Make());
  member_->SetSink(member_events_.Sink());
  ASSERT_TRUE(member_->StartClient({"", std::string(kChannel)}).Status);
  ASSERT_TRUE(member_events_.WaitStatus(*member_, kStatusWaiting)) << member_->Snapshot().LastError;
  // The name was set by the owner's ReadRegistryProfile and reached the member through the relay's
  // joined reply. The bridge stores it before it shows "waiting", so it can be read here.
  EXPECT_EQ(member_bridge_.ProfileName(), "Bench Device");
  // The relay answers the bridge's ping (start, waiting, then relayMs).
  ASSERT_TRUE(member_events_.WaitFor(*member_, [](const Snapshot& s) { return s.Revision >= 3; }))
      << member_->Snapshot().Revision;

  // The owner ends the session: the member hears "stopped" and ends with its sentence.
  owner.Stop();
  ASSERT_TRUE(recorder_.WaitEnded(owner));
  EXPECT_EQ(owner.Snapshot().Status, kStatusIdle);
  ASSERT_TRUE(member_events_.WaitEnded(*member_));
  // The same event ends the two runs differently. The owner asked for the stop and becomes idle,
  // while for the member it is an end from outside, reported as a failure with a sentence.
  EXPECT_EQ(member_->Snapshot().Status, kStatusFailed);
  EXPECT_EQ(member_->Snapshot().LastError, kErrSessionEnded);
}

TEST_F(RelayTest, JoiningAnUnknownSessionFails) {
  Options connecting;
  connecting.OpenChannel = Local({"no-such-channel-0001", "j2534", false, ""});
  Manager& m = Make(connecting);
  ASSERT_TRUE(m.StartClient({"", "no-such-channel-0001"}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().Status, kStatusFailed);
  // The text is the one for a refused session and not kErrRelayUnreachable, so a wrong session ID
  // stays distinct from a link that could not be opened.
  EXPECT_EQ(m.Snapshot().LastError, kErrSessionExpired);
}

// ---- The session directory ---------------------------------------------------------------------

class DirectoryTest : public ManagerTest {
 protected:
  void SetUp() override {
    fakedir::FakeDirectoryOptions options;
    // The fake directory serves without TLS, so the client needs no certificate setup. A fatal
    // failure in SetUp keeps the test body from running.
    options.tls = false;
    auto started = fakedir::FakeDirectory::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    directory_ = std::move(*started);
    auto client = sessiondir::NewClient(directory_->BaseURL());
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }
  std::unique_ptr<fakedir::FakeDirectory> directory_;
  std::shared_ptr<sessiondir::Client> client_;
};

TEST_F(DirectoryTest, SharingRunTakesItsSessionFromTheDirectory) {
  Options o = Sharing();
  // Without a fixed channel ID the session ID has to come from the directory's grant. The address
  // given at the start, "ignored", has no port and would be refused if it were checked.
  o.ChannelID.clear();
  o.Directory = client_;
  Manager& m = Make(o);
  ASSERT_TRUE(m.StartServer({"ignored", std::string(kDriverID)}).Status);
  auto link = relay_.Accept();
  ASSERT_NE(link, nullptr);
  auto create = link->ReadControl();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->Kind, protocol::kKindCreate);
  EXPECT_TRUE(sessiondir::ValidSessionID(create->SessionID)) << create->SessionID;
  EXPECT_FALSE(create->RelayKey.empty());
  EXPECT_TRUE(create->P2P);
  EXPECT_EQ(m.Snapshot().RelayAddress, "relay.test:9443");
  // The session ID is new in each run, so the reply repeats the one from the create message. A
  // fixed ID would be refused as an invalid confirmation.
  ASSERT_TRUE(link->Send(Reply(protocol::kKindCreated, create->SessionID, "token-a", true)));
  ASSERT_TRUE(recorder_.WaitStatus(m, kStatusSharing));
  EXPECT_EQ(m.Snapshot().SessionID, create->SessionID);
  StopAndConfirm(*link, protocol::kKindEnd);
  // A clean stop also removes the session from the directory, once. The request has been made by
  // the time the run counts as ended.
  EXPECT_EQ(directory_->Count(fakedir::Op::kDelete), 1u);
}

TEST_F(DirectoryTest, DirectoryFailures) {
  {
    Options o = Connecting();
    o.Directory = client_;
    Manager& m = Make(o);
    ASSERT_TRUE(m.StartClient({"", "unknown-session-0001"}).Status);
    ASSERT_TRUE(recorder_.WaitEnded(m));
    EXPECT_EQ(m.Snapshot().LastError, kErrSessionNotFound);
    // The first manager is shut down before the next Make replaces it, so no run of the first half
    // is left to touch the shared recorder or counters.
    ASSERT_TRUE(m.Shutdown(core::Context::Background()));
  }
  directory_->Script(fakedir::Op::kCreate, [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 500, .body = "{}"};
  });
  Options o = Sharing();
  o.Directory = client_;
  Manager& m = Make(o);
  ASSERT_TRUE(m.StartServer({"", std::string(kDriverID)}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(m));
  EXPECT_EQ(m.Snapshot().LastError, kErrDirectoryFailed);
  // The count covers both halves of the test: the directory step comes before the relay link, so
  // neither failure opened one.
  EXPECT_EQ(relay_.Opens(), 0);
  // The device is reserved before the directory is asked, so a failure there must still give it
  // back.
  EXPECT_EQ(released_.load(), 1);
}

}  // namespace
}  // namespace movra::session
