/*
 * Drives the pipe server over real Unix sockets, with the test playing both the clients and the
 * bridge. Calls and closes from the clients come out of one event queue, which the fixture drains
 * through Next, and an answer goes back through the peer that came with the event. Connected ties
 * the two ends together by sending one request and taking the next event as its own, so no older
 * event may be waiting when it is called. The last two tests swap the socket listener for one that
 * fails, to see how accept errors are reported.
 */
#include "j2534/session/pipe_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "j2534/winbackend/pipe_listener.h"
#include "j2534/wire_conn.h"
#include "net/socket_conn.h"

namespace movra::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a guard against a hang: every wait in these tests is for something that must come.
constexpr auto kGuard = 20s;

class RunRoot {
 public:
  RunRoot() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/movra-pipe-server-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    options_.run_root = path_;
  }
  ~RunRoot() {
    // With an error code given, a file system error in the clean-up is not thrown out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const winbackend::PipeOptions& options() const { return options_; }

 private:
  fs::path path_;
  winbackend::PipeOptions options_;
};

// A client of the pipe, as the PassThru library is one.
net::ConnPtr Dial(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above and at most size - 1 bytes are copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The deadline set on the new connection is one point in time, counted from dialling. It covers
  // all later reads and writes of this client together, not each one anew.
  auto conn = net::AdoptStreamSocket(fd, "unix");
  if (!conn) return nullptr;
  (*conn)->SetDeadline(net::Clock::now() + kGuard);
  return *conn;
}

j2534::Request Call(uint64_t id, uint32_t op = j2534::kOpOpen) {
  j2534::Request r;
  r.ID = id;
  r.Op = op;
  return r;
}

// Repeats the request's ID and Op, which the client side compares; the status is the test's own.
j2534::Response Answer(const j2534::Request& request, uint32_t status = 0) {
  j2534::Response r;
  r.ID = request.ID;
  r.Op = request.Op;
  r.Status = status;
  return r;
}

// True when the server has closed the client's end: nothing more can be read.
bool Ended(net::Conn& client) {
  // A timeout does not count as an end: otherwise a connection left open but silent would pass
  // once kGuard ran out. A response that can still be read gives false as well.
  auto r = j2534::ReadResponse(client);
  return !r && !r.error().Is(core::ErrTimeout());
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = winbackend::ListenPipe(root_.options());
    ASSERT_TRUE(listener) << listener.error().Text();
    // The background context is never cancelled, so no fixture test stops the server that way.
    server_ = StartPipeServer(core::Context::Background(), *listener);
  }

  fs::path Path() const { return winbackend::PipePath(root_.options()); }

  // Hands out events in queue order. A missing one is recorded with ADD_FAILURE, since the ASSERT
  // macros need a function that returns void, and the caller goes on with a default event.
  PipeEvent Next() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
    auto event = server_->Events().Recv(ctx);
    cancel();
    if (!event || !*event) {
      ADD_FAILURE() << "no pipe event";
      return {};
    }
    return std::move(**event);
  }

  // Connects a client and returns it with its peer, learnt from its first request.
  std::pair<net::ConnPtr, PipePeerPtr> Connected(uint64_t first_id) {
    auto client = Dial(Path());
    if (!client || !j2534::WriteRequest(*client, Call(first_id))) {
      ADD_FAILURE() << "cannot reach the pipe";
      // Both pointers are null here, which is why callers assert the client before they use the
      // peer.
      return {};
    }
    PipeEvent event = Next();
    EXPECT_FALSE(event.closed);
    // Another ID would mean that an event of a different client was still queued, and the peer
    // returned would be the wrong one.
    EXPECT_EQ(event.request.ID, first_id);
    return {client, event.peer};
  }

  // Declared before server_, so it is destroyed after it: the directory goes only when the server
  // is gone.
  RunRoot root_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(PipeServerTest, CallsGoInAndOutInOrder) {
  constexpr int kClients = 3;
  constexpr int kCalls = 5;
  std::vector<net::ConnPtr> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Dial(Path()));
    ASSERT_TRUE(clients.back());
  }
  // The calls are interleaved: IDs 1, 101, 201, then 2, 102, 202 and so on. With five calls a
  // client the ranges cannot overlap, so an ID names both client and call.
  for (int i = 1; i <= kCalls; ++i)
    for (int c = 0; c < kClients; ++c)
      ASSERT_TRUE(j2534::WriteRequest(*clients[c], Call(c * 100 + i, j2534::kOpOpen + i % 3)));

  // Each client's calls arrive in order; every answer goes back to its own client.
  std::map<PipePeer*, std::vector<uint64_t>> seen;
  // Nothing is assumed about the order between clients, so the 15 events are grouped by peer. The
  // status is computed from the ID, for example 102 % 7 = 4, so that an answer sent to the wrong
  // call shows up below.
  for (int n = 0; n < kClients * kCalls; ++n) {
    PipeEvent event = Next();
    ASSERT_FALSE(event.closed);
    seen[event.peer.get()].push_back(event.request.ID);
    ASSERT_TRUE(event.peer->Respond(Answer(event.request, event.request.ID % 7)));
  }
  ASSERT_EQ(seen.size(), size_t{kClients});
  for (const auto& [peer, ids] : seen) {
    ASSERT_EQ(ids.size(), size_t{kCalls});
    // Which client a peer stands for is not known here, so the IDs are compared with the first
    // one: 101 must be followed by 102, 103, 104 and 105.
    for (int i = 1; i < kCalls; ++i) EXPECT_EQ(ids[i], ids[0] + i);
  }
  for (int c = 0; c < kClients; ++c)
    for (int i = 1; i <= kCalls; ++i) {
      auto response = j2534::ReadResponse(*clients[c]);
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->ID, uint64_t(c * 100 + i));
      EXPECT_EQ(response->Op, j2534::kOpOpen + i % 3);
      EXPECT_EQ(response->Status, (c * 100 + i) % 7u);
    }
}

