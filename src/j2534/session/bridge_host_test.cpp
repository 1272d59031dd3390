// The host bridge: ownership of the device, refusals, the owner's queue, releases and the ends
// of a device session, the terminal errors, the call limits, and the switchboard's direct-path
// rules.
//
// The bridge runs inside a real sharing run (Manager, scripted relay) on the host process that
// the run starts for its connection. That host is this test binary started again as a scripted
// vendor host (see ScriptedHost below). The bridge tests drive HostBridge through its input and
// output channels; the switchboard tests run ServeHost with the relay stand-in and in-memory
// direct links.

#include "j2534/session/bridge_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/select.h"
#include "fakedir/fakedir.h"
#include "j2534/session/run.h"
#include "j2534/session/transport.h"
#include "j2534/session/validate.h"
#include "net/pipe.h"
#include "relay/codes.h"
#include "relaypeer/relaypeer.h"

namespace movra::session {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
namespace fs = std::filesystem;

// ---- The scripted host --------------------------------------------------------------------------
// Started as "<this binary> --j2534-host -dll /script/<tokens> -device-name <folder>", it speaks
// the host's side of the exchange: a start-up response, then one response per request, ID and Op
// echoed, Value = its process ID, Handle = request Handle + 1. A read waits the request's Timeout
// and returns nothing; a write reports every message sent. For each request it first creates
// <folder>/req-<ID>. Tokens, joined with '+':
//   open7      Open answers status 7 with the text "open refused"
//   status8    every op but Open and Close answers status 8 (device not connected)
//   overcount  a read reports one message more than asked for
//   exitafter  exits after its first answer
//   hold<op>   a request of that op waits until <folder>/go-<ID> exists

class FdReader final : public j2534::WireReader {
 public:
  j2534::WireResult<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(0, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream});
    }
  }
};

class FdWriter final : public j2534::WireWriter {
 public:
  j2534::WireResult<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(1, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream});
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

int ScriptedHost(const std::vector<std::string>& args) {
  std::string script, folder;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-dll") script = args[i + 1];
    if (args[i] == "-device-name") folder = args[i + 1];
  }
  std::set<std::string> tokens;
  std::stringstream split(script.substr(script.rfind('/') + 1));
  for (std::string token; std::getline(split, token, '+');) tokens.insert(token);
  FdReader in;
  FdWriter out;
  if (!j2534::WriteResponse(out, j2534::Response{})) return 1;
  for (;;) {
    auto request = j2534::ReadRequest(in);
    if (!request) return 0;
    const std::string id = std::to_string(request->ID);
    std::ofstream(folder + "/req-" + id).put('\n');
    if (tokens.contains("hold" + std::to_string(request->Op))) {
      // Bounded: a test that never lets it go ends its run, which kills this host.
      for (int i = 0; i < 3000 && !fs::exists(folder + "/go-" + id); ++i) ::usleep(10000);
    }
    j2534::Response response;
    response.ID = request->ID;
    response.Op = request->Op;
    response.Handle = request->Handle + 1;
    response.Value = static_cast<uint32_t>(::getpid());
    response.VendorMS = 3;
    switch (request->Op) {
      case j2534::kOpOpen:
        if (tokens.contains("open7")) {
          response.Status = 7;
          response.Error = "open refused";
        }
        break;
      case j2534::kOpClose:
        break;
      case j2534::kOpReadMsgs:
        ::usleep(request->Timeout * 1000);
        if (tokens.contains("overcount")) response.Count = request->Count + 1;
        [[fallthrough]];
      default:
        if (request->Op == j2534::kOpWriteMsgs) response.Count = request->Count;
        if (tokens.contains("status8")) response.Status = kStatusDeviceNotConnected;
        break;
    }
    if (!j2534::WriteResponse(out, response)) return 1;
    if (tokens.contains("exitafter")) return 0;
  }
}

