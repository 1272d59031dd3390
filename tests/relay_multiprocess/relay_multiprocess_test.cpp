// The relay across real processes: movra_relayd on a loopback TLS listener, each client a
// movra_relayclient process of its own whose standard streams carry its link, and, for a share,
// the owner attached in-process to the relay as provider (behind movra_relayd's own standard
// streams). Timings are the relay's own scaled down tenfold.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "net/socket_conn.h"
#include "relay/frames_for_test.h"
#include "relay/peer_for_test.h"
#include "tests/support/relayd/child_for_test.h"

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::Create;
using testing::FrameBuilder;
using testing::Join;
using testing::Kind;
using testing::ResumeB;
using testing::TestPeer;

constexpr std::string_view kScale = "0.1";  // ping 1 s, idle limit 3.5 s, write 0.5 s
constexpr std::string_view kRecoveryMs = "1500";

using Process = movra::testing::ChildProcess;
using movra::testing::ReadChildLine;
using movra::testing::ReapChild;

// A process and the link over its standard streams.
struct Linked {
  Process process;
  std::unique_ptr<TestPeer> peer;
  TestPeer* operator->() const { return peer.get(); }
};

class MultiProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
      ReapChild(pid, 5s);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the relay; with a provider session, its standard streams become the provider's link.
  // With max_files, the relay process may hold no more than that many descriptors.
  void StartRelay(const std::string& provider = {}, std::vector<std::string> extra = {},
                  rlim_t max_files = 0) {
    dir_ =
        std::filesystem::temp_directory_path() / ("relay_multiprocess." + std::to_string(getpid()));
    ASSERT_TRUE(core::MakePrivateDir(dir_));
    ca_file_ = dir_ / "ca.pem";
    std::vector<std::string> args = {"--write-ca",    ca_file_,
                                     "--scale",       std::string(kScale),
                                     "--recovery-ms", std::string(kRecoveryMs)};
    if (!provider.empty()) {
      args.push_back("--provider");
      args.push_back(provider);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    relayd_.process = movra::testing::SpawnChild(MOVRA_RELAYD, args);
    ASSERT_GT(relayd_.process.pid, 0);
    children_.push_back(relayd_.process.pid);
    if (max_files != 0) {
      // Only the relay's process is limited; it holds a handful of descriptors when it starts.
      const rlimit limit{max_files, max_files};
      ASSERT_EQ(prlimit(relayd_.process.pid, RLIMIT_NOFILE, &limit, nullptr), 0) << errno;
    }
    address_ = ReadChildLine(relayd_.process.fd, 20s);
    ASSERT_TRUE(address_.starts_with("127.0.0.1:")) << address_;
    auto stream = net::AdoptStreamSocket(dup(relayd_.process.fd), "unix");
    ASSERT_TRUE(stream);
    relayd_.peer = std::make_unique<TestPeer>(*stream);
  }

  Linked Client() {
    Linked c;
    c.process =
        movra::testing::SpawnChild(MOVRA_RELAYCLIENT, {"--connect", address_, "--ca", ca_file_});
    EXPECT_GT(c.process.pid, 0);
    children_.push_back(c.process.pid);
    auto stream = net::AdoptStreamSocket(c.process.fd, "unix");
    EXPECT_TRUE(stream);
    c.peer = std::make_unique<TestPeer>(*stream);
    return c;
  }

  // An Ethernet member that joined the share and announced mac; its lease in ip.
  Linked Member(const std::string& session, const std::string& mac, std::string& ip,
                std::string& token) {
    Linked m = Client();
    EXPECT_TRUE(m->Send(Join(session)));
    auto joined = m->Expect("joined", "", 10s);
    EXPECT_TRUE(joined) << joined.error().Text();
    if (!joined) return m;
    ip = joined->IP;
    token = joined->ResumeToken;
    Message ready = Kind("ready");
    ready.MAC = mac;
    EXPECT_TRUE(m->Send(ready));
    EXPECT_TRUE(m->Expect("ready_ack", "a_online", 5s));
    return m;
  }

  // The next "members" report with event, skipping others (and frames).
  static core::Result<Message> Report(TestPeer& owner, std::string_view event,
                                      std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return core::Fail("no members report " + std::string(event));
      auto m = owner.Await("members", "", left);
      if (!m) return m;
      if (m->MembersEvent == event) return m;
    }
  }

  static const protocol::Member* Find(const Message& report, const std::string& ip) {
    for (const auto& m : report.Members) {
      if (m.IP == ip) return &m;
    }
    return nullptr;
  }

  std::filesystem::path dir_;
  std::string ca_file_;
  std::string address_;
  Linked relayd_;
  std::vector<pid_t> children_;
};

