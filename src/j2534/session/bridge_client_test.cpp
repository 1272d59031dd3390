// The client bridge behind a real session Manager and pipe server: a scripted relay plays the
// sharing side message by message, in-memory pipes stand in for the PassThru library's socket.
// The direct-link paths drive one bridge by hand with links made by the test.

#include "j2534/session/bridge_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fakedir/fakedir.h"
#include "j2534/passthru_api.h"
#include "j2534/wire_conn.h"
#include "net/pipe.h"
#include "relaypeer/relaypeer.h"

namespace movra::session {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using relaypeer::Link;
using relaypeer::ScriptedRelay;

// Upper bound for one blocking step: the client pipe deadline, a status poll, a wait for a pipe
// event. A lost message then fails its test after ten seconds instead of hanging the run.
constexpr auto kWait = 10s;
constexpr std::string_view kSession = "session-0000000001";

// The pipe listener: every Dial hands the server one end of a buffered in-memory pipe. Fail
// makes Accept report an error, as a broken listener would.
class MemListener : public net::Listener {
 public:
  // Blocks until Dial has queued a connection or the channel is closed. On an empty result
  // failure_ decides what the server sees: the stored error after Fail, ErrClosed after a plain
  // Close.
  core::Result<net::ConnPtr> Accept() override {
    auto next = incoming_.Recv();
    if (!next) {
      std::lock_guard lock(mu_);
      if (failure_) return core::Fail(*failure_);
      return core::Fail(core::ErrClosed());
    }
    return *next;
  }
  core::Status Close() override {
    incoming_.Close();
    return core::Ok();
  }
  net::Addr Address() const override { return {"pipe", "movra-j2534"}; }

  // Gives back the near end and queues the far one for Accept; null when the channel takes no
  // more. Queuing needs no running Accept, so a client can connect and write before the server
  // starts to serve. The deadline on the near end turns a missing response into a timeout error,
  // which Ended relies on.
  net::ConnPtr Dial() {
    auto [near, far] = net::BufferedPipe(1 << 20);
    near->SetDeadline(net::Clock::now() + kWait);
    if (!incoming_.TrySend(far)) return nullptr;
    return near;
  }
  void Fail(core::Error error) {
    {
      // The error is stored before the channel closes. The other way round, Accept could wake up,
      // find failure_ empty and report an ordinary close.
      std::lock_guard lock(mu_);
      failure_ = std::move(error);
    }
    incoming_.Close();
  }

 private:
  std::mutex mu_;
  std::optional<core::Error> failure_;
  const core::Chan<net::ConnPtr> incoming_{16};
};

j2534::Request Call(uint64_t id, uint32_t op) {
  j2534::Request r;
  r.ID = id;
  r.Op = op;
  // ReadMsgs asks for two messages; the "more messages than asked" case answers with three to go
  // past this count.
  if (op == j2534::kOpReadMsgs) r.Count = 2;
  return r;
}

// The answer of the sharing side to a request it was sent.
Message Answer(const Message& request, j2534::Response response) {
  // ID and Op are overwritten from the request, so callers fill in the result fields alone. A test
  // that needs a mismatch passes an altered request or edits the returned message afterwards.
  response.ID = request.RequestID;
  response.Op = request.Opcode;
  Message m = relaypeer::OfKind("j2534_response");
  m.RequestID = request.RequestID;
  m.Opcode = request.Opcode;
  // The status travels twice, in the envelope and inside the payload, and the bridge requires both
  // to agree.
  m.Result = response.Status;
  auto encoded = j2534::MarshalResponse(response);
  // A failed encoding is recorded as a test failure and the message goes out without a payload, so
  // nothing dereferences an empty result.
  EXPECT_TRUE(encoded);
  if (encoded) m.Payload = std::move(*encoded);
  return m;
}
Message Answer(const Message& request, uint32_t status = STATUS_NOERROR) {
  j2534::Response r;
  r.Status = status;
  return Answer(request, r);
}
// A refusal made on the way, not by the device: it carries a code and no payload, which sets it
// apart from an Answer with an error status.
Message Rejection(const Message& request, std::string code) {
  Message m = relaypeer::OfKind("j2534_response");
  m.RequestID = request.RequestID;
  m.Opcode = request.Opcode;
  m.Code = std::move(code);
  return m;
}

// The next response on a client's pipe.
j2534::Response Read(net::Conn& client) {
  auto r = j2534::ReadResponse(client);
  EXPECT_TRUE(r) << r.error().Text();
  // After a failure the caller gets a default Response, so the test runs on and its own
  // comparisons fail too instead of touching an empty result.
  return r ? *r : j2534::Response{};
}
// True when the bridge has disconnected the client.
bool Ended(net::Conn& client) {
  auto r = j2534::ReadResponse(client);
  // A timeout means that the pipe is still open, so it does not count as an end. A response that
  // arrives here is consumed and gives false as well, so a true result also proves that nothing
  // was answered before the disconnect.
  return !r && !r.error().Is(core::ErrTimeout());
}

// The next "j2534_request" at the relay with the request it carries; the link's own kinds
// (ping, pong) are skipped.
struct Sent {
  // Both layers are kept because the bridge writes its request number into the envelope and into
  // the payload, and tests check the two.
  Message message;
  j2534::Request request;
};
std::optional<Sent> Next(Link& link) {
  auto m = link.ReadControl();
  // Each problem is recorded here and returned as nullopt; callers still have to check the result
  // before using it.
  if (!m) {
    ADD_FAILURE() << "no message from the bridge: " << m.error().Text();
    return std::nullopt;
  }
  if (m->Kind != protocol::kKindJ2534Request) {
    ADD_FAILURE() << "got " << m->Kind;
    return std::nullopt;
  }
  auto request = j2534::UnmarshalRequest(m->Payload);
  if (!request) {
    ADD_FAILURE() << "payload is no request";
    return std::nullopt;
  }
  return Sent{*m, *request};
}

// True when the bridge sends nothing but its link's own kinds before it answers a "ping".
bool NothingSent(Link& link) {
  // The ping works as a fence: a request forwarded earlier would be read ahead of the pong and
  // give false. The loop tolerates pings of the bridge's own in between, and its limit keeps a
  // bridge that sends nothing but pings from holding the test.
  if (!link.Send(relaypeer::OfKind("ping"))) return false;
  for (int i = 0; i < 100; ++i) {
    auto m = link.Read();
    if (!m) return false;
    if (m->Kind == protocol::kKindPong) return true;
    if (m->Kind != protocol::kKindPing) return false;
  }
  return false;
}

// The profile that the relay's confirmation carries; its Name comes back as DriverName in the
// snapshot.
j2534::RegistryProfilePtr Profile() {
  auto p = std::make_shared<j2534::RegistryProfile>();
  p->Name = "Bench Device";
  p->Vendor = "Bench";
  return p;
}

class ClientBridgeTest : public ::testing::Test {
 public:  // the case tables reach the fixture through a reference
  // Also called by hand at the end of each round in LocalRulesRefuseWithStatusAndText. That test
  // resets manager_ afterwards, so the framework's own call finds it null and does nothing.
  void TearDown() override {
    if (manager_) {
      // Shutdown blocks this thread while the bridge waits for the answer to its "leave", so the
      // relay's part needs a thread of its own. The two-second limit lets the thread finish when
      // the run has already ended and sends nothing.
      std::thread relay_side([this] {
        // Answers the bridge's "leave" so the shutdown does not wait for the end time.
        if (link_ && link_->ReadControl(2s)) (void)link_->Send(relaypeer::Stopped(""));
      });
      EXPECT_TRUE(manager_->Shutdown(core::Context::Background()));
      // The thread uses link_ through this, so it has to be joined before the fixture may go away.
      relay_side.join();
    }
  }

