// The relay's frame path against a bare pipe, side by side in one run.
//
// An in-process relay (a share's switchboard: the owner attached as provider, every member
// attached in-process with its own address, all of them over buffered in-memory pipes) with 1, 16
// and 128 ready members:
//  - BM_MemberToOwner: one member sends the owner 1,514-byte IPv4 frames;
//  - BM_BarePipe: the same frames written straight through one pipe of the same size;
//  - BM_Broadcast: the owner sends broadcast frames (IPv4 to the subnet broadcast address), each
//    delivered to all 128 members;
//  - BM_BarePipeFanout: the same frames written by one thread into one pipe per member.
// Both ends speak the link codec, so the baseline does the same encoding and decoding work.
//
// "window" is how many frames the sender keeps in flight towards the slowest receiver, as a
// transport's flow control would: 24 stays below the relay's 32-frame queue limit; 0 means none
// (a pipe then holds the sender back, while the relay reads on and drops what a queue cannot
// take, which "lost" shows).
//
// Per benchmark: frames delivered per second (frames/s; for a fan-out, deliveries per second);
// lost, the share of deliveries that did not arrive; the one-way latency of the frames at that
// rate (p50_us, p99_us) and of single frames with nothing else in flight (idle_p50_us,
// idle_p99_us); and alloc_B, the bytes the relay's own threads allocate per sent frame (one
// frame buffer, not one per member, shows that a broadcast shares its buffer). The ratios at the
// end compare the relay with its baseline of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/net/ratio_reporter.h"
#include "core/sync.h"
#include "net/pipe.h"
#include "protocol/protocol.h"
#include "relay/server.h"

// Bytes allocated by the relay's own threads (the benchmark's senders and receivers do not
// count): what a sent frame costs the relay in allocations.
namespace {
std::atomic<uint64_t> g_allocated{0};
thread_local bool t_counted = true;
}  // namespace

