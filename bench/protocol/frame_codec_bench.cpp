// Link frame codec against a raw memcpy of the same bytes, side by side in one run.
//
// For Ethernet frames of 64, 1,514 and 9,000 bytes, for a "ping" and for a "j2534_request" with
// a payload of 4 KB (an ISO 15765 WriteMsgs; "j2534"):
//   memcpy   copy of the link frame's bytes (header and body) into a buffer of its own
//   encode   a Write from a raw frame (one buffer built and copied into) onto a stream
//   forward  WriteFrame of a buffer that was read or built before: the relay's forwarding path
//   decode   Read of one link frame from a stream
// The streams do the least a stream can: the writer accepts and drops the bytes, the reader
// copies the next bytes of one link frame, again and again. After the usual table the run prints
// each case's time as a multiple of the memcpy of the same size (with --benchmark_repetitions=N,
// of the medians).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace movra::protocol {
namespace {

class DiscardStream : public net::Conn {
 public:
  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail(core::ErrEOF()); }
  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    benchmark::DoNotOptimize(buf.data());
    return buf.size();
  }
  core::Status Close() override { return core::Ok(); }
  core::Status CloseWrite() override { return core::Ok(); }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
};

// Hands out one link frame's bytes over and over.
class RepeatStream : public DiscardStream {
 public:
  explicit RepeatStream(std::vector<uint8_t> wire) : wire_(std::move(wire)) {}
  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), wire_.size() - pos_);
    std::memcpy(buf.data(), wire_.data() + pos_, n);
    pos_ = (pos_ + n) % wire_.size();
    return n;
  }

 private:
  std::vector<uint8_t> wire_;
  size_t pos_ = 0;
};

Message Ping() {
  Message m;
  m.Kind = kKindPing;
  return m;
}

std::vector<uint8_t> RawFrame(size_t n) {
  std::vector<uint8_t> frame(n);
  for (size_t i = 0; i < n; ++i) frame[i] = static_cast<uint8_t>(i * 31 + 7);
  return frame;
}

// The link frame of m, as Write puts it on a stream.
std::vector<uint8_t> WireOf(const Message& m) {
  struct Capture : DiscardStream {
    std::vector<uint8_t> bytes;
    core::Result<size_t> Write(std::span<const uint8_t> buf) override {
      bytes.assign(buf.begin(), buf.end());
      return buf.size();
    }
  };
  auto capture = std::make_shared<Capture>();
  if (!Conn(capture).Write(m)) std::abort();
  return capture->bytes;
}

Message FrameMessage(size_t n) {
  Message m;
  m.Kind = kKindFrame;
  m.Frame = FrameBuffer::Copy(RawFrame(n));
  return m;
}

void Memcpy(benchmark::State& state, std::vector<uint8_t> src) {
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void EncodeFrame(benchmark::State& state, size_t n) {
  const std::vector<uint8_t> raw = RawFrame(n);
  Conn conn(std::make_shared<DiscardStream>());
  for (auto _ : state) {
    Message m;
    m.Kind = kKindFrame;
    m.Frame = FrameBuffer::Copy(raw);
    if (!conn.Write(m)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n + kHeaderBytes));
}

void ForwardFrame(benchmark::State& state, size_t n) {
  const FrameBuffer frame = FrameBuffer::Copy(RawFrame(n));
  Conn conn(std::make_shared<DiscardStream>());
  for (auto _ : state) {
    if (!conn.WriteFrame(frame)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n + kHeaderBytes));
}

void EncodePing(benchmark::State& state) {
  Conn conn(std::make_shared<DiscardStream>());
  for (auto _ : state) {
    if (!conn.Write(Ping())) state.SkipWithError("write failed");
  }
}

Message J2534Request() {
  Message m;
  m.Kind = kKindJ2534Request;
  m.PeerID = "b-1";
  m.RequestID = 12345;
  m.Opcode = 8;
  m.Payload = RawFrame(4096);
  return m;
}

void EncodeJ2534(benchmark::State& state) {
  Conn conn(std::make_shared<DiscardStream>());
  const Message m = J2534Request();
  for (auto _ : state) {
    if (!conn.Write(m)) state.SkipWithError("write failed");
  }
}

void Decode(benchmark::State& state, std::vector<uint8_t> wire) {
  Conn conn(std::make_shared<RepeatStream>(wire));
  for (auto _ : state) {
    auto m = conn.Read();
    if (!m) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// Keeps each run's time per iteration, to print the ratios after the table.
// With --benchmark_repetitions the median of the repetitions is used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios(const std::vector<std::string>& sizes) const {
    std::printf("\nTime as a multiple of memcpy of the same bytes (same run):\n");
    std::printf("%-8s %10s %10s %10s\n", "size", "encode", "forward", "decode");
    for (const std::string& size : sizes) {
      const double base = Get("memcpy/" + size);
      auto ratio = [&](const std::string& name) {
        const double t = Get(name + "/" + size);
        char out[32] = "-";
        if (base > 0 && t > 0) std::snprintf(out, sizeof out, "%.1fx", t / base);
        return std::string(out);
      };
      std::printf("%-8s %10s %10s %10s\n", size.c_str(), ratio("encode").c_str(),
                  ratio("forward").c_str(), ratio("decode").c_str());
    }
  }

 private:
  double Get(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace
}  // namespace movra::protocol

int main(int argc, char** argv) {
  using namespace movra::protocol;
  std::vector<std::string> sizes;
  for (size_t n : {size_t{64}, size_t{1514}, size_t{9000}}) {
    const std::string size = std::to_string(n);
    sizes.push_back(size);
    const std::vector<uint8_t> wire = WireOf(FrameMessage(n));
    benchmark::RegisterBenchmark(("memcpy/" + size).c_str(), Memcpy, wire);
    benchmark::RegisterBenchmark(("encode/" + size).c_str(), EncodeFrame, n);
    benchmark::RegisterBenchmark(("forward/" + size).c_str(), ForwardFrame, n);
    benchmark::RegisterBenchmark(("decode/" + size).c_str(), Decode, wire);
  }
  sizes.push_back("ping");
  const std::vector<uint8_t> ping = WireOf(Ping());
  benchmark::RegisterBenchmark("memcpy/ping", Memcpy, ping);
  benchmark::RegisterBenchmark("encode/ping", EncodePing);
  benchmark::RegisterBenchmark("decode/ping", Decode, ping);
  sizes.push_back("j2534");
  const std::vector<uint8_t> rpc = WireOf(J2534Request());
  benchmark::RegisterBenchmark("memcpy/j2534", Memcpy, rpc);
  benchmark::RegisterBenchmark("encode/j2534", EncodeJ2534);
  benchmark::RegisterBenchmark("decode/j2534", Decode, rpc);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(sizes);
  benchmark::Shutdown();
  return 0;
}