  // Wires a run to the fixture: the scripted relay, in-memory pipe listeners and the draining
  // flag. The callbacks capture this, so the manager has to be shut down before the fixture is
  // destroyed.
  Options Connecting() {
    Options o;
    o.OpenChannel = relay_.Opener();
    // Each call makes a fresh listener and appends it, and Dial uses the newest. With
    // listen_error_ set it fails before a listener is recorded.
    o.ListenPipe = [this]() -> core::Result<net::ListenerPtr> {
      if (listen_error_) return core::Fail(*listen_error_);
      auto listener = std::make_shared<MemListener>();
      // mu_ guards listeners_ between this callback and the test's thread, which reads the list in
      // Dial and Listener.
      std::lock_guard lock(mu_);
      listeners_.push_back(listener);
      return net::ListenerPtr(listener);
    };
    o.Draining = [this] { return draining_.load(); };
    return o;
  }
  // Backoffs of 10 to 40 ms keep the reconnect after a closed link far below kWait.
  Timings FastTimings() {
    Timings t;
    t.end_wait = 1s;
    t.first_backoff = 10ms;
    t.max_backoff = 40ms;
    t.traffic = 20ms;
    return t;
  }
  ClientBridgeSeams Seams() {
    ClientBridgeSeams s;
    // Adds skew_ to the real clock, so a test can move the bridge's time forward without sleeping.
    // It is read anew on each call, hence a change takes effect in the middle of a request.
    s.now = [this] { return std::chrono::steady_clock::now() + skew_.load(); };
    return s;
  }
  // Replaces manager_, so tests that loop shut the previous one down and reset it first. The
  // fixture starts client runs only, so the first bridge slot stays null.
  Manager& Make(Options options, ClientBridgeTimings timings = {}) {
    manager_ = Manager::New(std::move(options), FastTimings(),
                            Bridges{nullptr, MakeServePipes(timings, Seams())});
    return *manager_;
  }
  // Starts a connecting run and confirms its join; the relay's end goes to link_.
  void Start(Options options, ClientBridgeTimings timings = {}) {
    Manager& m = Make(std::move(options), timings);
    // A failing ASSERT leaves this helper alone, not the test that called it; the caller goes on
    // and fails at its next check.
    ASSERT_TRUE(m.StartClient({"", std::string(kSession)}).Status);
    link_ = relay_.Accept();
    ASSERT_NE(link_, nullptr);
    // The run sends its join first and waits for the confirmation. Once that is sent, Start
    // returns at once, so the pipe side may still be starting up; Joined waits for the rest.
    auto join = link_->ReadControl();
    ASSERT_TRUE(join);
    ASSERT_EQ(join->Kind, protocol::kKindJoin);
    ASSERT_TRUE(link_->Send(Confirmation(protocol::kKindJoined)));
  }
  // Start, then wait for the bridge to serve.
  void Joined(ClientBridgeTimings timings = {}) {
    Start(Connecting(), timings);
    ASSERT_TRUE(WaitStatus(kStatusWaiting));
  }
  // Serves for "joined" and "resumed" alike; the caller picks the kind. A test with a session ID
  // of its own has to overwrite SessionID.
  Message Confirmation(std::string_view kind) {
    Message m;
    m.Kind = std::string(kind);
    m.SessionID = std::string(kSession);
    m.ResumeToken = "token-b";
    m.SessionType = std::string(protocol::kSessionTypeJ2534);
    m.J2534Registry = Profile();
    return m;
  }

  // Waits (at most kWait) until pred holds for the snapshot.
  bool WaitFor(const std::function<bool(const Snapshot&)>& pred) {
    // Measured on the real clock, not the skewed one, so moving skew_ cannot shorten or stretch
    // the wait.
    const auto until = std::chrono::steady_clock::now() + kWait;
    // The predicate is tried before the deadline, so a state that already holds returns without a
    // sleep. This is polling at 2 ms steps: a state that comes and goes faster can be missed, so
    // wait for states that last.
    while (!pred(manager_->Snapshot())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool WaitStatus(std::string_view status) {
    const bool ok = WaitFor([&](const Snapshot& s) { return s.Status == status; });
    EXPECT_TRUE(ok) << "status " << manager_->Snapshot().Status << ", want " << status;
    return ok;
  }

  // A new client of the current pipe listener.
  net::ConnPtr Dial() {
    std::shared_ptr<MemListener> listener;
    {
      std::lock_guard lock(mu_);
      if (!listeners_.empty()) listener = listeners_.back();
    }
    // Null while no run has asked for a listener yet, so callers check the result before they
    // write to it.
    if (!listener) return nullptr;
    return listener->Dial();
  }
  std::shared_ptr<MemListener> Listener() {
    std::lock_guard lock(mu_);
    return listeners_.empty() ? nullptr : listeners_.back();
  }
  // A client whose Open (with its own ID id) the sharing side accepted.
  net::ConnPtr Owner(uint64_t id = 500) {
    // Plays one complete Open, which uses up one bridge request number: on a fresh link the Open
    // goes out as 1 and the caller's next forwarded call is 2. The response brings back the
    // client's own id.
    auto client = Dial();
    EXPECT_NE(client, nullptr);
    if (!client) return nullptr;
    EXPECT_TRUE(j2534::WriteRequest(*client, Call(id, j2534::kOpOpen)));
    auto open = Next(*link_);
    if (!open) return nullptr;
    EXPECT_TRUE(link_->Send(Answer(open->message)));
    EXPECT_EQ(Read(*client).ID, id);
    // Waits for the opened status so that callers can rely on the device being owned when they get
    // the client.
    EXPECT_TRUE(WaitStatus(kStatusOpened));
    return client;
  }

  ScriptedRelay relay_;
  std::unique_ptr<Link> link_;
  std::shared_ptr<Manager> manager_;
  net::ConnPtr owner_;  // kept open by a case that needs a second client
  // The flag and the skew are atomic because the manager's and bridge's callbacks read them while
  // the test changes them.
  std::atomic<bool> draining_{false};
  std::atomic<core::Duration> skew_{core::Duration::zero()};
  // Has no lock, so it is set before the run starts and calls ListenPipe.
  std::optional<core::Error> listen_error_;
  std::mutex mu_;
  std::vector<std::shared_ptr<MemListener>> listeners_;
};

// ---- The main path ------------------------------------------------------------------------------

TEST_F(ClientBridgeTest, CallsAreRenumberedPerConnectionAndAnswered) {
  Joined();
  Snapshot s = manager_->Snapshot();
  EXPECT_EQ(s.DriverName, "Bench Device");
  EXPECT_TRUE(s.DriverReady);
  EXPECT_FALSE(s.DeviceOpened);
  EXPECT_EQ(s.LastError, "");

  auto client = Dial();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(77, j2534::kOpOpen)));
  auto open = Next(*link_);
  ASSERT_TRUE(open);
  // The client's 77 is replaced by the bridge's own counter, which begins at 1 on a new link. The
  // comparison of the whole request below shows that the ID inside the payload is rewritten too.
  EXPECT_EQ(open->message.RequestID, 1u);
  EXPECT_EQ(open->message.Opcode, j2534::kOpOpen);
  EXPECT_EQ(open->request, (j2534::Request{.ID = 1, .Op = j2534::kOpOpen}));
  j2534::Response opened;
  opened.Handle = 9;
  opened.VendorMS = 3;
  ASSERT_TRUE(link_->Send(Answer(open->message, opened)));
  j2534::Response got = Read(*client);
  // The answer came in under number 1 and leaves under 77: the bridge maps the number back to the
  // caller's ID.
  EXPECT_EQ(got.ID, 77u);
  EXPECT_EQ(got.Op, j2534::kOpOpen);
  EXPECT_EQ(got.Handle, 9u);
  ASSERT_TRUE(WaitStatus(kStatusOpened));
  s = manager_->Snapshot();
  EXPECT_TRUE(s.DeviceOpened);
  EXPECT_EQ(s.VendorMS, 3u);
  EXPECT_FALSE(s.Direct);