// This binary plays the host when started as one; gtest never sees such a process.
const bool kRanAsHost = [] {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (args.size() > 1 && args[1] == kHostModeArg) ::_exit(ScriptedHost(args));
  return false;
}();

// ---- Shared fixture -----------------------------------------------------------------------------

constexpr std::string_view kDriverID =
    "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
constexpr std::string_view kChannel = "channel-0000000001";
constexpr auto kWait = 10s;

Message Request(std::string peer, uint64_t id, const j2534::Request& request) {
  Message m;
  m.Kind = std::string(protocol::kKindJ2534Request);
  m.PeerID = std::move(peer);
  m.RequestID = id;
  m.Opcode = request.Op;
  m.Payload = j2534::MarshalRequest(request).value();
  return m;
}

// A valid request of op with ID id (a read or write with the timeout given).
j2534::Request Call(uint64_t id, uint32_t op, uint32_t timeout = 0) {
  j2534::Request r;
  r.ID = id;
  r.Op = op;
  r.Handle = 1;
  if (op == j2534::kOpReadMsgs || op == j2534::kOpWriteMsgs) r.Timeout = timeout;
  if (op == j2534::kOpReadMsgs) r.Count = 2;
  return r;
}

Message Call(std::string peer, uint64_t id, uint32_t op, uint32_t timeout = 0) {
  return Request(std::move(peer), id, Call(id, op, timeout));
}

Message OfKind(std::string_view kind, std::string peer) {
  Message m;
  m.Kind = std::string(kind);
  m.PeerID = std::move(peer);
  return m;
}