uint32_t ParseIP(const std::string& text) {
  unsigned a, b, c, d;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  return testing::IPv4(uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d));
}

TEST_F(MultiProcess, ShareWithMembersOverTLS) {
  const std::string session = "share-multiprocess-0001";
  ASSERT_NO_FATAL_FAILURE(StartRelay(session));
  TestPeer& owner = *relayd_.peer;
  Message create = Create();
  create.SessionID = session;
  create.IP = "169.254.100.1";
  ASSERT_TRUE(owner.Send(create));
  auto created = owner.Expect("created", "", 10s);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->SessionID, session);
  ASSERT_TRUE(Report(owner, "snapshot"));

  const testing::MAC owner_mac = {0x02, 0, 0, 0, 0, 0x01};
  const testing::MAC mac_a = {0x02, 0, 0, 0, 0, 0x0a}, mac_b = {0x02, 0, 0, 0, 0, 0x0b};
  std::string ip_a, ip_b, token_a, token_b;
  Linked a = Member(session, "02:00:00:00:00:0a", ip_a, token_a);
  Linked b = Member(session, "02:00:00:00:00:0b", ip_b, token_b);
  ASSERT_FALSE(ip_a.empty() || ip_b.empty());
  auto ready = Report(owner, "ready");
  ASSERT_TRUE(ready) << ready.error().Text();
  ready = ready->Members.size() == 2 ? ready : Report(owner, "ready");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->Members.size(), 2u);
  EXPECT_LT(ParseIP(ready->Members[0].IP), ParseIP(ready->Members[1].IP)) << "sorted by address";

  // Frames through the IPv4 filter: each case is followed by a broadcast ARP marker.
  constexpr uint8_t kMarker = 0xEE;
  auto until_marker = [&](TestPeer& peer) {
    std::vector<uint8_t> got;
    for (;;) {
      auto m = peer.Next(5s);
      EXPECT_TRUE(m) << m.error().Text();
      if (!m) return got;
      if (m->Kind != "frame") continue;
      if (m->Frame.Span().back() == kMarker) return got;
      got.push_back(m->Frame.Span().back());
    }
  };
  const auto marker = FrameBuilder(testing::kBroadcastMAC, owner_mac)
                          .Type(testing::kTypeARP)
                          .PadTo(59)
                          .Bytes(1, kMarker);
  struct Case {
    std::string name;
    FrameBuilder frame;
    bool to_a, to_b;
  };
  const std::vector<Case> cases = {
      {"broadcast to a's address",
       FrameBuilder(testing::kBroadcastMAC, owner_mac)
           .Type(testing::kTypeIPv4)
           .IPv4Packet(ParseIP(ip_a)),
       true, false},
      {"subnet broadcast",
       FrameBuilder(testing::kBroadcastMAC, owner_mac)
           .Type(testing::kTypeIPv4)
           .IPv4Packet(testing::IPv4(169, 254, 255, 255)),
       true, true},
      {"unicast to b's MAC with a's address",
       FrameBuilder(mac_b, owner_mac).Type(testing::kTypeIPv4).IPv4Packet(ParseIP(ip_a)), false,
       false},
      {"unicast to b",
       FrameBuilder(mac_b, owner_mac).Type(testing::kTypeIPv4).IPv4Packet(ParseIP(ip_b)), false,
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    FrameBuilder f = cases[i].frame;
    ASSERT_TRUE(owner.Send(f.Bytes(1, uint8_t(i)).Message()));
    ASSERT_TRUE(owner.Send(marker.Message()));
    EXPECT_EQ(until_marker(*a.peer),
              cases[i].to_a ? std::vector<uint8_t>{uint8_t(i)} : std::vector<uint8_t>{});
    EXPECT_EQ(until_marker(*b.peer),
              cases[i].to_b ? std::vector<uint8_t>{uint8_t(i)} : std::vector<uint8_t>{});
  }
  // A member's frame reaches the owner; a spoofed one does not.
  ASSERT_TRUE(a->Send(
      FrameBuilder(owner_mac, mac_b).Type(testing::kTypeARP).PadTo(59).Bytes(1, 1).Message()));
  ASSERT_TRUE(a->Send(
      FrameBuilder(owner_mac, mac_a).Type(testing::kTypeARP).PadTo(59).Bytes(1, 2).Message()));
  for (;;) {
    auto m = owner.Next(5s);
    ASSERT_TRUE(m) << m.error().Text();
    if (m->Kind != "frame") continue;
    EXPECT_EQ(m->Frame.Span().back(), 2);
    break;
  }

  // kill -9 of a member: "offline"; it resumes within the window from a new process.
  kill(a.process.pid, SIGKILL);
  auto offline = Report(owner, "offline");
  ASSERT_TRUE(offline) << offline.error().Text();
  ASSERT_TRUE(Find(*offline, ip_a));
  EXPECT_EQ(Find(*offline, ip_a)->Status, "offline");
  Linked again = Client();
  ASSERT_TRUE(again->Send(ResumeB(session, token_a)));
  auto resumed = again->Expect("resumed", "", 5s);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->IP, ip_a);
  Message ready_again = Kind("ready");
  ready_again.MAC = "02:00:00:00:00:0a";
  ASSERT_TRUE(again->Send(ready_again));
  ASSERT_TRUE(again->Expect("ready_ack", "a_online", 5s));
  auto back = Report(owner, "resumed");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Find(*back, ip_a)->Status, "online");

  // kill -9 of the other: "offline", then "left" once the window has passed.
  kill(b.process.pid, SIGKILL);
  ASSERT_TRUE(Report(owner, "offline"));
  auto left = Report(owner, "left", 10s);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_EQ(left->Members.size(), 1u);
  EXPECT_FALSE(Find(*left, ip_b));

  // A stopped client stops answering: the idle limit cuts it off.
  kill(again.process.pid, SIGSTOP);
  auto cut = Report(owner, "offline", 15s);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(Find(*cut, ip_a)->Status, "offline");
  kill(again.process.pid, SIGCONT);

  // "end": every member is stopped.
  std::string ip_c, token_c;
  Linked c = Member(session, "02:00:00:00:00:0c", ip_c, token_c);
  ASSERT_TRUE(owner.Send(Kind("end")));
  EXPECT_TRUE(owner.Await("stopped", "session_ended", 5s));
  EXPECT_TRUE(c->Await("stopped", "session_ended", 5s));
  EXPECT_TRUE(c->ClosedWithin(5s));
  EXPECT_EQ(ReapChild(c.process.pid, 5s), 0) << "the client ends with its link";
}