  j2534::Request read = Call(78, j2534::kOpReadMsgs);
  read.Handle = 9;
  read.Timeout = 100;
  ASSERT_TRUE(j2534::WriteRequest(*client, read));
  auto sent = Next(*link_);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message.RequestID, 2u);
  j2534::Request want = read;
  // The ID is the one field that may differ: handle 9, timeout 100 and count 2 have to arrive
  // unchanged.
  want.ID = 2;
  EXPECT_EQ(sent->request, want);
  j2534::Response messages;
  messages.Count = 1;
  messages.Messages = {j2534::Message{.ProtocolID = 6, .Data = {1, 2, 3}}};
  ASSERT_TRUE(link_->Send(Answer(sent->message, messages)));
  got = Read(*client);
  EXPECT_EQ(got.ID, 78u);
  ASSERT_EQ(got.Messages.size(), 1u);
  EXPECT_EQ(got.Messages[0].Data, (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_TRUE(j2534::WriteRequest(*client, Call(79, j2534::kOpClose)));
  auto close = Next(*link_);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->message.RequestID, 3u);
  ASSERT_TRUE(link_->Send(Answer(close->message)));
  EXPECT_EQ(Read(*client).ID, 79u);
  // An answered Close ends the device session, although the client's pipe stays open.
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  EXPECT_FALSE(manager_->Snapshot().DeviceOpened);
  // The byte counts may show up in the snapshot after the calls they belong to, so the test waits
  // for them.
  EXPECT_TRUE(WaitFor([](const Snapshot& s) { return s.TxBytes > 0 && s.RxBytes > 0; }));

  // A lost link: the run reconnects, every client must come again, numbering starts over.
  ASSERT_TRUE(link_->Close());
  link_ = relay_.Accept();
  ASSERT_NE(link_, nullptr);
  auto resume = link_->ReadControl();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->Kind, protocol::kKindResumeB);
  // Checked before "resumed" is sent: clients are dropped because the link was lost, not because a
  // new one was confirmed.
  EXPECT_TRUE(Ended(*client));
  ASSERT_TRUE(link_->Send(Confirmation(protocol::kKindResumed)));
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  auto again = Dial();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(j2534::WriteRequest(*again, Call(80, j2534::kOpOpen)));
  auto first = Next(*link_);
  ASSERT_TRUE(first);
  // The old link had reached 3. The first call on the new one is 1 again, in the envelope and in
  // the payload.
  EXPECT_EQ(first->message.RequestID, 1u);
  EXPECT_EQ(first->request.ID, 1u);
}

TEST_F(ClientBridgeTest, PingsTheRelayAndAnswersItsPing) {
  Joined({.ping = 20ms});
  // Uses Read, since ReadControl skips the ping and pong kinds that this test is about.
  auto ping = link_->Read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Kind, protocol::kKindPing);
  ASSERT_TRUE(link_->Send(relaypeer::OfKind("ping")));
  bool ponged = false;
  // More of the bridge's own pings, due every 20 ms, may arrive ahead of the pong, so messages are
  // read until it shows up.
  for (int i = 0; i < 100 && !ponged; ++i) {
    auto m = link_->Read();
    ASSERT_TRUE(m);
    ponged = m->Kind == protocol::kKindPong;
  }
  EXPECT_TRUE(ponged);
}

// ---- Local rules --------------------------------------------------------------------------------