// A sharing run against the scripted relay whose host is the scripted host.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bridge_host_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown(core::Context::Background()));
    }
    manager_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  Options Sharing(std::string script) {
    winbackend::Driver d;
    d.ID = std::string(kDriverID);
    d.Name = folder_.string();
    d.API = "04.04";
    d.Architecture = "x64";
    d.Path = "/script/" + script;
    Options o;
    o.HostExecutable = fs::read_symlink("/proc/self/exe");
    o.Drivers = [d]() -> core::Result<std::vector<winbackend::Driver>> {
      return std::vector<winbackend::Driver>{d};
    };
    o.ReadRegistryProfile =
        [](const winbackend::Driver&) -> core::Result<j2534::RegistryProfilePtr> {
      return j2534::RegistryProfilePtr();
    };
    o.AcquireDevice = []() -> core::Result<winbackend::ReleaseFunc> {
      return winbackend::ReleaseFunc([] {});
    };
    o.OpenChannel = relay_.Opener();
    o.ChannelID = std::string(kChannel);
    o.Draining = [this] { return draining_.load(); };
    return o;
  }

  // Starts the run with host bridge host and answers its create; the relay's end.
  std::unique_ptr<relaypeer::Link> Start(Options options, ServeFunc host) {
    Timings timings;
    timings.end_wait = 1s;
    timings.traffic = 20ms;
    manager_ = Manager::New(std::move(options), timings, Bridges{std::move(host), nullptr});
    EXPECT_TRUE(manager_->StartServer({"", std::string(kDriverID)}).Status);
    auto link = relay_.Accept();
    EXPECT_NE(link, nullptr);
    if (!link) return link;
    auto create = link->ReadControl();
    EXPECT_TRUE(create);
    if (!create) return nullptr;
    Message created = relaypeer::Created(create->SessionID, "token-a");
    created.SessionType = std::string(protocol::kSessionTypeJ2534);
    created.J2534HostOwned = true;
    EXPECT_TRUE(link->Send(created));
    return link;
  }

  // Waits (bounded) until pred holds for the snapshot.
  bool WaitSnapshot(const std::function<bool(const Snapshot&)>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred(manager_->Snapshot())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitFailed(std::string_view text) {
    return WaitSnapshot([&](const Snapshot& s) {
      return s.Status == kStatusFailed && s.LastError == text && !manager_->Active();
    });
  }
  // Waits (bounded) until the host has received request id.
  bool WaitReceived(uint64_t id) {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(folder_ / ("req-" + std::to_string(id)))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Lets a held request go.
  void Let(uint64_t id) { std::ofstream(folder_ / ("go-" + std::to_string(id))).put('\n'); }

  relaypeer::ScriptedRelay relay_;
  std::shared_ptr<Manager> manager_;
  fs::path folder_;
  std::atomic<bool> draining_{false};
};

// ---- HostBridge, driven through its channels ----------------------------------------------------

class BridgeTest : public RunFixture {
 protected:
  struct Ends {
    core::Chan<Message> input, output;
  };

  // Starts a run whose host bridge is a HostBridge on the connection's host, and takes its
  // channels; the first message, "available" to every client, is checked.
  void Begin(std::string script) {
    ServeFunc serve = [this](SessionRun& run, RelayLink& link, const core::Ticker&) {
      HostBridge bridge(run, std::exchange(link.Host(), nullptr), timings_);
      ends_.Send(Ends{bridge.Input(), bridge.Output()});
      return bridge.Serve(run.Context());
    };
    link_ = Start(Sharing(std::move(script)), serve);
    ASSERT_NE(link_, nullptr);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWait);
    auto ends = ends_.Recv(ctx);
    cancel();
    ASSERT_TRUE(ends && *ends);
    input_ = (*ends)->input;
    output_ = (*ends)->output;
    ExpectState("", "available");
  }

  void Put(Message m) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWait);
    EXPECT_TRUE(input_.Send(ctx, std::move(m)));
    cancel();
  }
  std::optional<Message> Next(core::Duration wait = kWait) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), wait);
    auto got = output_.Recv(ctx);
    cancel();
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  void ExpectState(std::string_view peer, std::string_view code) {
    auto m = Next();
    ASSERT_TRUE(m) << "no state " << code;
    EXPECT_EQ(m->Kind, protocol::kKindJ2534State);
    EXPECT_EQ(m->PeerID, peer);
    EXPECT_EQ(m->Code, code);
  }
  void ExpectReleased(std::string_view peer) {
    auto m = Next();
    ASSERT_TRUE(m) << "nothing released";
    EXPECT_EQ(m->Kind, protocol::kKindJ2534Released);
    EXPECT_EQ(m->PeerID, peer);
  }
  void ExpectRefusal(std::string_view peer, uint64_t id, uint32_t op, std::string_view code) {
    auto m = Next();
    ASSERT_TRUE(m) << "no refusal of " << id;
    EXPECT_EQ(m->Kind, protocol::kKindJ2534Response);
    EXPECT_EQ(m->PeerID, peer);
    EXPECT_EQ(m->RequestID, id);
    EXPECT_EQ(m->Opcode, op);
    EXPECT_EQ(m->Code, code);
    EXPECT_EQ(m->Result, 0u);
    EXPECT_TRUE(m->Payload.empty());
  }
  // The response to id; its decoded record.
  j2534::Response ExpectResponse(std::string_view peer, uint64_t id, uint32_t op,
                                 uint32_t status = 0) {
    auto m = Next();
    EXPECT_TRUE(m) << "no response to " << id;
    if (!m) return {};
    EXPECT_EQ(m->Kind, protocol::kKindJ2534Response);
    EXPECT_EQ(m->PeerID, peer);
    EXPECT_EQ(m->RequestID, id);
    EXPECT_EQ(m->Opcode, op);
    EXPECT_EQ(m->Result, status);
    EXPECT_EQ(m->Code, "");
    auto response = j2534::UnmarshalResponse(m->Payload);
    EXPECT_TRUE(response);
    return response ? *response : j2534::Response{};
  }
  // Opens the device for peer with request id; the host's process ID.
  uint32_t Open(const std::string& peer, uint64_t id) {
    Put(Call(peer, id, j2534::kOpOpen));
    ExpectState("", "occupied");
    return ExpectResponse(peer, id, j2534::kOpOpen).Value;
  }
  // Nothing more comes out: a peer_up of a marker peer is answered next.
  void ExpectNothingBefore(std::string_view marker = "marker") {
    Put(OfKind(protocol::kKindJ2534PeerUp, std::string(marker)));
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Kind, protocol::kKindJ2534State) << m->Kind << " " << m->PeerID;
    EXPECT_EQ(m->PeerID, marker);
  }

  HostBridgeTimings timings_{.release_cancel = 50ms};
  core::Chan<Ends> ends_{1};
  std::unique_ptr<relaypeer::Link> link_;
  core::Chan<Message> input_, output_;
};