void* operator new(size_t n) {
  if (t_counted) g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// GCC sees the replaced operator new inlined into a caller and then free() in the replaced
// delete, and takes them for a mismatched pair; both sides are malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrameBytes = 1514;
constexpr size_t kPipeBytes = 256 * 1024;
constexpr int kFloodFrames = 20000;
constexpr int kStormFrames = 2000;
constexpr int kIdleFrames = 1000;
constexpr std::string_view kSession = "bench-session-0001";
// Where a frame carries its sequence number and its sending time: behind the IPv4 header.
constexpr size_t kStampAt = 14 + 20;

using MAC = std::array<uint8_t, 6>;
constexpr MAC kOwnerMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr MAC kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

MAC MemberMAC(int i) {
  return {0x02, 0x00, 0x00, 0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}
uint32_t MemberIP(int i) { return 0xA9FE6464u + static_cast<uint32_t>(i); }  // 169.254.100.100+i

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
  std::abort();
}

// A 1,514-byte IPv4 frame from src to dst (IPv4 destination ip) with room for a stamp.
std::vector<uint8_t> Frame(const MAC& dst, const MAC& src, uint32_t ip) {
  std::vector<uint8_t> f(kFrameBytes, 0);
  std::memcpy(f.data(), dst.data(), 6);
  std::memcpy(f.data() + 6, src.data(), 6);
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* h = f.data() + 14;
  h[0] = 0x45;
  const uint16_t total = kFrameBytes - 14;
  h[2] = total >> 8;
  h[3] = total & 0xFF;
  h[8] = 64;
  h[9] = 17;
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
  return f;
}

void Stamp(std::vector<uint8_t>& f, uint64_t seq) {
  const int64_t now = NowNanos();
  std::memcpy(f.data() + kStampAt, &seq, 8);
  std::memcpy(f.data() + kStampAt + 8, &now, 8);
}

// One receiving end: a thread that reads messages and records every frame's latency.
class Receiver {
 public:
  explicit Receiver(net::ConnPtr stream) : wire_(std::move(stream)) {
    latencies_.reserve(kFloodFrames * 2);
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() {
    (void)wire_.Close();
    thread_.join();
  }

  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  // Latencies since the last Take.
  std::vector<int64_t> Take() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
    std::vector<int64_t> out;
    out.swap(latencies_);
    latencies_.reserve(kFloodFrames * 2);
    busy_.store(false, std::memory_order_release);
    return out;
  }
  void Record(bool on) { record_.store(on, std::memory_order_release); }

 private:
  void Run() {
    t_counted = false;
    for (;;) {
      auto m = wire_.Read();
      if (!m) return;
      if (m->Kind != protocol::kKindFrame) continue;
      int64_t sent;
      std::memcpy(&sent, m->Frame.data() + kStampAt + 8, 8);
      if (record_.load(std::memory_order_acquire)) {
        while (busy_.exchange(true, std::memory_order_acquire)) {
        }
        latencies_.push_back(NowNanos() - sent);
        busy_.store(false, std::memory_order_release);
      }
      count_.fetch_add(1, std::memory_order_release);
    }
  }

  protocol::Conn wire_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> record_{true};
  std::vector<int64_t> latencies_;
  std::thread thread_;
};

// Writes messages on one end of a link; reads and answers nothing (a Receiver does that).
class Sender {
 public:
  explicit Sender(net::ConnPtr stream) : wire_(std::move(stream)) {}
  void Send(const protocol::Message& m) {
    if (auto s = wire_.Write(m); !s) Die("write: " + s.error().Text());
  }
  void SendFrame(const std::vector<uint8_t>& frame) {
    if (auto s = wire_.WriteFrame(protocol::FrameBuffer::Copy(frame)); !s) {
      Die("write frame: " + s.error().Text());
    }
  }
  protocol::Message Read() {
    auto m = wire_.Read();
    if (!m) Die("read: " + m.error().Text());
    return std::move(*m);
  }
  protocol::Conn& Wire() { return wire_; }

 private:
  protocol::Conn wire_;
};

// An in-process relay with its owner and n ready members, each end on its own pipe.
class Rig {
 public:
  explicit Rig(int n) {
    Timings t;
    t.idle_limit = 1h;  // the members that do not send stay
    t.inactive_limit = 1h;
    t.ping = 1h;
    auto server = Server::New(3s, nullptr, "", nullptr, false, t);
    if (!server) Die(server.error().Text());
    server_ = *server;

    auto [owner_end, owner_relay] = net::BufferedPipe(kPipeBytes);
    if (!server_->AttachLocal(owner_relay, {std::string(kSession), "ethernet", true, ""})) {
      Die("attach the owner");
    }
    owner_ = std::make_unique<Sender>(owner_end);
    protocol::Message create;
    create.Kind = protocol::kKindCreate;
    create.SessionID = kSession;
    owner_->Send(create);
    Expect(*owner_, protocol::kKindCreated);
    Expect(*owner_, protocol::kKindMembers);

    for (int i = 0; i < n; ++i) {
      auto [ours, theirs] = net::BufferedPipe(kPipeBytes);
      const uint32_t ip = MemberIP(i);
      const std::string cidr = fmt(ip) + "/16";
      if (!server_->AttachLocal(theirs, {std::string(kSession), "ethernet", false, cidr})) {
        Die("attach a member");
      }
      auto member = std::make_unique<Sender>(ours);
      protocol::Message join;
      join.Kind = protocol::kKindJoin;
      join.SessionID = kSession;
      member->Send(join);
      Expect(*member, protocol::kKindJoined);
      Expect(*owner_, protocol::kKindMembers);
      protocol::Message ready;
      ready.Kind = protocol::kKindReady;
      const MAC mac = MemberMAC(i);
      char text[18];
      std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                    mac[3], mac[4], mac[5]);
      ready.MAC = text;
      member->Send(ready);
      Expect(*member, protocol::kKindReadyAck);
      Expect(*owner_, protocol::kKindMembers);
      member_streams_.push_back(ours);
      members_.push_back(std::move(member));
    }
    // From here on the test's reading happens on receiver threads.
    owner_rx_ = std::make_unique<Receiver>(owner_end);
    for (auto& s : member_streams_) member_rx_.push_back(std::make_unique<Receiver>(s));
  }

  ~Rig() {
    owner_rx_.reset();
    member_rx_.clear();
    (void)server_->Close();
  }

  Sender& Owner() { return *owner_; }
  Sender& Member(int i) { return *members_[i]; }
  Receiver& OwnerRx() { return *owner_rx_; }
  std::vector<std::unique_ptr<Receiver>>& MemberRx() { return member_rx_; }

 private:
  static std::string fmt(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
  }
  static void Expect(Sender& s, std::string_view kind) {
    for (;;) {
      auto m = s.Read();
      if (m.Kind == kind) return;
      if (m.Kind != protocol::kKindMembers && m.Kind != protocol::kKindPing) {
        Die("want " + std::string(kind) + ", got " + m.Kind + " " + m.Code);
      }
    }
  }

  std::shared_ptr<Server> server_;
  std::unique_ptr<Sender> owner_;
  std::vector<std::unique_ptr<Sender>> members_;
  std::vector<net::ConnPtr> member_streams_;
  std::unique_ptr<Receiver> owner_rx_;
  std::vector<std::unique_ptr<Receiver>> member_rx_;
};