TEST_F(ClientBridgeTest, LocalRulesRefuseWithStatusAndText) {
  struct Case {
    // More than a label: the check after the refusal picks its branch by comparing this name, so
    // renaming a case changes what is tested.
    std::string name;
    // Prepares the session and returns the client that makes the refused call.
    std::function<net::ConnPtr(ClientBridgeTest&)> arrange;
    uint32_t op;
    uint32_t status;
    std::string_view text;
  };
  const auto owner = [](ClientBridgeTest& t) { return t.Owner(); };
  const auto other_after_open = [](ClientBridgeTest& t) {
    // owner_ keeps the first client connected. If its pipe closed, the bridge would release the
    // device and the second client would be refused for another reason.
    t.owner_ = t.Owner();
    return t.Dial();
  };
  const std::vector<Case> cases = {
      {"draining",
       [](ClientBridgeTest& t) {
         auto c = t.Owner();
         // Set after the Open has been answered, so the client owns the device and would otherwise
         // be allowed to read: draining alone explains the refusal.
         t.draining_ = true;
         return c;
       },
       j2534::kOpReadMsgs, ERR_DEVICE_NOT_CONNECTED, "会话正在安全关闭"},
      {"sharer offline",
       [](ClientBridgeTest& t) {
         EXPECT_TRUE(t.link_->Send(relaypeer::OfKind("peer_status")));  // no code: offline
         // Going offline disconnects the clients connected at that moment, so the new client dials
         // after the status has changed.
         t.WaitStatus(kStatusRemoteOffline);
         return t.Dial();
       },
       j2534::kOpOpen, ERR_DEVICE_NOT_CONNECTED, "共享端离线"},
      {"releasing",
       [](ClientBridgeTest& t) {
         auto c = t.Owner();
         (void)c->Close();
         // Reading the release proves that the bridge has noticed the owner's leaving. No
         // "j2534_released" is sent back, which holds the bridge in the releasing state for the
         // refused call.
         auto release = t.link_->ReadControl();
         EXPECT_TRUE(release && release->Kind == protocol::kKindJ2534Release);
         return t.Dial();
       },
       j2534::kOpOpen, ERR_DEVICE_IN_USE, "正在释放旧设备"},
      {"second Open", other_after_open, j2534::kOpOpen, ERR_DEVICE_IN_USE, "已有诊断程序打开设备"},
      {"the owner opens again", owner, j2534::kOpOpen, ERR_DEVICE_IN_USE, "已有诊断程序打开设备"},
      {"before Open", [](ClientBridgeTest& t) { return t.Dial(); }, j2534::kOpReadMsgs,
       ERR_DEVICE_NOT_CONNECTED, "请先打开设备"},
      {"Open still pending",
       [](ClientBridgeTest& t) {
         auto c = t.Dial();
         EXPECT_TRUE(j2534::WriteRequest(*c, Call(1, j2534::kOpOpen)));
         // The Open has reached the relay and stays unanswered there, so the client does not own
         // the device yet.
         EXPECT_TRUE(Next(*t.link_));
         return c;
       },
       j2534::kOpReadMsgs, ERR_DEVICE_NOT_CONNECTED, "请先打开设备"},
      {"not the owner", other_after_open, j2534::kOpClose, ERR_DEVICE_NOT_CONNECTED,
       "请先打开设备"},
      {"32 calls pending",
       [](ClientBridgeTest& t) {
         auto c = t.Owner();
         // Fills the queue to its limit; the Open of Owner was answered and no longer counts. The
         // IDs differ because reusing a pending one disconnects the client. Reading each request
         // at the relay confirms that it was forwarded, so the next call is the first above the
         // limit.
         for (uint64_t id = 1; id <= kMaxPendingCalls; ++id) {
           EXPECT_TRUE(j2534::WriteRequest(*c, Call(id, j2534::kOpReadMsgs)));
           EXPECT_TRUE(Next(*t.link_));
         }
         return c;
       },
       j2534::kOpReadVersion, ERR_EXCEEDED_LIMIT, "诊断请求队列已满"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left true by the draining case, it would make the bridge refuse the calls of the following
    // cases.
    draining_ = false;
    Joined();
    net::ConnPtr client = c.arrange(*this);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(j2534::WriteRequest(*client, Call(9000, c.op)));
    const j2534::Response got = Read(*client);
    // The whole response is compared: the refusal carries the client's ID, the op, the status and
    // the text, and leaves the other fields at their defaults.
    EXPECT_EQ(got, (j2534::Response{
                       .ID = 9000, .Op = c.op, .Status = c.status, .Error = std::string(c.text)}));
    if (c.name == "draining" || c.name == "32 calls pending") {
      // Close is never refused for these: it still reaches the sharing side.
      ASSERT_TRUE(j2534::WriteRequest(*client, Call(9001, j2534::kOpClose)));
      auto close = Next(*link_);
      ASSERT_TRUE(close);
      EXPECT_EQ(close->message.Opcode, j2534::kOpClose);
    } else {
      EXPECT_TRUE(NothingSent(*link_)) << "the refused call stays on this PC";
    }
    // Each case needs a fresh run, so the fixture is taken down by hand. The manager is shut down
    // while link_ still exists, because the relay thread answers the "leave" through it.
    TearDown();
    manager_.reset();
    owner_.reset();
    link_.reset();
  }
}

TEST_F(ClientBridgeTest, ReusedPendingIDDisconnectsTheClient) {
  Joined();
  // The Open's ID 1 was answered and is free again; ID 10 below is still pending when it comes a
  // second time.
  auto client = Owner(1);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(10, j2534::kOpReadMsgs)));
  ASSERT_TRUE(Next(*link_));
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(10, j2534::kOpReadVersion)));
  // Ended is false if a response arrives first, so this also shows that neither call with ID 10
  // was answered.
  EXPECT_TRUE(Ended(*client));
  // It was the owner: the device is released.
  auto release = link_->ReadControl();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Kind, protocol::kKindJ2534Release);
}

// ---- Rejections ---------------------------------------------------------------------------------

TEST_F(ClientBridgeTest, RejectionsBecomeJ2534Statuses) {
  const struct {
    std::string code;
    uint32_t status;
    std::string_view text;
  } cases[] = {
      {"a_offline", ERR_DEVICE_NOT_CONNECTED, "远端设备不可用或未打开"},
      {"device_not_open", ERR_DEVICE_NOT_CONNECTED, "远端设备不可用或未打开"},
      {"queue_full", ERR_EXCEEDED_LIMIT, "远端调用队列已满"},
      {"rate_limited", ERR_FAILED, "中转拒绝了诊断请求"},
      {"device_busy", ERR_DEVICE_IN_USE, "远端设备已被占用"},
  };
  Joined();
  auto client = Owner();
  uint64_t id = 600;
  // One device session runs through the whole table. A rejection code such as "device_not_open"
  // fails its own call only: the next call is still forwarded. An answer from the sharing side
  // with ERR_DEVICE_NOT_CONNECTED behaves differently and ends the session, as
  // EndedSessionAnswersPendingCalls shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(j2534::WriteRequest(*client, Call(++id, j2534::kOpReadVersion)));
    auto sent = Next(*link_);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(link_->Send(Rejection(sent->message, c.code)));
    EXPECT_EQ(Read(*client), (j2534::Response{.ID = id,
                                              .Op = j2534::kOpReadVersion,
                                              .Status = c.status,
                                              .Error = std::string(c.text)}));
  }
  // A busy device on the relay path shows as occupied; the session itself stays open.
  EXPECT_TRUE(WaitFor([](const Snapshot& s) { return s.Occupied; }));
  EXPECT_EQ(manager_->Snapshot().Status, kStatusOpened);
  EXPECT_EQ(manager_->Snapshot().LastError, "远端设备已被占用");

  // A rejected Open leaves the device free.
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(++id, j2534::kOpClose)));
  auto close = Next(*link_);
  ASSERT_TRUE(close);
  ASSERT_TRUE(link_->Send(Answer(close->message)));
  Read(*client);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(++id, j2534::kOpOpen)));
  auto open = Next(*link_);
  ASSERT_TRUE(open);
  ASSERT_TRUE(link_->Send(Rejection(open->message, "device_busy")));
  EXPECT_EQ(Read(*client).Status, static_cast<uint32_t>(ERR_DEVICE_IN_USE));
  auto other = Dial();
  // Had the rejected client kept its claim, this Open would be refused locally as a second one.
  // That it reaches the relay proves the claim was dropped.
  ASSERT_TRUE(j2534::WriteRequest(*other, Call(1, j2534::kOpOpen)));
  EXPECT_TRUE(Next(*link_)) << "another program may open now";
  Message state = relaypeer::OfKind("j2534_state");
  // A state message clears the occupied mark without an Open having to succeed first.
  state.Code = "free";
  ASSERT_TRUE(link_->Send(state));
  EXPECT_TRUE(WaitFor([](const Snapshot& s) { return !s.Occupied; }));
}

// ---- End of a device session --------------------------------------------------------------------