TEST_F(BridgeTest, OneOwnerAtATimeAndEveryClientHearsOfIt) {
  Begin("plain");
  Put(OfKind(protocol::kKindJ2534PeerUp, "p1"));
  ExpectState("p1", "available");
  const uint32_t first_host = Open("p1", 1);
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return s.Occupied && s.DeviceOpened; }));
  EXPECT_FALSE(manager_->Snapshot().Direct);
  EXPECT_EQ(manager_->Snapshot().VendorMS, 3u);

  Put(OfKind(protocol::kKindJ2534PeerUp, "p2"));
  ExpectState("p2", "occupied");
  Put(Call("p2", 1, j2534::kOpOpen));
  ExpectRefusal("p2", 1, j2534::kOpOpen, "device_busy");
  Put(Call("p1", 2, j2534::kOpOpen));  // the owner itself
  ExpectRefusal("p1", 2, j2534::kOpOpen, "device_busy");
  Put(Call("p1", 3, j2534::kOpConnect));
  EXPECT_EQ(ExpectResponse("p1", 3, j2534::kOpConnect).Handle, 2u);

  Put(Call("p1", 4, j2534::kOpClose));
  ExpectResponse("p1", 4, j2534::kOpClose);
  ExpectState("", "available");
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return !s.Occupied && !s.DeviceOpened; }));

  // The next owner's first call finds a new host process.
  const uint32_t second_host = Open("p2", 1);
  EXPECT_NE(first_host, second_host);
  EXPECT_NE(first_host, 0u);
}

TEST_F(BridgeTest, CallsWithoutAnOpenDevice) {
  Begin("hold1+hold2");
  // Nobody owns the device.
  Put(Call("p1", 1, j2534::kOpConnect));
  ExpectRefusal("p1", 1, j2534::kOpConnect, "device_not_open");
  // The owner before its Open is answered, and another client.
  Put(Call("p1", 2, j2534::kOpOpen));
  ExpectState("", "occupied");
  ASSERT_TRUE(WaitReceived(2));
  Put(Call("p1", 3, j2534::kOpConnect));
  ExpectRefusal("p1", 3, j2534::kOpConnect, "device_not_open");
  Put(Call("p2", 3, j2534::kOpReadVersion));
  ExpectRefusal("p2", 3, j2534::kOpReadVersion, "device_not_open");
  Let(2);
  ExpectResponse("p1", 2, j2534::kOpOpen);
  // After its Close was accepted.
  Put(Call("p1", 4, j2534::kOpClose));
  ASSERT_TRUE(WaitReceived(4));
  Put(Call("p1", 5, j2534::kOpConnect));
  ExpectRefusal("p1", 5, j2534::kOpConnect, "device_not_open");
  Let(4);
  ExpectResponse("p1", 4, j2534::kOpClose);
  ExpectState("", "available");
}

TEST_F(BridgeTest, SixteenPendingCallsFillTheQueueButCloseIsTaken) {
  Begin("plain");
  Open("p1", 1);
  Put(Call("p1", 10, j2534::kOpReadMsgs, 60000));
  ASSERT_TRUE(WaitReceived(10));
  for (uint64_t id = 11; id < 26; ++id) Put(Call("p1", id, j2534::kOpConnect));
  Put(Call("p1", 26, j2534::kOpConnect));
  ExpectRefusal("p1", 26, j2534::kOpConnect, "queue_full");
  Put(Call("p1", 27, j2534::kOpClose));  // queued behind the rest
  Put(Call("p1", 28, j2534::kOpConnect));
  ExpectRefusal("p1", 28, j2534::kOpConnect, "device_not_open");
  ExpectNothingBefore();
}

