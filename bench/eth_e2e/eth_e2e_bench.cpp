// Ethernet sharing end to end against the bare veth, side by side in one run, on the segment of
// tests/eth_e2e (lan host, sharing host with the in-process relay on TLS, connecting host with a
// real TAP):
//
//  - TCP throughput (iperf3, 3 s each): conn -> lan through the whole path, against share -> lan
//    on the same veth without Movra. The ratio is path / plain.
//  - Ping round trip (200 pings, 10 ms apart; mean, p50 and p99): conn -> lan against share -> lan;
//    the difference is what the path adds.
//  - Frames per second at 64 and 1,514 bytes on the wire (60 and 1,514 bytes handed to the
//    kernel): a raw socket sends frames of a local experimental EtherType for 2 s as fast as the
//    kernel takes them, a raw socket at the far end counts what arrives. Path: from the conn TAP
//    to lan0 and from lan0 to the TAP; plain: from share0 to lan0.
//
// Beside each road figure, what the road cost while it was measured (bench/common): the cores
// both drivers used, cores per Gbit/s for TCP, their voluntary context switches per thousand
// frames through the TAP, and for TCP the retransmissions in percent of the segments sent.
//
// Needs root (network namespaces), iperf3, curl, ip and python3. Prints the drivers' counts as
// it goes, then one table of every figure and the ratios at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "bench/common/eth_road.h"
#include "segment.h"

namespace movra::ethe2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kBenchType = 0x88b5;
constexpr auto kBlast = 2s;
constexpr uint64_t kMaxFrames = 20'000'000;  // bound on one blast, whatever the rate

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "eth_e2e_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs f on a thread that joined the namespace ns.
template <class F>
void InNetns(const std::string& ns, F f) {
  std::thread thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) Die("cannot join " + ns);
    ::close(fd);
    f();
  });
  thread.join();
}

// A raw socket bound to the link name in the calling thread's namespace.
int RawSocket(const std::string& link) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kBenchType));
  if (fd < 0) Die("packet socket: " + std::string(std::strerror(errno)));
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(kBenchType);
  addr.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
  if (addr.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    Die("bind to " + link);
  int size = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  return fd;
}

std::array<uint8_t, 6> ParseMAC(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    Die("bad MAC " + text);
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return mac;
}

struct Blast {
  uint64_t sent = 0;
  uint64_t received = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
};

// Sends frames of size bytes from (from, from_link) to dst for kBlast and counts those that
// arrive at (to_ns, to_link) until 500 ms after the last send.
// The source is the sending link's own address: a member may send only from its own.
Blast FramesPerSecond(Segment& net, Role from, const std::string& from_link, Role to,
                      const std::string& to_link, const std::array<uint8_t, 6>& src,
                      const std::array<uint8_t, 6>& dst, size_t size) {
  Blast result;
  std::atomic<bool> receiving{false}, sending_done{false};
  std::thread receiver([&] {
    InNetns(net.Ns(to), [&] {
      int fd = RawSocket(to_link);
      receiving = true;
      // Frames are taken in batches (one recvmmsg for up to kBatch), and the socket is polled only
      // once it is empty: a receiver that polls and receives per frame caps the figure itself.
      constexpr size_t kBatch = 64;
      std::vector<uint8_t> bufs(kBatch * 2048);
      std::vector<iovec> iov(kBatch);
      std::vector<mmsghdr> msgs(kBatch);
      Clock::time_point quiet_until = Clock::time_point::max();
      for (;;) {
        if (sending_done && quiet_until == Clock::time_point::max())
          quiet_until = Clock::now() + 500ms;
        if (Clock::now() > quiet_until) break;
        for (size_t i = 0; i < kBatch; ++i) {
          iov[i] = {bufs.data() + i * 2048, 2048};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
          pollfd p{fd, POLLIN, 0};
          (void)::poll(&p, 1, 50);
          continue;
        }
        for (int i = 0; i < n; ++i) {
          if (msgs[i].msg_len == size && bufs[i * 2048 + 14] == 0xb5) ++result.received;
        }
      }
      ::close(fd);
    });
  });
  while (!receiving) std::this_thread::sleep_for(1ms);
  InNetns(net.Ns(from), [&] {
    int fd = RawSocket(from_link);
    std::vector<uint8_t> frame(size, 0x5a);
    std::memcpy(frame.data(), dst.data(), 6);
    std::memcpy(frame.data() + 6, src.data(), 6);
    frame[12] = kBenchType >> 8;
    frame[13] = kBenchType & 0xff;
    frame[14] = 0xb5;
    const auto start = Clock::now();
    while (Clock::now() - start < kBlast && result.sent < kMaxFrames) {
      for (int i = 0; i < 64; ++i) {
        if (::send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()))
          ++result.sent;
      }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
  });
  sending_done = true;
  receiver.join();
  return result;
}