TEST_F(ClientBridgeTest, OwnerLeavingReleasesTheDevice) {
  Joined();
  auto owner = Owner();
  auto other = Dial();
  ASSERT_TRUE(j2534::WriteRequest(*owner, Call(501, j2534::kOpReadMsgs)));
  auto pending = Next(*link_);
  ASSERT_TRUE(pending);
  // The owner goes while its read, number 2, is still unanswered.
  ASSERT_TRUE(owner->Close());
  auto release = link_->ReadControl();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Kind, protocol::kKindJ2534Release);
  // The device counts as closed at once, but the status stays busy until the sharing side confirms
  // the release.
  ASSERT_TRUE(WaitStatus(kStatusBusy));
  EXPECT_FALSE(manager_->Snapshot().DeviceOpened);
  // The late answer of the old session goes nowhere.
  ASSERT_TRUE(link_->Send(Answer(pending->message)));
  ASSERT_TRUE(j2534::WriteRequest(*other, Call(1, j2534::kOpOpen)));
  EXPECT_EQ(Read(*other).Error, "正在释放旧设备");
  EXPECT_EQ(manager_->Snapshot().Status, kStatusBusy);

  ASSERT_TRUE(link_->Send(relaypeer::OfKind("j2534_released")));
  // This client owned nothing and is disconnected all the same: after a release the programs have
  // to connect again.
  EXPECT_TRUE(Ended(*other));
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  auto next = Dial();
  ASSERT_TRUE(j2534::WriteRequest(*next, Call(1, j2534::kOpOpen)));
  auto open = Next(*link_);
  ASSERT_TRUE(open);
  // The Open was 1 and the read 2. The refused Open got no number, and the counter goes on because
  // the relay link is still the same.
  EXPECT_EQ(open->message.RequestID, 3u);
}

TEST_F(ClientBridgeTest, EndedSessionAnswersPendingCalls) {
  Joined();
  auto client = Owner(1);
  // Close answered before an earlier call: the earlier one gets "设备已关闭".
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(2, j2534::kOpReadMsgs)));
  auto read = Next(*link_);
  ASSERT_TRUE(read);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(3, j2534::kOpClose)));
  auto close = Next(*link_);
  ASSERT_TRUE(close);
  ASSERT_TRUE(link_->Send(Answer(close->message)));
  // The Close gets its own answer first; the calls left behind are answered after it.
  EXPECT_EQ(Read(*client).ID, 3u);
  EXPECT_EQ(Read(*client), (j2534::Response{.ID = 2,
                                            .Op = j2534::kOpReadMsgs,
                                            .Status = ERR_DEVICE_NOT_CONNECTED,
                                            .Error = "设备已关闭"}));
  ASSERT_TRUE(link_->Send(Answer(read->message)));  // too late: ignored
  ASSERT_TRUE(WaitStatus(kStatusWaiting));

  // The host reports the device gone (Status 8): the session ends with its text.
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(4, j2534::kOpOpen)));
  auto open = Next(*link_);
  ASSERT_TRUE(open);
  ASSERT_TRUE(link_->Send(Answer(open->message)));
  EXPECT_EQ(Read(*client).ID, 4u);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(5, j2534::kOpReadMsgs)));
  auto waiting = Next(*link_);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(6, j2534::kOpReadVersion)));
  auto version = Next(*link_);
  ASSERT_TRUE(version);
  // The host's answer carries a text of its own, which has to reach the caller and the snapshot.
  j2534::Response gone;
  gone.Status = ERR_DEVICE_NOT_CONNECTED;
  gone.Error = "设备连接中断";
  ASSERT_TRUE(link_->Send(Answer(version->message, gone)));
  // Call 6 gets the host's text because the answer was for it. Call 5, still pending, then gets
  // the general closing text.
  EXPECT_EQ(Read(*client).Error, "设备连接中断");
  EXPECT_EQ(Read(*client).Error, "设备已关闭");
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  // The snapshot keeps the host's reason, not the general text that the leftover call received.
  EXPECT_EQ(manager_->Snapshot().LastError, "设备连接中断");
}

TEST_F(ClientBridgeTest, SharerOfflineDisconnectsEveryClient) {
  Joined();
  auto owner = Owner();
  auto other = Dial();
  // The refused call proves that this client is being served before the sharer goes offline, so
  // its later end is not confused with a connection nobody had picked up.
  ASSERT_TRUE(j2534::WriteRequest(*other, Call(1, j2534::kOpReadVersion)));
  EXPECT_EQ(Read(*other).Error, "请先打开设备");
  Message offline = relaypeer::OfKind("peer_status");
  offline.Code = "a_offline";
  ASSERT_TRUE(link_->Send(offline));
  EXPECT_TRUE(Ended(*owner));
  EXPECT_TRUE(Ended(*other));
  ASSERT_TRUE(WaitStatus(kStatusRemoteOffline));
  Snapshot s = manager_->Snapshot();
  EXPECT_EQ(s.LastError, "共享端已离线，诊断软件需要重新打开设备。");
  EXPECT_FALSE(s.DeviceOpened);

  Message online = relaypeer::OfKind("peer_status");
  online.Code = "a_online";
  ASSERT_TRUE(link_->Send(online));
  // The bridge returns to waiting on the same relay link; no resume takes place.
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  auto next = Dial();
  ASSERT_TRUE(j2534::WriteRequest(*next, Call(1, j2534::kOpOpen)));
  EXPECT_TRUE(Next(*link_));
}

// ---- Answers that end the run -------------------------------------------------------------------

TEST_F(ClientBridgeTest, BadAnswersEndTheRunForGood) {
  struct Case {
    std::string name;
    bool read_first;  // the bad answer is to a ReadMsgs of an open device
    std::function<Message(const Message&)> answer;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"other opcode", false,
       [](const Message& r) {
         Message m = Answer(r);
         // Changes the envelope alone; the payload still names the right op. The bridge reports
         // this mismatch with a text of its own.
         m.Opcode = j2534::kOpClose;
         return m;
       },
       "中转返回了不匹配的 J2534 操作码。"},
      {"undecodable payload", false,
       [](const Message& r) {
         Message m = Answer(r);
         m.Payload = {1, 2, 3};
         return m;
       },
       "中转返回了无效的 J2534 响应。"},
      {"payload with another ID", false,
       [](const Message& r) {
         Message other = r;
         // Answer copies the number into both layers, so a shifted request is answered and the
         // envelope is then put right. For request 1 the payload says 2 and the envelope says 1.
         other.RequestID = r.RequestID + 1;
         Message m = Answer(other);
         m.RequestID = r.RequestID;
         return m;
       },
       "中转返回了无效的 J2534 响应。"},
      {"payload with another op", false,
       [](const Message& r) {
         Message other = r;
         // The same method for the op: the payload names ReadVersion while the envelope keeps the
         // opcode that was asked for.
         other.Opcode = j2534::kOpReadVersion;
         Message m = Answer(other);
         m.Opcode = r.Opcode;
         return m;
       },
       "中转返回了无效的 J2534 响应。"},
      {"result differs from status", false,
       [](const Message& r) {
         // The payload says ERR_FAILED and the envelope says success.
         Message m = Answer(r, ERR_FAILED);
         m.Result = STATUS_NOERROR;
         return m;
       },
       "中转返回了无效的 J2534 响应。"},
      {"more messages than asked", true,
       [](const Message& r) {
         j2534::Response many;
         // Count and list agree with each other, so the answer decodes well; it is wrong only
         // against the two messages the call asked for.
         many.Count = 3;
         many.Messages.resize(3);
         return Answer(r, many);
       },
       "厂商 Host 返回了无效的读取数量。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined();
    // Taken after the join, so a reconnect would show as a higher count.
    const int opens = relay_.Opens();
    auto client = c.read_first ? Owner() : Dial();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(
        j2534::WriteRequest(*client, Call(42, c.read_first ? j2534::kOpReadMsgs : j2534::kOpOpen)));
    auto sent = Next(*link_);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(link_->Send(c.answer(sent->message)));
    ASSERT_TRUE(WaitStatus(kStatusFailed));
    EXPECT_EQ(manager_->Snapshot().LastError, c.text);
    EXPECT_TRUE(Ended(*client));
    EXPECT_EQ(relay_.Opens(), opens) << "no reconnection";
    // No relay thread is needed here as in TearDown: the run has already failed, so there is no
    // "leave" to answer.
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
    link_.reset();
  }
}