TEST_F(BridgeTest, FailedOpenEndsTheOwner) {
  Begin("open7");
  Put(Call("p1", 1, j2534::kOpOpen));
  ExpectState("", "occupied");
  const j2534::Response failed = ExpectResponse("p1", 1, j2534::kOpOpen, 7);
  EXPECT_EQ(failed.Error, "open refused");
  ExpectState("", "available");
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) {
    return !s.Occupied && !s.DeviceOpened && s.LastError == "open refused";
  }));
  // The device is free for anyone.
  Put(Call("p2", 1, j2534::kOpOpen));
  ExpectState("", "occupied");
}

TEST_F(BridgeTest, DeviceNotConnectedEndsTheSessionAndRefusesTheQueue) {
  Begin("status8+hold3");
  const uint32_t first_host = Open("p1", 1);
  Put(Call("p1", 2, j2534::kOpConnect));
  ASSERT_TRUE(WaitReceived(2));
  Put(Call("p1", 3, j2534::kOpReadVersion));
  Put(Call("p1", 4, j2534::kOpIoctl));
  ExpectNothingBefore();
  Let(2);
  ExpectResponse("p1", 2, j2534::kOpConnect, kStatusDeviceNotConnected);
  ExpectRefusal("p1", 3, j2534::kOpReadVersion, "device_not_open");
  ExpectRefusal("p1", 4, j2534::kOpIoctl, "device_not_open");
  ExpectState("", "available");
  // The host process was discarded.
  EXPECT_NE(Open("p1", 5), first_host);
}

TEST_F(BridgeTest, ReleaseDuringALongReadCancelsItAndRefusesEverything) {
  Begin("plain");
  const uint32_t first_host = Open("p1", 1);
  Put(Call("p1", 2, j2534::kOpReadMsgs, 10000));
  ASSERT_TRUE(WaitReceived(2));
  Put(Call("p1", 3, j2534::kOpWriteMsgs, 10));
  Put(Call("p1", 4, j2534::kOpConnect));
  Put(OfKind(protocol::kKindJ2534Release, "p1"));
  // The queued calls in order, then the cancelled one; no answer of the read itself.
  ExpectRefusal("p1", 3, j2534::kOpWriteMsgs, "device_not_open");
  ExpectRefusal("p1", 4, j2534::kOpConnect, "device_not_open");
  ExpectRefusal("p1", 2, j2534::kOpReadMsgs, "device_not_open");
  ExpectReleased("p1");
  ExpectState("", "available");
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return !s.Occupied; }));
  EXPECT_NE(Open("p2", 1), first_host);
}

TEST_F(BridgeTest, ReleaseAndDepartureOfClientsThatOwnNothing) {
  Begin("plain");
  Open("p1", 1);
  Put(OfKind(protocol::kKindJ2534Release, "p2"));
  ExpectReleased("p2");
  Put(OfKind(protocol::kKindJ2534PeerDown, "p2"));
  ExpectNothingBefore();
  // The owner's departure needs no acknowledgement: only "available".
  Put(OfKind(protocol::kKindJ2534PeerDown, "p1"));
  ExpectState("", "available");
}

TEST_F(BridgeTest, AReusedRequestIDEndsTheOwnersSession) {
  Begin("plain");
  Open("p1", 1);
  Put(Call("p1", 2, j2534::kOpReadMsgs, 10000));
  ASSERT_TRUE(WaitReceived(2));
  Put(Call("p1", 2, j2534::kOpConnect));
  ExpectRefusal("p1", 2, j2534::kOpReadMsgs, "device_not_open");
  ExpectReleased("p1");
  ExpectState("", "available");
  ExpectNothingBefore();
}