TEST_F(PipeServerTest, SeventeenthClientIsClosedUntilASlotFrees) {
  std::vector<std::pair<net::ConnPtr, PipePeerPtr>> clients;
  for (size_t i = 0; i < kPipeMaxClients; ++i) {
    // The vector holds on to both ends, so every slot stays taken while the extra client dials.
    clients.push_back(Connected(i + 1));
    ASSERT_TRUE(clients.back().first);
  }
  auto extra = Dial(Path());
  // Dialling succeeds without a free slot, because the connection is made before the server turns
  // the client away by closing it. The write below may already meet that close, so its result is
  // dropped.
  ASSERT_TRUE(extra);
  (void)j2534::WriteRequest(*extra, Call(99));
  EXPECT_TRUE(Ended(*extra));

  // One leaves: its slot goes to the next client.
  (void)clients[3].first->Close();
  // This being the next event also shows that the refused client left none, neither its call 99
  // nor a close. The test dials again only afterwards, as it relies on the slot being free by
  // then.
  PipeEvent gone = Next();
  EXPECT_TRUE(gone.closed);
  EXPECT_EQ(gone.peer, clients[3].second);
  auto next = Connected(200);
  ASSERT_TRUE(next.first);
  ASSERT_TRUE(next.second->Respond(Answer(Call(200))));
  auto response = j2534::ReadResponse(*next.first);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->ID, 200u);
}

TEST_F(PipeServerTest, BadFrameEndsOnlyThatClient) {
  // The four-byte length that starts a frame, lowest byte first: 64 becomes 40 00 00 00 in hex.
  auto le = [](uint32_t n) {
    return std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The first three cases are wrong in what they say; the last two are cut off by the end of the
  // stream, one after two of the four length bytes.
  std::vector<Case> cases = {
      {"length 0", le(0)},
      {"length above the limit", le(j2534::kMaxPayload + 1)},
      {"malformed record",
       [&] {
         auto b = le(4);
         // The length 4 matches these four bytes, so the frame is complete and just its content is
         // bad.
         b.insert(b.end(), {0xff, 0xff, 0xff, 0xff});
         return b;
       }()},
      {"ends inside the length", {0x10, 0x00}},
      {"ends inside the payload",
       [&] {
         auto b = le(64);
         b.insert(b.end(), {1, 2, 3});
         return b;
       }()},
  };
  auto [good, good_peer] = Connected(1);
  ASSERT_TRUE(good);
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bad, bad_peer] = Connected(500);
    ASSERT_TRUE(bad);
    // Afterwards only the write side is shut, so the client can still read and Ended can see the
    // server's close.
    ASSERT_TRUE(bad->Write(c.bytes));
    (void)bad->CloseWrite();  // the stream ends there
    PipeEvent event = Next();
    EXPECT_TRUE(event.closed);
    EXPECT_EQ(event.peer, bad_peer);
    EXPECT_TRUE(bad_peer->Closed());
    EXPECT_TRUE(Ended(*bad));

    // The other client is still served.
    ASSERT_TRUE(j2534::WriteRequest(*good, Call(++id)));
    PipeEvent call = Next();
    ASSERT_FALSE(call.closed);
    EXPECT_EQ(call.peer, good_peer);
    EXPECT_EQ(call.request.ID, id);
  }
}