TEST_F(ClientBridgeTest, RoundTripIsMeasuredAndCapped) {
  Joined();
  auto client = Dial();
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(1, j2534::kOpOpen)));
  auto open = Next(*link_);
  ASSERT_TRUE(open);
  // The clock jumps after the request is out and before its answer, so at least 1500 ms are
  // measured without a real wait. The upper bound leaves room for the test's own running time.
  skew_ = std::chrono::duration_cast<core::Duration>(1500ms);
  ASSERT_TRUE(link_->Send(Answer(open->message)));
  Read(*client);
  ASSERT_TRUE(
      WaitFor([](const Snapshot& s) { return s.RoundTripMS >= 1500 && s.RoundTripMS < 3000; }));

  ASSERT_TRUE(j2534::WriteRequest(*client, Call(2, j2534::kOpReadVersion)));
  auto version = Next(*link_);
  ASSERT_TRUE(version);
  // Sixty days are 5,184,000,000 ms, more than an unsigned 32-bit value can hold. The bridge has
  // to report the largest one, 4,294,967,295, instead of a wrapped number.
  skew_ = skew_.load() + std::chrono::hours(24 * 60);
  ASSERT_TRUE(link_->Send(Answer(version->message)));
  Read(*client);
  EXPECT_TRUE(WaitFor([](const Snapshot& s) { return s.RoundTripMS == 4294967295u; }));
}

// ---- Start-up of the pipe side ------------------------------------------------------------------

TEST_F(ClientBridgeTest, PipeServerStartsOnlyAfterTheRegistryProfileIsApplied) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::string applied_name;
  Options o = Connecting();
  o.ApplyRegistryProfile = [&](const core::Context&, const j2534::RegistryProfilePtr& profile) {
    std::unique_lock lock(mu);
    applied_name = profile ? profile->Name : "";
    // Holds the run inside the apply step until the test sets release. The wait gives up the mutex
    // meanwhile, so the test can look at applied_name.
    cv.wait(lock, [&] { return release; });
    return core::Ok();
  };
  Start(o);
  ASSERT_TRUE(WaitFor([&](const Snapshot&) {
    std::lock_guard lock(mu);
    return !applied_name.empty();
  }));
  EXPECT_EQ(applied_name, "Bench Device");
  // A client may already knock; nobody serves it yet.
  auto early = Dial();
  ASSERT_NE(early, nullptr);
  ASSERT_TRUE(j2534::WriteRequest(*early, Call(1, j2534::kOpOpen)));
  // Gives a server that started too early the time to show itself before the state is checked.
  std::this_thread::sleep_for(50ms);
  Snapshot s = manager_->Snapshot();
  EXPECT_EQ(s.Status, kStatusConnecting);
  EXPECT_FALSE(s.DriverReady);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  EXPECT_TRUE(manager_->Snapshot().DriverReady);
  // The Open written before the release is served now and gets number 1; the client did not have
  // to send it again.
  auto open = Next(*link_);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->message.RequestID, 1u);
}

TEST_F(ClientBridgeTest, StartFailuresEndTheRunWithTheirText) {
  struct Case {
    std::string name;
    std::function<void(Options&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"registry apply fails",
       [](Options& o) {
         // The callback's bare error gets a prefix from the session, whereas the listener's error
         // in the next case is shown unchanged.
         o.ApplyRegistryProfile = [](const core::Context&, const j2534::RegistryProfilePtr&) {
           return core::Status(core::Fail(std::string("disk full")));
         };
       },
       "同步 J2534 设备注册表失败：disk full"},
      {"pipe listener fails",
       [this](Options&) { listen_error_ = core::Error::New("打开本机 J2534 命名管道: busy"); },
       "打开本机 J2534 命名管道: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error a previous case may have set, since the fixture is shared by the whole
    // loop.
    listen_error_.reset();
    const int opens = relay_.Opens();
    Options o = Connecting();
    c.edit(o);
    Start(o);
    // A run that fails after its join still says "leave" to the relay and reaches the failed
    // status once the relay has answered.
    auto leave = link_->ReadControl();
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->Kind, protocol::kKindLeave);
    ASSERT_TRUE(link_->Send(relaypeer::Stopped("")));
    ASSERT_TRUE(WaitStatus(kStatusFailed));
    EXPECT_EQ(manager_->Snapshot().LastError, c.text);
    EXPECT_EQ(relay_.Opens(), opens + 1) << "no reconnection";
    ASSERT_TRUE(manager_->Shutdown(core::Context::Background()));
    manager_.reset();
    link_.reset();
  }
}

TEST_F(ClientBridgeTest, PipeServerFailureEndsTheRun) {
  Joined();
  // Accept returns the stored error instead of ErrClosed, so the run has a cause to report.
  Listener()->Fail(core::Error::New("accept: too many open files"));
  auto leave = link_->ReadControl();
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->Kind, protocol::kKindLeave);
  ASSERT_TRUE(link_->Send(relaypeer::Stopped("")));
  ASSERT_TRUE(WaitStatus(kStatusFailed));
  EXPECT_EQ(manager_->Snapshot().LastError, "accept: too many open files");
}