TEST_F(BridgeTest, MalformedRequestsAreRefusedOrIgnored) {
  Begin("plain");
  Open("p1", 1);
  struct Case {
    const char* name;
    void (*edit)(Message&);
  };
  const Case refused[] = {
      {"payload not a request",
       [](Message& m) {
         m.Payload = {1, 2, 3};
       }},
      {"payload ID differs", [](Message& m) { m.RequestID = 99; }},
      {"payload op differs", [](Message& m) { m.Opcode = j2534::kOpDisconnect; }},
      {"carries a code", [](Message& m) { m.Code = "device_busy"; }},
      {"carries a result", [](Message& m) { m.Result = 1; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Message m = Call("p1", 7, j2534::kOpConnect);
    c.edit(m);
    Put(m);
    ExpectRefusal("p1", m.RequestID, m.Opcode, "invalid_message");
  }
  const Case ignored[] = {
      {"request ID 0", [](Message& m) { m.RequestID = 0; }},
      {"opcode 0", [](Message& m) { m.Opcode = 0; }},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    Message m = Call("p1", 8, j2534::kOpConnect);
    c.edit(m);
    Put(m);
    ExpectNothingBefore();
  }
  // The owner's session is untouched.
  Put(Call("p1", 9, j2534::kOpConnect));
  ExpectResponse("p1", 9, j2534::kOpConnect);
}

TEST_F(BridgeTest, DrainingRefusesAllButClose) {
  Begin("plain");
  Open("p1", 1);
  draining_ = true;
  Put(Call("p2", 1, j2534::kOpOpen));
  ExpectRefusal("p2", 1, j2534::kOpOpen, "device_not_open");
  Put(Call("p1", 2, j2534::kOpConnect));
  ExpectRefusal("p1", 2, j2534::kOpConnect, "device_not_open");
  Put(Call("p1", 3, j2534::kOpClose));
  ExpectResponse("p1", 3, j2534::kOpClose);
  ExpectState("", "available");
}

TEST_F(BridgeTest, AnswerThatDoesNotFitItsRequestEndsTheRun) {
  Begin("overcount");
  Open("p1", 1);
  Put(Call("p1", 2, j2534::kOpReadMsgs, 0));
  EXPECT_TRUE(WaitFailed(kErrInvalidReadCount));
}

TEST_F(BridgeTest, HostExitingWhileIdleEndsTheRun) {
  Begin("exitafter");
  Open("p1", 1);
  EXPECT_TRUE(WaitFailed(kErrHostExited));
}

TEST_F(BridgeTest, PostedCallThatOutlivesItsLimitEndsTheRun) {
  // The Open leaves the call task waiting on the host's output; the next call only reaches the
  // host, and the end of its time must still end that wait.
  timings_.call = 300ms;
  Begin("hold" + std::to_string(j2534::kOpReadVersion));
  Open("p1", 1);
  const auto start = std::chrono::steady_clock::now();
  Put(Call("p1", 2, j2534::kOpReadVersion));
  ASSERT_TRUE(WaitReceived(2));
  EXPECT_TRUE(WaitFailed(kErrHostCallFailed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(BridgeTest, MessageWithoutPeerEndsTheRun) {
  Begin("plain");
  Put(OfKind(protocol::kKindJ2534PeerUp, ""));
  EXPECT_TRUE(WaitFailed(kErrMissingClientID));
}

TEST(CallLimitTest, ReadsAndWritesAddTheirTimeout) {
  const struct {
    uint32_t op, timeout;
    core::Duration limit;
  } cases[] = {
      {j2534::kOpReadMsgs, 60000, 65s},
      {j2534::kOpReadMsgs, 0, 5s},
      {j2534::kOpWriteMsgs, 60000, 65s},
      {j2534::kOpWriteMsgs, 250, 5250ms},
      {j2534::kOpOpen, 0, 5s},
      {j2534::kOpIoctl, 0, 5s},
      {j2534::kOpStartPeriodicMsg, 60000, 5s},
  };
  for (const auto& c : cases) {
    j2534::Request r = Call(1, c.op, c.timeout);
    r.Timeout = c.timeout;  // a periodic message's interval counts for nothing
    EXPECT_EQ(CallLimit(r), c.limit) << c.op << " " << c.timeout;
  }
  EXPECT_EQ(CallLimit(Call(1, j2534::kOpReadMsgs, 100), {.call = 1s}), 1100ms);
}

// ---- ServeHost: the relay and the direct links --------------------------------------------------

// Stands in for the punch: each attempt gets one end of a pipe, the test the other.
class DirectRemotes {
 public:
  direct::ConnectFunc Func() {
    return [this](const core::Context&, std::string_view, std::string_view,
                  const sessiondir::Access&) -> core::Result<net::ConnPtr> {
      auto [near, far] = net::Pipe();
      far_.Send(far);
      return near;
    };
  }
  net::ConnPtr Next() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWait);
    auto got = far_.Recv(ctx);
    cancel();
    return got && *got ? **got : nullptr;
  }

 private:
  core::Chan<net::ConnPtr> far_{8};
};

class SwitchboardTest : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    fakedir::FakeDirectoryOptions options;
    options.tls = false;
    auto started = fakedir::FakeDirectory::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    directory_ = std::move(*started);
    auto client = sessiondir::NewClient(directory_->BaseURL());
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }

  std::unique_ptr<relaypeer::Link> Begin() {
    Options o = Sharing("plain");
    o.ChannelID.clear();
    o.Directory = client_;
    HostBridgeOptions options;
    options.direct.connect = remotes_.Func();
    auto link = Start(std::move(o), MakeServeHost(options));
    if (!link) return link;
    EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return s.Status == kStatusSharing; }));
    ExpectState(*link, "", "available");
    return link;
  }
  static void ExpectState(relaypeer::Link& link, std::string_view peer, std::string_view code) {
    auto m = link.ReadControl();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Kind, protocol::kKindJ2534State);
    EXPECT_EQ(m->PeerID, peer);
    EXPECT_EQ(m->Code, code);
  }

  // The client's end of a direct link.
  struct DirectEnd {
    net::ConnPtr stream;
    protocol::ConnPtr codec;
    core::Result<Message> Read() {
      stream->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
      return codec->Read();
    }
  };
  // Starts attempt of m1 and links it; the client's end.
  std::optional<DirectEnd> Link(relaypeer::Link& relay, const std::string& attempt) {
    Message start = OfKind(protocol::kKindP2PStart, "m1");
    start.AttemptID = attempt;
    if (!relay.Send(start)) return std::nullopt;
    net::ConnPtr far = remotes_.Next();
    if (!far) return std::nullopt;
    return DirectEnd{far, protocol::NewConn(far)};
  }

  std::unique_ptr<fakedir::FakeDirectory> directory_;
  std::shared_ptr<sessiondir::Client> client_;
  DirectRemotes remotes_;
};