// The fewest frames any receiver has had since base.
uint64_t Fewest(const std::vector<Receiver*>& rx, const std::vector<uint64_t>& base) {
  uint64_t fewest = UINT64_MAX;
  for (size_t i = 0; i < rx.size(); ++i) fewest = std::min(fewest, rx[i]->Count() - base[i]);
  return fewest;
}

// Waits until every receiver has had at least want frames since base (true), or until none has
// had one more for stall (false: frames were lost). last_arrival: when the count last grew.
bool WaitFor(const std::vector<Receiver*>& rx, const std::vector<uint64_t>& base, uint64_t want,
             Clock::duration stall, Clock::time_point* last_arrival = nullptr) {
  uint64_t last = Fewest(rx, base);
  auto still_since = Clock::now();
  if (last_arrival) *last_arrival = still_since;
  for (int spins = 0; last < want; ++spins) {
    if (spins < 256) {
      core::CpuRelax();
    } else {
      std::this_thread::sleep_for(5us);
    }
    const uint64_t now = Fewest(rx, base);
    if (now != last) {
      last = now;
      still_since = Clock::now();
      if (last_arrival) *last_arrival = still_since;
    } else if (Clock::now() - still_since > stall) {
      return false;
    }
  }
  return true;
}

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

std::vector<int64_t> TakeLatencies(const std::vector<Receiver*>& rx) {
  std::vector<int64_t> all;
  for (Receiver* r : rx) {
    auto l = r->Take();
    all.insert(all.end(), l.begin(), l.end());
  }
  return all;
}

// The measurements shared by every benchmark. send(frame) writes one frame, which each of rx
// should receive. With a window the sender keeps at most that many frames in flight towards the
// slowest receiver (as a transport's flow control would); 24 stays below the relay's 32-frame
// queue limit, so that the rate is what the path carries rather than what it drops. Without one
// (0) the sender writes as fast as its stream takes the frames: a pipe holds it back, the relay
// reads on and drops what its queues cannot take.
template <class SendFn>
void Measure(benchmark::State& state, SendFn send, std::vector<uint8_t> frame,
             const std::vector<Receiver*>& rx, int frames_per_iteration, uint64_t window) {
  uint64_t delivered = 0, sent_total = 0, allocated = 0, seq = 0;
  std::vector<uint64_t> base(rx.size());
  for (auto _ : state) {
    for (size_t i = 0; i < rx.size(); ++i) base[i] = rx[i]->Count();
    const uint64_t alloc_before = g_allocated.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    uint64_t sent = 0;
    for (int i = 0; i < frames_per_iteration; ++i) {
      if (window != 0 && sent >= window && !WaitFor(rx, base, sent - window + 1, 50ms)) {
        // A frame was lost: the window is reckoned afresh from what arrived.
        for (size_t k = 0; k < rx.size(); ++k) {
          const uint64_t now = rx[k]->Count();
          delivered += now - base[k];
          base[k] = now;
        }
        sent_total += sent;
        sent = 0;
      }
      Stamp(frame, seq++);
      send(frame);
      ++sent;
    }
    // The iteration lasts until the last frame arrived (not until the wait for lost ones ended).
    Clock::time_point last_arrival;
    (void)WaitFor(rx, base, sent, 200ms, &last_arrival);
    state.SetIterationTime(std::chrono::duration<double>(last_arrival - start).count());
    for (size_t k = 0; k < rx.size(); ++k) delivered += rx[k]->Count() - base[k];
    sent_total += sent;
    allocated += g_allocated.load(std::memory_order_relaxed) - alloc_before;
  }
  auto latencies = TakeLatencies(rx);
  const double expected = static_cast<double>(sent_total * rx.size());
  state.SetBytesProcessed(static_cast<int64_t>(delivered * kFrameBytes));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["lost"] = 1.0 - std::min(1.0, static_cast<double>(delivered) / expected);
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["alloc_B"] = static_cast<double>(allocated) / static_cast<double>(sent_total);

  // Single frames with nothing else in flight.
  for (int i = 0; i < kIdleFrames; ++i) {
    for (size_t k = 0; k < rx.size(); ++k) base[k] = rx[k]->Count();
    Stamp(frame, seq++);
    send(frame);
    (void)WaitFor(rx, base, 1, 50ms);
  }
  auto idle = TakeLatencies(rx);
  state.counters["idle_p50_us"] = Percentile(idle, 0.50);
  state.counters["idle_p99_us"] = Percentile(idle, 0.99);
}