TEST_F(ClientBridgeTest, StopDuringTheApplyCancelsIt) {
  std::atomic<bool> started{false}, cancelled{false};
  Options o = Connecting();
  o.ApplyRegistryProfile = [&](const core::Context& ctx, const j2534::RegistryProfilePtr&) {
    started = true;
    // Blocks until the context is cancelled. Without a cancel from Stop the callback would not
    // return and the run could not end.
    ctx.Wait();
    cancelled = true;
    return core::Status(core::Fail(*ctx.Err()));
  };
  Start(o);
  ASSERT_TRUE(WaitFor([&](const Snapshot&) { return started.load(); }));
  manager_->Stop();
  auto leave = link_->ReadControl();
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->Kind, protocol::kKindLeave);
  ASSERT_TRUE(link_->Send(relaypeer::Stopped("")));
  // A stopped run ends idle, not failed, and the cancel error returned by the callback does not
  // become LastError.
  ASSERT_TRUE(
      WaitFor([&](const Snapshot& s) { return !manager_->Active() && s.Status == kStatusIdle; }));
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(manager_->Snapshot().LastError, "");
  // With link_ null the helper thread in TearDown skips its read; this run has already said its
  // "leave".
  link_.reset();
}

// ---- Direct links -------------------------------------------------------------------------------

// One bridge driven by hand: a standalone run (its snapshot updates go nowhere), a relay link
// over an in-memory pipe, no direct peers, and links the test makes and breaks itself.
class DirectPathTest : public ::testing::Test {
 public:
  DirectPathTest()
      : manager_(Manager::New({})),
        run_(manager_.get(), kModeClient, "", {}, std::string(kSession), 1) {
    // Buffered: the bridge writes to the relay on the test's own thread.
    auto [near, far] = net::BufferedPipe(1 << 20);
    link_.emplace(near, protocol::NewConn(near), false, nullptr, kWait, 2s, 100ms);
    relay_side_ = std::make_unique<Link>(far);
    bridge_.emplace(run_, *link_, peers_, ClientBridgeSeams{});
    bridge_->StartServer(listener_);
  }
  ~DirectPathTest() override {
    bridge_->Server()->Close();
    (void)relay_side_->Close();  // teardown: the pipe may be closed already
    link_->Close();
  }

  // Hands the pipe events to the bridge up to the next request (clients that went away
  // before it are handed on too).
  core::Status Pump() {
    // Handles events until one request has been passed on or an event fails. If a client has gone
    // and another sends an Open, one Pump hands over the closed event first and then the Open.
    for (;;) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWait);
      auto event = bridge_->Server()->Events().Recv(ctx);
      cancel();
      // Covers the timeout as well as a channel that delivers nothing, so a missing event fails
      // the test.
      if (!event || !*event) return core::Fail(std::string("no pipe event"));
      const PipeEvent& e = **event;
      if (auto handled = bridge_->Local(e.peer, e.request, e.closed); !handled || !e.closed) {
        return handled;
      }
    }
  }
  // A client's call, handed to the bridge.
  void Call(net::Conn& client, j2534::Request request) {
    // This member hides the free Call that builds requests, which is why the tests below write
    // that one with its full namespace.
    ASSERT_TRUE(j2534::WriteRequest(client, request));
    ASSERT_TRUE(Pump());
  }
  struct FakeLink {
    direct::LinkPtr link;
    // Cancelling makes the link refuse the next call, without a closed event being delivered to
    // the bridge.
    core::CancelFunc cancel;
  };
  FakeLink NewLink() {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // No stream and no far side stand behind this link. Tests cannot read back what the bridge
    // sends on it, so they work out the request numbers themselves.
    return {std::make_shared<direct::Link>(ctx, cancel), cancel};
  }
  // Announces attempt as the relay does and brings its link up.
  FakeLink Up(const std::string& attempt) {
    // The announcement comes first because it names the peer and attempt to which the link event
    // below belongs.
    Message start = relaypeer::OfKind("p2p_start");
    start.PeerID = "host-peer";
    start.AttemptID = attempt;
    EXPECT_TRUE(bridge_->Relay(start));
    FakeLink up = NewLink();
    // An event with an empty message and Closed unset reports that the link is up.
    bridge_->ReceiveDirect(Event(attempt, up.link));
    return up;
  }
  static direct::Event Event(const std::string& attempt, direct::LinkPtr link, Message message = {},
                             bool closed = false) {
    direct::Event e;
    e.PeerID = "host-peer";
    e.AttemptID = attempt;
    e.Link = std::move(link);
    e.Message = std::move(message);
    e.Closed = closed;
    return e;
  }
  // Rebuilds the request that the bridge has sent over a direct link, with just the fields that
  // Answer copies.
  static Message Sent(uint64_t request_id, uint32_t op) {
    Message m = relaypeer::OfKind("j2534_request");
    m.RequestID = request_id;
    m.Opcode = op;
    return m;
  }

  std::shared_ptr<Manager> manager_;
  SessionRun run_;
  std::optional<RelayLink> link_;
  std::unique_ptr<Link> relay_side_;
  direct::Peers peers_;
  std::shared_ptr<MemListener> listener_ = std::make_shared<MemListener>();
  std::optional<ClientBridge> bridge_;
};

TEST_F(DirectPathTest, SessionKeepsThePathOfItsOpen) {
  FakeLink first = Up("t1");
  auto client = listener_->Dial();
  Call(*client, ::movra::session::Call(7, j2534::kOpOpen));
  // While the direct link carries the session, the relay's answers are ignored.
  j2534::Response relayed;
  // The two answers to request 1 differ in their handle, so the 222 read below shows which path
  // was taken.
  relayed.Handle = 111;
  ASSERT_TRUE(bridge_->Relay(Answer(Sent(1, j2534::kOpOpen), relayed)));
  j2534::Response direct_answer;
  direct_answer.Handle = 222;
  bridge_->ReceiveDirect(Event("t1", first.link, Answer(Sent(1, j2534::kOpOpen), direct_answer)));
  j2534::Response got = Read(*client);
  EXPECT_EQ(got.ID, 7u);
  EXPECT_EQ(got.Handle, 222u);
  // Messages on a link that is not the session's are ignored.
  FakeLink stray = NewLink();
  bridge_->ReceiveDirect(Event("t1", stray.link, relaypeer::OfKind("j2534_released")));
  Call(*client, ::movra::session::Call(8, j2534::kOpReadVersion));
  bridge_->ReceiveDirect(Event("t1", first.link, Answer(Sent(2, j2534::kOpReadVersion))));
  EXPECT_EQ(Read(*client).ID, 8u);

  // The link refuses a call: the session ends and every client must open again.
  first.cancel();
  Call(*client, ::movra::session::Call(9, j2534::kOpReadVersion));
  EXPECT_TRUE(Ended(*client));

  // An Open that the direct link refuses takes the relay instead.
  FakeLink second = Up("t2");
  // The bridge has not been told that the link is gone and finds out when it tries to send the
  // Open. Nothing is open yet, so changing the path loses no state.
  second.cancel();
  auto next = listener_->Dial();
  Call(*next, ::movra::session::Call(1, j2534::kOpOpen));
  auto open = Next(*relay_side_);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->message.RequestID, 4u) << "1 to 3 went over the direct link";
  ASSERT_TRUE(bridge_->Response(Answer(open->message)));
  EXPECT_EQ(Read(*next).ID, 1u);
  // The relay carries this session from now on.
  Call(*next, ::movra::session::Call(2, j2534::kOpReadVersion));
  auto version = Next(*relay_side_);
  ASSERT_TRUE(version);
  // The session keeps the path on which its Open was answered, and the counter runs on from 4.
  EXPECT_EQ(version->message.RequestID, 5u);
}