TEST_F(SwitchboardTest, DirectClientOwnsTheDeviceUntilItsLinkMisbehaves) {
  auto relay = Begin();
  ASSERT_NE(relay, nullptr);
  auto direct = Link(*relay, "t1");
  ASSERT_TRUE(direct);

  // The peer ID of a direct client is the switchboard's business, whatever the client says.
  Message open = Call("spoofed", 1, j2534::kOpOpen);
  ASSERT_TRUE(direct->codec->Write(open));
  ExpectState(*relay, "", "occupied");
  auto answer = direct->Read();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->Kind, protocol::kKindJ2534Response);
  EXPECT_EQ(answer->PeerID, "");
  EXPECT_EQ(answer->RequestID, 1u);
  EXPECT_EQ(answer->Result, 0u);
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return s.Direct && s.DeviceOpened; }));

  // An answer for a direct attempt without a link is dropped: it never reaches the relay.
  ASSERT_TRUE(relay->Send(OfKind(protocol::kKindJ2534Release, "direct/ghost")));
  ASSERT_TRUE(relay->Send(OfKind(protocol::kKindJ2534PeerUp, "m2")));
  ExpectState(*relay, "m2", "occupied");

  // Any other kind on a direct link: the link is lost and its owner released.
  ASSERT_TRUE(direct->codec->Write(OfKind(protocol::kKindPing, "")));
  ExpectState(*relay, "", "available");
  EXPECT_FALSE(direct->Read());
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return !s.Direct && !s.Occupied; }));
}