TEST_F(PipeServerTest, ClientClosingMidCallIsReportedOnce) {
  auto [client, peer] = Connected(1);
  ASSERT_TRUE(client);
  ASSERT_TRUE(j2534::WriteRequest(*client, Call(2)));
  (void)client->Close();
  // The call written just before the close must still come out, and ahead of the closed event.
  PipeEvent call = Next();
  EXPECT_FALSE(call.closed);
  EXPECT_EQ(call.request.ID, 2u);
  PipeEvent gone = Next();
  EXPECT_TRUE(gone.closed);
  EXPECT_EQ(gone.peer, peer);
  EXPECT_TRUE(peer->Closed());
  // A late answer goes nowhere; closing again changes nothing.
  (void)peer->Respond(Answer(call.request));
  peer->Close();

  // Had the late answer or the second close raised another event, Connected would take it here and
  // its checks would fail.
  auto [other, other_peer] = Connected(3);
  ASSERT_TRUE(other);
  EXPECT_NE(other_peer, peer);
}

TEST_F(PipeServerTest, BridgeClosingAPeerReportsItClosed) {
  auto [client, peer] = Connected(1);
  ASSERT_TRUE(client);
  peer->Close();
  PipeEvent gone = Next();
  EXPECT_TRUE(gone.closed);
  EXPECT_EQ(gone.peer, peer);
  EXPECT_TRUE(Ended(*client));
}

TEST_F(PipeServerTest, CloseClientsKeepsAccepting) {
  auto [a, peer_a] = Connected(1);
  auto [b, peer_b] = Connected(2);
  ASSERT_TRUE(a && b);
  server_->CloseClients();
  std::vector<PipePeerPtr> gone;
  for (int i = 0; i < 2; ++i) {
    PipeEvent event = Next();
    EXPECT_TRUE(event.closed);
    gone.push_back(event.peer);
  }
  // The two closes may come in either order, but each peer must appear exactly once.
  EXPECT_TRUE((gone == std::vector{peer_a, peer_b}) || (gone == std::vector{peer_b, peer_a}));
  EXPECT_TRUE(Ended(*a));
  EXPECT_TRUE(Ended(*b));
  auto [c, peer_c] = Connected(3);
  EXPECT_TRUE(c);
}

TEST_F(PipeServerTest, CloseEndsEveryClientAndReportsNothingAfter) {
  // One client waits for an answer, one is idle, one sends more calls than the event queue
  // holds, so that its reader waits on a full queue.
  auto [waiting, waiting_peer] = Connected(1000);
  auto [idle, idle_peer] = Connected(2000);
  auto [busy, busy_peer] = Connected(1);
  ASSERT_TRUE(waiting && idle && busy);
  // IDs 2 to kPipeEventQueue + 4 are three calls more than the queue holds, and nobody receives
  // meanwhile.
  for (size_t i = 2; i <= kPipeEventQueue + 4; ++i)
    ASSERT_TRUE(j2534::WriteRequest(*busy, Call(i)));

  server_->Close();
  // There is no wait before this check: when Close returns, queued calls must be gone and the
  // blocked reader must not add more.
  EXPECT_FALSE(server_->Events().TryRecv().has_value());
  EXPECT_FALSE(server_->Failed().TryRecv().has_value());
  EXPECT_TRUE(Ended(*busy));
  EXPECT_TRUE(Ended(*waiting));
  EXPECT_TRUE(Ended(*idle));
  EXPECT_TRUE(waiting_peer->Closed() && idle_peer->Closed() && busy_peer->Closed());
  EXPECT_FALSE(Dial(Path()));  // the pipe is gone
  server_->Close();
  EXPECT_FALSE(server_->Events().TryRecv().has_value());
}

// A listener that fails on its first accept.
class FailingListener final : public net::Listener {
 public:
  // Fails on every call, so a server that tried again would have a second error to report.
  core::Result<net::ConnPtr> Accept() override {
    return core::Fail(core::Error::New("accept broke"));
  }
  core::Status Close() override { return core::Ok(); }
  net::Addr Address() const override { return {"unix", "test"}; }
};

TEST(PipeServerAcceptTest, AcceptFailureIsReportedOnce) {
  auto server = StartPipeServer(core::Context::Background(), std::make_shared<FailingListener>());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kGuard);
  auto failed = server->Failed().Recv(ctx);
  cancel();
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((**failed).Text(), "accept broke");
  server->Close();
  EXPECT_FALSE(server->Failed().TryRecv().has_value());
}

TEST(PipeServerAcceptTest, AcceptFailureAfterTheRunEndedIsNotReported) {
  auto [run, stop] = core::WithCancel(core::Context::Background());
  // Cancelled before the server starts, so the accept error falls into a run that is already over.
  stop();
  auto server = StartPipeServer(run, std::make_shared<FailingListener>());
  server->Close();
  EXPECT_FALSE(server->Failed().TryRecv().has_value());
}

}  // namespace
}  // namespace movra::session