TEST_F(DirectPathTest, TroubleOnTheActiveLinkEndsItsSession) {
  const struct {
    std::string name;
    std::function<direct::Event(const direct::LinkPtr&)> event;
    bool link_stays;  // the link may carry the next session
  } cases[] = {
      {"closed", [](const direct::LinkPtr& l) { return Event("t1", l, {}, true); }, false},
      {"released",
       [](const direct::LinkPtr& l) { return Event("t1", l, relaypeer::OfKind("j2534_released")); },
       true},
      {"unexpected kind",
       [](const direct::LinkPtr& l) { return Event("t1", l, relaypeer::OfKind("frame")); }, false},
      {"answer with another opcode",
       [](const direct::LinkPtr& l) { return Event("t1", l, Answer(Sent(1, j2534::kOpClose))); },
       false},
  };
  // The same bridge lives through all four cases, so the count carries over. In the first case the
  // Opens are 1 and 2 and the Close is 3; the second case begins with 4.
  uint64_t id = 0;  // the bridge's last request number
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink up = Up("t1");
    auto client = listener_->Dial();
    Call(*client, ::movra::session::Call(1, j2534::kOpOpen));
    ++id;
    direct::Event event = c.event(up.link);
    // The table cannot know the running number and writes 1, so it is replaced here. The answer
    // then differs from the pending Open in its opcode alone.
    if (event.Message.Kind == protocol::kKindJ2534Response) event.Message.RequestID = id;
    bridge_->ReceiveDirect(event);
    EXPECT_TRUE(Ended(*client));

    // The bridge still serves: the next session goes over the link if it stayed, else the relay.
    auto next = listener_->Dial();
    // A complete Open and Close leaves the device free for the next case. The op doubles as the
    // client's ID, which is what the last check of the loop compares.
    for (uint32_t op : {j2534::kOpOpen, j2534::kOpClose}) {
      Call(*next, ::movra::session::Call(op, op));
      if (c.link_stays) {
        // With a link that stayed, the answer has to come from that link; an answer from the relay
        // would be ignored.
        bridge_->ReceiveDirect(Event("t1", up.link, Answer(Sent(++id, op))));
      } else {
        auto sent = Next(*relay_side_);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->message.RequestID, ++id);
        ASSERT_TRUE(bridge_->Response(Answer(sent->message)));
      }
      EXPECT_EQ(Read(*next).ID, op);
    }
    // Withdraws the attempt, so the next case can announce "t1" again with a new link, even after
    // the case whose link stayed up.
    Message stop = relaypeer::OfKind("p2p_stop");
    stop.PeerID = "host-peer";
    stop.AttemptID = "t1";
    ASSERT_TRUE(bridge_->Relay(stop));
  }
}

// The whole way with the session directory: the relay proposes a direct link, the punch is
// replaced by an in-memory stream whose far end plays the sharing side.
TEST_F(ClientBridgeTest, DirectLinkFromTheDirectory) {
  fakedir::FakeDirectoryOptions dir_options;
  dir_options.tls = false;
  auto dir = fakedir::FakeDirectory::Start(dir_options);
  ASSERT_TRUE(dir) << dir.error().Text();
  auto directory = sessiondir::NewClient((*dir)->BaseURL());
  ASSERT_TRUE(directory) << directory.error().Text();
  auto created = (*directory)->Create(core::Context::Background(), "j2534");
  ASSERT_TRUE(created) << created.error().Text();

  // The seam's lambda holds a copy of this channel, and both copies work on the same queue: what
  // the bridge's connect puts in is received by the test.
  core::Chan<net::ConnPtr> far_ends(4);
  ClientBridgeSeams seams = Seams();
  seams.direct.connect = [far_ends](const core::Context&, std::string_view role, std::string_view,
                                    const sessiondir::Access&) -> core::Result<net::ConnPtr> {
    EXPECT_EQ(role, "b");
    auto [near, far] = net::Pipe();
    far->SetDeadline(net::Clock::now() + kWait);
    (void)far_ends.TrySend(far);
    return near;
  };
  Options o = Connecting();
  o.Directory = *directory;
  // Built without Make, which would pass the plain seams and so leave out the replaced connect.
  manager_ = Manager::New(o, FastTimings(), Bridges{nullptr, MakeServePipes({}, seams)});
  ASSERT_TRUE(manager_->StartClient({"", created->SessionID}).Status);
  link_ = relay_.Accept();
  ASSERT_NE(link_, nullptr);
  auto join = link_->ReadControl();
  ASSERT_TRUE(join);
  // With a directory configured, the join tells the relay that this side can take a direct link.
  EXPECT_TRUE(join->P2P);
  Message joined = Confirmation(protocol::kKindJoined);
  // The run joined with the directory's ID, so the confirmation has to name that one and not
  // kSession.
  joined.SessionID = created->SessionID;
  ASSERT_TRUE(link_->Send(joined));
  ASSERT_TRUE(WaitStatus(kStatusWaiting));

  Message start = relaypeer::OfKind("p2p_start");
  start.PeerID = "host-peer";
  start.AttemptID = "attempt-1";
  ASSERT_TRUE(link_->Send(start));
  // Returns once the bridge has called connect, which happens in response to the p2p_start.
  auto far = far_ends.Recv();
  ASSERT_TRUE(far && *far);
  const protocol::ConnPtr host = protocol::NewConn(*far);
  // A session stays on the path of its Open, so the client may dial only when the direct link is
  // in use; an earlier Open would go over the relay.
  ASSERT_TRUE(WaitFor([](const Snapshot& s) { return s.Direct; }));

  auto client = Dial();
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(31, j2534::kOpOpen)));
  auto request = host->Read();
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->Kind, protocol::kKindJ2534Request);
  EXPECT_EQ(request->RequestID, 1u);
  ASSERT_TRUE(host->Write(Answer(*request)));
  EXPECT_EQ(Read(*client).ID, 31u);
  ASSERT_TRUE(WaitStatus(kStatusOpened));
  EXPECT_TRUE(manager_->Snapshot().Direct);

  // The direct link breaks: the session ends and the clients must open again.
  ASSERT_TRUE((*far)->Close());
  EXPECT_TRUE(Ended(*client));
  ASSERT_TRUE(WaitStatus(kStatusWaiting));
  Snapshot s = manager_->Snapshot();
  EXPECT_FALSE(s.Direct);
  EXPECT_EQ(s.LastError, "直连已断开，诊断软件需要重新打开设备。");
  auto next = Dial();
  ASSERT_TRUE(j2534::WriteRequest(*next, Call(1, j2534::kOpOpen)));
  auto relayed = Next(*link_);
  ASSERT_TRUE(relayed);
  // The direct Open was 1. Both paths share one counter, and losing a direct link does not reset
  // it, unlike a new relay link.
  EXPECT_EQ(relayed->message.RequestID, 2u);
}

}  // namespace
}  // namespace movra::session