// Arguments: the window.
void BM_BarePipe(benchmark::State& state) {
  auto [a, b] = net::BufferedPipe(kPipeBytes);
  Sender sender(a);
  Receiver rx(b);
  Measure(
      state, [&](const std::vector<uint8_t>& f) { sender.SendFrame(f); },
      Frame(kOwnerMAC, MemberMAC(0), 0xA9FE0001), {&rx}, kFloodFrames,
      static_cast<uint64_t>(state.range(0)));
}

// Arguments: the number of members, the window.
void BM_MemberToOwner(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  Measure(
      state, [&](const std::vector<uint8_t>& f) { rig.Member(0).SendFrame(f); },
      Frame(kOwnerMAC, MemberMAC(0), 0xA9FE0001), {&rig.OwnerRx()}, kFloodFrames,
      static_cast<uint64_t>(state.range(1)));
}

void BM_Broadcast(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  std::vector<Receiver*> rx;
  for (auto& r : rig.MemberRx()) rx.push_back(r.get());
  Measure(
      state, [&](const std::vector<uint8_t>& f) { rig.Owner().SendFrame(f); },
      Frame(kBroadcast, kOwnerMAC, 0xA9FEFFFF), rx, kStormFrames,
      static_cast<uint64_t>(state.range(1)));
}

void BM_BarePipeFanout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Sender>> senders;
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<Receiver*> rx;
  for (int i = 0; i < n; ++i) {
    auto [a, b] = net::BufferedPipe(kPipeBytes);
    senders.push_back(std::make_unique<Sender>(a));
    receivers.push_back(std::make_unique<Receiver>(b));
    rx.push_back(receivers.back().get());
  }
  Measure(
      state,
      [&](const std::vector<uint8_t>& f) {
        // One buffer written to every pipe, as the relay shares one.
        const auto buffer = protocol::FrameBuffer::Copy(f);
        for (auto& s : senders) {
          if (!s->Wire().WriteFrame(buffer)) Die("write");
        }
      },
      Frame(kBroadcast, kOwnerMAC, 0xA9FEFFFF), rx, kStormFrames,
      static_cast<uint64_t>(state.range(1)));
}

BENCHMARK(BM_BarePipe)
    ->ArgName("window")
    ->Arg(24)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberToOwner)
    ->ArgNames({"members", "window"})
    ->Args({1, 24})
    ->Args({16, 24})
    ->Args({128, 24})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePipeFanout)
    ->ArgNames({"members", "window"})
    ->Args({128, 24})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Broadcast)
    ->ArgNames({"members", "window"})
    ->Args({128, 24})
    ->Args({128, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movra::relay

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The benchmark's own threads (senders, receivers) allocate freely; only the relay's count.
  t_counted = false;
  movra::bench::RatioReporter reporter({
      {"BM_MemberToOwner/members:1/window:24/manual_time", "BM_BarePipe/window:24/manual_time"},
      {"BM_MemberToOwner/members:16/window:24/manual_time", "BM_BarePipe/window:24/manual_time"},
      {"BM_MemberToOwner/members:128/window:24/manual_time", "BM_BarePipe/window:24/manual_time"},
      {"BM_MemberToOwner/members:1/window:0/manual_time", "BM_BarePipe/window:0/manual_time"},
      {"BM_Broadcast/members:128/window:24/manual_time",
       "BM_BarePipeFanout/members:128/window:24/manual_time"},
      {"BM_Broadcast/members:128/window:0/manual_time",
       "BM_BarePipeFanout/members:128/window:24/manual_time"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