// Round trips of one ping run, in milliseconds.
struct RoundTrips {
  double mean = 0, p50 = 0, p99 = 0;
};

// kPings pings, kPingGap apart, from the role to the lan host: each reply's time (ping's own
// "time=" figure), so that one slow reply shows in p99 and not only in the mean.
constexpr int kPings = 200;
constexpr char kPingGap[] = "0.01";

RoundTrips PingMs(Segment& net, Role from) {
  auto out = net.In(from, fmt::format("ping -n -c {} -i {} {}", kPings, kPingGap, kLanIP));
  if (!out) Die(out.error().Text());
  std::vector<double> times;
  for (size_t at = out->find("time="); at != std::string::npos; at = out->find("time=", at + 5)) {
    double ms = 0;
    if (std::sscanf(out->c_str() + at + 5, "%lf", &ms) == 1) times.push_back(ms);
  }
  if (times.size() < kPings / 2) Die("too few ping replies: " + *out);
  std::sort(times.begin(), times.end());
  RoundTrips r;
  for (double t : times) r.mean += t;
  r.mean /= static_cast<double>(times.size());
  r.p50 = times[times.size() / 2];
  r.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return r;
}

std::string MAC(Segment& net, Role role, const std::string& link) {
  auto out = net.In(role, fmt::format("cat /sys/class/net/{}/address", link));
  if (!out) Die(out.error().Text());
  return out->substr(0, 17);
}

// The driver's counts line: the sharing side's capture counts, both sides' dropped frames.
void PrintCounts(Driver& driver, const char* when) {
  if (!driver.Send("counts")) return;
  auto counts =
      driver.WaitFor([](const core::Json& j) { return Field(j, "event") == "counts"; }, 5s);
  if (counts) std::printf("counts %s: %s\n", when, counts->dump().c_str());
}

// The drivers: the ones built with the benchmark, or those named in MOVRA_ETH_E2E_SHARE and
// MOVRA_ETH_E2E_CONN (another build's, to compare two builds in one session).
std::string DriverPath(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != '\0' ? named : built;
}