TEST_F(SwitchboardTest, ReplacedDirectAttemptReleasesItsOwner) {
  auto relay = Begin();
  ASSERT_NE(relay, nullptr);
  auto direct = Link(*relay, "t1");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->codec->Write(Call("", 1, j2534::kOpOpen)));
  ExpectState(*relay, "", "occupied");
  ASSERT_TRUE(direct->Read());

  // A new attempt of the same peer ends the old link; its client no longer holds the device.
  ASSERT_TRUE(Link(*relay, "t2"));
  ExpectState(*relay, "", "available");
  EXPECT_FALSE(direct->Read());
}

TEST_F(SwitchboardTest, RelayKeepAliveAndALostRelayLink) {
  HostBridgeOptions options;
  options.timings.ping = 20ms;
  auto relay = Start(Sharing("plain"), MakeServeHost(options));
  ASSERT_NE(relay, nullptr);
  bool pinged = false;
  for (int i = 0; i < 100 && !pinged; ++i) {
    auto m = relay->Read();
    ASSERT_TRUE(m) << m.error().Text();
    pinged = m->Kind == protocol::kKindPing;
  }
  EXPECT_TRUE(pinged);
  ASSERT_TRUE(relay->Send(OfKind(protocol::kKindPing, "")));
  bool ponged = false;
  for (int i = 0; i < 100 && !ponged; ++i) {
    auto m = relay->Read();
    ASSERT_TRUE(m) << m.error().Text();
    ponged = m->Kind == protocol::kKindPong;
  }
  EXPECT_TRUE(ponged);
  // A lost relay link is no reason to give up: the run connects again.
  ASSERT_TRUE(relay->Close());
  auto again = relay_.Accept();
  ASSERT_NE(again, nullptr);
  auto resume = again->ReadControl();
  ASSERT_TRUE(resume) << resume.error().Text();
  EXPECT_EQ(resume->Kind, protocol::kKindResumeA);
}

TEST_F(SwitchboardTest, RelayClientsAndTheValidateFailureEndingTheRun) {
  // Through the relay, with a host whose read answers do not fit.
  Options o = Sharing("overcount");
  using Plain = core::Status (*)(SessionRun&, RelayLink&, const core::Ticker&);
  auto relay = Start(std::move(o), static_cast<Plain>(ServeHost));
  ASSERT_NE(relay, nullptr);
  ExpectState(*relay, "", "available");
  ASSERT_TRUE(relay->Send(Call("m1", 1, j2534::kOpOpen)));
  ExpectState(*relay, "", "occupied");
  auto opened = relay->ReadControl();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Kind, protocol::kKindJ2534Response);
  EXPECT_EQ(opened->PeerID, "m1");
  EXPECT_TRUE(WaitSnapshot([](const Snapshot& s) { return s.RxBytes > 0 && s.TxBytes > 0; }));
  ASSERT_TRUE(relay->Send(Call("m1", 2, j2534::kOpReadMsgs, 0)));
  // The run ends for good: the owner's end goes to the relay first.
  auto end = relay->ReadControl();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Kind, protocol::kKindEnd);
  ASSERT_TRUE(relay->Send(relaypeer::Stopped("")));
  EXPECT_TRUE(WaitFailed(kErrInvalidReadCount));
}

}  // namespace
}  // namespace movra::session