// A crowd of connections that never send a byte, against a relay that may hold only 1,024
// descriptors (three per connection): it stays up, its live session goes on, a newcomer still
// gets a session, and every silent connection is closed, held no longer than the first-message
// limit (1 s at this scale) and without a thread of its own.
struct CrowdCase {
  std::string name;
  std::vector<std::string> caps;  // relay flags
  // The most silent connections the relay may hold at once (three descriptors each), and the
  // time by which the last of them must have been closed, counted from its connect (which may
  // be long before the relay accepts it).
  size_t most_held;
  std::chrono::milliseconds longest;
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class SilentCrowd : public MultiProcess, public ::testing::WithParamInterface<CrowdCase> {};

constexpr size_t kSilent = 2000;
constexpr rlim_t kRelayFiles = 1024;

size_t CountIn(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Joins a helper thread however the test leaves its scope (after stop, when given).
struct JoinOnExit {
  std::thread& thread;
  std::atomic<bool>* stop = nullptr;
  ~JoinOnExit() {
    if (stop) *stop = true;
    if (thread.joinable()) thread.join();
  }
};

bool Running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// A plain TCP connection to address that sends nothing; -1 when it could not be made.
int Silent(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_P(SilentCrowd, RelayOutlastsIt) {
  const CrowdCase& c = GetParam();
  // This process holds the crowd's client ends; raising its own soft limit is enough for that.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kSilent + 256) {
    if (own.rlim_max < kSilent + 256) {
      GTEST_SKIP() << "this process may hold only " << own.rlim_max
                   << " descriptors; the crowd needs " << kSilent + 256;
    }
    own.rlim_cur = kSilent + 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  }

  const std::string session = "share-crowd-000001";
  ASSERT_NO_FATAL_FAILURE(StartRelay(session, c.caps, kRelayFiles));
  const pid_t relay = relayd_.process.pid;
  TestPeer& owner = *relayd_.peer;
  Message create = Create();
  create.SessionID = session;
  ASSERT_TRUE(owner.Send(create));
  ASSERT_TRUE(owner.Expect("created", "", 10s));
  ASSERT_TRUE(Report(owner, "snapshot"));
  std::string ip_a, token_a;
  Linked a = Member(session, "02:00:00:00:00:0a", ip_a, token_a);
  ASSERT_FALSE(ip_a.empty());
  ASSERT_TRUE(Report(owner, "ready"));

  const std::filesystem::path fds = "/proc/" + std::to_string(relay) + "/fd";
  const size_t files_before = CountIn(fds);
  const size_t threads_before = Threads(relay);
  std::atomic<bool> sampled = false;
  std::atomic<size_t> most_threads = threads_before, most_files = files_before;
  std::thread sampler([&] {
    while (!sampled) {
      const size_t n = Threads(relay), f = CountIn(fds);
      if (n > most_threads) most_threads = n;
      if (f > most_files) most_files = f;
      std::this_thread::sleep_for(5ms);
    }
  });
  JoinOnExit join_sampler{sampler, &sampled};

  const uint16_t port = static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  struct Crowd {
    int fd;
    std::chrono::steady_clock::time_point opened;
    std::optional<std::chrono::steady_clock::duration> lasted;
  };
  std::vector<Crowd> crowd;
  crowd.reserve(kSilent);
  for (size_t i = 0; i < kSilent; ++i) {
    const int fd = Silent(port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno)
                     << (Running(relay) ? "" : " (the relay exited)");
    crowd.push_back({fd, std::chrono::steady_clock::now(), std::nullopt});
  }
  // Watched from now on, while the rest goes on: when does the relay close each one?
  std::atomic<size_t> open = kSilent;
  std::thread watcher([&] {
    std::vector<pollfd> watch;
    for (const Crowd& s : crowd) watch.push_back({s.fd, POLLIN, 0});
    const auto patience = std::chrono::steady_clock::now() + 60s;
    while (open > 0 && std::chrono::steady_clock::now() < patience) {
      if (poll(watch.data(), watch.size(), 100) < 0) return;
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < watch.size(); ++i) {
        if (watch[i].fd < 0 || watch[i].revents == 0) continue;
        char byte;
        EXPECT_LE(read(watch[i].fd, &byte, 1), 0) << "the relay wrote to a silent connection";
        crowd[i].lasted = now - crowd[i].opened;
        watch[i].fd = -1;
        --open;
      }
    }
  });
  JoinOnExit join_watcher{watcher};

  // A newcomer while the crowd is held: refused at once at first, perhaps, but it gets in.
  std::optional<Linked> b;
  const auto give_up = std::chrono::steady_clock::now() + 40s;
  while (!b && std::chrono::steady_clock::now() < give_up) {
    Linked attempt = Client();
    if (attempt->Send(Join(session)) && attempt->Expect("joined", "", 20s)) {
      b = std::move(attempt);
    } else {
      kill(attempt.process.pid, SIGKILL);
      ReapChild(attempt.process.pid, 5s);
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(b) << "no session for a newcomer";
  Message ready = Kind("ready");
  ready.MAC = "02:00:00:00:00:0b";
  ASSERT_TRUE((*b)->Send(ready));
  ASSERT_TRUE((*b)->Expect("ready_ack", "a_online", 5s));

  // The session that was live all along: its member never went offline, its frames pass.
  const testing::MAC owner_mac = {0x02, 0, 0, 0, 0, 0x01};
  const testing::MAC mac_a = {0x02, 0, 0, 0, 0, 0x0a}, mac_b = {0x02, 0, 0, 0, 0, 0x0b};
  ASSERT_TRUE(a->Send(
      FrameBuilder(owner_mac, mac_a).Type(testing::kTypeARP).PadTo(59).Bytes(1, 0xA).Message()));
  ASSERT_TRUE((*b)->Send(
      FrameBuilder(owner_mac, mac_b).Type(testing::kTypeARP).PadTo(59).Bytes(1, 0xB).Message()));
  std::set<uint8_t> frames;
  while (frames.size() < 2) {
    auto m = owner.Next(10s);
    ASSERT_TRUE(m) << m.error().Text();
    if (m->Kind == "frame") frames.insert(m->Frame.Span().back());
    if (m->Kind == "members") {
      const protocol::Member* seen = Find(*m, ip_a);
      ASSERT_TRUE(seen) << "the live member left";
      EXPECT_EQ(seen->Status, "online") << m->MembersEvent;
    }
  }
  EXPECT_EQ(frames, (std::set<uint8_t>{0xA, 0xB}));

  // Every silent connection is closed by the relay.
  watcher.join();
  sampled = true;
  sampler.join();
  EXPECT_EQ(open.load(), 0u) << "silent connections the relay still holds";
  EXPECT_TRUE(Running(relay)) << "the relay exited";

  size_t waited = 0;
  std::chrono::steady_clock::duration longest{};
  for (const Crowd& s : crowd) {
    close(s.fd);
    if (!s.lasted) continue;
    longest = std::max(longest, *s.lasted);
    if (*s.lasted >= 900ms) ++waited;
  }
  EXPECT_GT(waited, 0u) << "none waited for the first-message limit";
  EXPECT_LT(longest, c.longest);
  EXPECT_LE(most_files.load(), files_before + 3 * c.most_held + 16) << "held beyond the cap";
  // One task waited for the whole crowd: no thread per silent connection.
  EXPECT_LE(most_threads.load(), threads_before + 16);
  // Nothing of the crowd is still held (the newcomer's connection is the relay's only new one).
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(CountIn(fds), files_before + 8);

  ASSERT_EQ(kill(relay, SIGTERM), 0);
  EXPECT_TRUE(owner.Await("stopped", "server_stopping", 5s));
  EXPECT_TRUE(a->Await("stopped", "server_stopping", 5s));
  EXPECT_EQ(ReapChild(relay, 10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, SilentCrowd,
    ::testing::Values(
        // The relay's own caps fit the descriptors: one over 128 handshakes is closed at once.
        CrowdCase{"own_caps", {}, 128, 10000ms},
        // Caps the descriptors cannot honour: accept runs dry, backs off and goes on later.
        CrowdCase{"descriptors_run_out",
                  {"--max-handshaking", "5000", "--max-peers", "5000"},
                  kSilent,
                  40000ms}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return info.param.name; });

TEST_F(MultiProcess, J2534ClientsAndRelayStop) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  Linked owner = Client();
  Message create = Create("j2534");
  create.J2534Registry = testing::ValidProfile();
  ASSERT_TRUE(owner->Send(create));
  auto created = owner->Expect("created", "", 10s);
  ASSERT_TRUE(created) << created.error().Text();
  std::vector<Linked> clients;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Client());
    ASSERT_TRUE(clients.back()->Send(Join(created->SessionID, "j2534")));
    auto joined = clients.back()->Expect("joined", "", 10s);
    ASSERT_TRUE(joined) << joined.error().Text();
    ASSERT_TRUE(joined->J2534Registry);
    auto up = owner->Expect("j2534_peer_up", "", 5s);
    ASSERT_TRUE(up) << up.error().Text();
    ids.push_back(up->PeerID);
  }

  // The first client takes the interface: its request reaches the owner under its ID.
  Message request = Kind("j2534_request");
  request.RequestID = 11;
  request.Opcode = 1;
  request.Payload = {0xAA};
  ASSERT_TRUE(clients[0]->Send(request));
  auto got = owner->Expect("j2534_request", "", 5s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->PeerID, ids[0]);
  Message response = Kind("j2534_response");
  response.PeerID = ids[0];
  response.RequestID = 11;
  response.Opcode = 1;
  response.Payload = {0xBB};
  ASSERT_TRUE(owner->Send(response));
  auto answered = clients[0]->Expect("j2534_response", "", 5s);
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_TRUE(answered->PeerID.empty());
  EXPECT_EQ(answered->Payload, (std::vector<uint8_t>{0xBB}));
  // "occupied" to the other one alone, then "available" to all.
  Message occupied = Kind("j2534_state");
  occupied.PeerID = ids[1];
  occupied.Code = "occupied";
  ASSERT_TRUE(owner->Send(occupied));
  EXPECT_TRUE(clients[1]->Expect("j2534_state", "occupied", 5s));
  Message available = Kind("j2534_state");
  available.Code = "available";
  ASSERT_TRUE(owner->Send(available));
  for (auto& c : clients) EXPECT_TRUE(c->Expect("j2534_state", "available", 5s));

  // The relay stops: everyone hears "server_stopping", and every process ends.
  ASSERT_EQ(kill(relayd_.process.pid, SIGTERM), 0);
  EXPECT_TRUE(owner->Await("stopped", "server_stopping", 5s));
  for (auto& c : clients) EXPECT_TRUE(c->Await("stopped", "server_stopping", 5s));
  EXPECT_EQ(ReapChild(relayd_.process.pid, 10s), 0);
  EXPECT_EQ(ReapChild(owner.process.pid, 5s), 0);
  for (auto& c : clients) EXPECT_EQ(ReapChild(c.process.pid, 5s), 0);
}

}  // namespace
}  // namespace movra::relay