// only_ping: the ping figures alone, without TCP and the frame blasts.
int Run(bool only_ping) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string skip;
  auto made = Segment::Make(&skip);
  if (!made) Die(made.error().Text());
  if (!*made) {
    std::printf("eth_e2e_bench skipped: %s\n", skip.c_str());
    return 0;
  }
  Segment& net = **made;
  if (auto st = net.StartServers(); !st) Die(st.error().Text());
  auto share = Driver::Start(DriverPath("MOVRA_ETH_E2E_SHARE", MOVRA_ETH_E2E_SHARE),
                             {net.Ns(Role::kShare), net.CertFile(), net.KeyFile(),
                              fmt::format("{}:{}", kShareWanIP, kRelayPort), kShareLink, "5000"});
  if (!share || !(*share)->WaitStatus("connected", 10s)) Die("the sharing driver did not start");
  auto conn = Driver::Start(
      DriverPath("MOVRA_ETH_E2E_CONN", MOVRA_ETH_E2E_CONN),
      {net.Ns(Role::kConn), net.CAFile(), fmt::format("{}:{}", kShareWanIP, kRelayPort), kSession,
       "5000", (net.Dir() / "run").string()});
  if (!conn) Die("the connecting driver did not start");
  auto connected = (*conn)->WaitStatus("connected", 15s);
  if (!connected) Die("the connecting driver did not connect");
  const std::string tap = Field(*connected, "device");
  // The first ping also fills both neighbour tables.
  for (int i = 0; i < 10; ++i)
    if (net.In(Role::kConn, fmt::format("ping -n -c 1 -W 1 {}", kLanIP))) break;

  // The road: both drivers (the relay runs in the sharing one).
  bench::RoadLoad load({"eth_e2e_share", "eth_e2e_conn"}, false);
  std::vector<bench::Row> rows;
  // The path's runs first, with the counts before and after each: the plain runs cross the
  // captured adapter too, and what the capture drops of them is no loss of the path's.
  bench::TCPRun path_up, path_down, plain_up, plain_down;
  if (!only_ping) {
    auto iperf = [&](bool reverse, bench::RoadCost* cost) {
      auto run = bench::WithCost(load, net, Role::kConn, tap, cost,
                                 [&] { return bench::Iperf(net, Role::kConn, 3, reverse, tap); });
      if (!run) Die(run.error().Text());
      return *run;
    };
    auto plain = [&](bool reverse) {
      auto run = bench::Iperf(net, Role::kShare, 3, reverse);
      if (!run) Die(run.error().Text());
      return *run;
    };
    bench::RoadCost up_cost, down_cost;
    PrintCounts(**share, "before TCP, sharing side");
    PrintCounts(**conn, "before TCP, connecting side");
    path_up = iperf(false, &up_cost);
    PrintCounts(**share, "after TCP conn->lan, sharing side");
    PrintCounts(**conn, "after TCP conn->lan, connecting side");
    path_down = iperf(true, &down_cost);
    PrintCounts(**share, "after TCP lan->conn, sharing side");
    PrintCounts(**conn, "after TCP lan->conn, connecting side");
    plain_up = plain(false);
    plain_down = plain(true);
    rows.push_back(bench::TCPRow("iperf3 TCP conn->lan (Mbit/s)", path_up, plain_up, up_cost));
    rows.push_back(
        bench::TCPRow("iperf3 TCP lan->conn (Mbit/s)", path_down, plain_down, down_cost));
  }
  bench::RoadCost ping_cost;
  const RoundTrips path_rtt = bench::WithCost(load, net, Role::kConn, tap, &ping_cost,
                                              [&] { return PingMs(net, Role::kConn); });
  const RoundTrips plain_rtt = PingMs(net, Role::kShare);
  rows.push_back(bench::CostRow({.figure = "ping round trip, mean (ms)",
                                 .road = path_rtt.mean,
                                 .plain = plain_rtt.mean,
                                 .digits = 3},
                                ping_cost));
  rows.push_back({.figure = "ping round trip, p50 (ms)",
                  .road = path_rtt.p50,
                  .plain = plain_rtt.p50,
                  .digits = 3});
  rows.push_back({.figure = "ping round trip, p99 (ms)",
                  .road = path_rtt.p99,
                  .plain = plain_rtt.p99,
                  .digits = 3});
  rows.push_back({.figure = "ping added by the path, mean (ms)",
                  .road = path_rtt.mean - plain_rtt.mean,
                  .digits = 3});
  if (!only_ping) {
    const auto lan_mac = ParseMAC(MAC(net, Role::kLan, kLanLink));
    const auto tap_mac = ParseMAC(MAC(net, Role::kConn, tap));
    const auto share_mac = ParseMAC(MAC(net, Role::kShare, kShareLink));
    for (size_t size : {size_t{60}, size_t{1514}}) {
      bench::RoadCost up_cost, down_cost;
      Blast up = bench::WithCost(load, net, Role::kConn, tap, &up_cost, [&] {
        return FramesPerSecond(net, Role::kConn, tap, Role::kLan, kLanLink, tap_mac, lan_mac, size);
      });
      Blast down = bench::WithCost(load, net, Role::kConn, tap, &down_cost, [&] {
        return FramesPerSecond(net, Role::kLan, kLanLink, Role::kConn, tap, lan_mac, tap_mac, size);
      });
      Blast plain = FramesPerSecond(net, Role::kShare, kShareLink, Role::kLan, kLanLink, share_mac,
                                    lan_mac, size);
      const size_t wire = size == 60 ? 64 : size;
      rows.push_back(
          bench::CostRow({.figure = fmt::format("frames/s {} B conn->lan (sent {})", wire, up.sent),
                          .road = up.Rate(),
                          .plain = plain.Rate(),
                          .ratio = up.Rate() / plain.Rate(),
                          .digits = 0},
                         up_cost));
      rows.push_back(bench::CostRow(
          {.figure = fmt::format("frames/s {} B lan->conn (sent {})", wire, down.sent),
           .road = down.Rate(),
           .plain = plain.Rate(),
           .ratio = down.Rate() / plain.Rate(),
           .digits = 0},
          down_cost));
    }
    PrintCounts(**share, "after the frame blasts, sharing side");
    PrintCounts(**conn, "after the frame blasts, connecting side");
  }
  bench::PrintTable(rows, load.Describe());
  if (!only_ping) {
    std::printf("\nRatios (same run): TCP conn->lan %.3f, lan->conn %.3f; ping added %.3f ms\n",
                path_up.bps / plain_up.bps, path_down.bps / plain_down.bps,
                path_rtt.mean - plain_rtt.mean);
  }
  (*conn)->Quit(5s);
  (*share)->Quit(10s);
  return 0;
}

}  // namespace
}  // namespace movra::ethe2e

// eth_e2e_bench [ping]: every figure, or with "ping" the ping figures alone.
int main(int argc, char** argv) {
  const bool only_ping = argc > 1 && std::string_view(argv[1]) == "ping";
  return movra::ethe2e::Run(only_ping);
}
