// The J2534 host as its parent sees it: the real program (movra --j2534-host) or the 32-bit host
// (natively or under qemu-i386), started over pipes on a private copy of the simulated vendor
// library, with the simulator's inspection log to look at.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "j2534/passthru_api.h"
#include "j2534/wire.h"
#include "platform/process.h"
#include "tests/support/passthru_sim/seed.h"

namespace movra::j2534host_test {

namespace fs = std::filesystem;
using j2534::Request;
using j2534::Response;
using nlohmann::json;

// How to start one build of the host.
struct HostBuild {
  std::string name;                 // "x64" or "i386"
  fs::path executable;              // the program, or qemu-i386
  std::vector<std::string> prefix;  // arguments before the host's flags
  fs::path sim;                     // the simulator build of the same architecture
};

inline bool RunsNatively(const fs::path& program) {
  auto probe =
      platform::Process::Spawn(platform::SpawnOptions{.executable = program, .args = {"--probe"}});
  if (!probe) return false;
  auto status = (*probe)->Wait(core::Context::Background());
  return status && status->Success();
}

inline HostBuild X64Build() {
  return {"x64", MOVRA_PROGRAM, {"--j2534-host"}, passthru_sim::Files().x64};
}

// None when this machine cannot build or run i386 programs.
inline std::optional<HostBuild> I386Build() {
  const std::string host = J2534HOST_PROGRAM;
  const auto& files = passthru_sim::Files();
  if (host.empty() || files.i386.empty() || files.harness_i386.empty()) return std::nullopt;
  if (RunsNatively(files.harness_i386)) return HostBuild{"i386", host, {}, files.i386};
  if (fs::exists("/usr/bin/qemu-i386"))
    return HostBuild{"i386", "/usr/bin/qemu-i386", {host}, files.i386};
  return std::nullopt;
}

// A private folder (0700) with a copy of a library in it.
class Workspace {
 public:
  Workspace() {
    char tmpl[] = "/tmp/movra-j2534host-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& Dir() const { return dir_; }
  fs::path Log() const { return dir_ / "calls.jsonl"; }
  // Copies `library` to dir/name (folders created 0755 on the way).
  fs::path Copy(const fs::path& library, const fs::path& name = "vendor.so") const {
    const fs::path target = dir_ / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(library, target, fs::copy_options::overwrite_existing);
    return target;
  }
  // The simulator's log lines, in order.
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::ifstream in(Log());
    std::string line;
    while (lines.size() < 20000 && std::getline(in, line)) lines.push_back(json::parse(line));
    return lines;
  }
  // The lines of one op ("Open", "Ioctl", ...).
  std::vector<json> Calls(std::string_view op) const {
    std::vector<json> out;
    for (json& line : Lines())
      if (line.value("op", "") == op) out.push_back(std::move(line));
    return out;
  }

 private:
  fs::path dir_;
};

// Reads a pipe with a deadline: a host that stops answering fails the test instead of hanging it.
class DeadlineReader final : public j2534::WireReader {
 public:
  DeadlineReader(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
  j2534::WireResult<size_t> Read(std::span<uint8_t> buf) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit_.count())) <= 0)
      return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream, "timed out"});
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream, "read"});
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  std::chrono::milliseconds limit_;
};

class FdWriter final : public j2534::WireWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  j2534::WireResult<size_t> Write(std::span<const uint8_t> buf) override {
    const ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n < 0) return std::unexpected(j2534::WireError{j2534::WireError::Code::kStream, "write"});
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// One running host.
class Host {
 public:
  // `flags` follow the build's prefix; the simulator runs with `script` (PTSIM_FAULTS).
  Host(const HostBuild& build, const Workspace& ws, std::vector<std::string> flags,
       const std::string& script = "", bool watch_parent = false) {
    platform::SpawnOptions options;
    options.executable = build.executable;
    options.args = build.prefix;
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    options.env = {"PTSIM_LOG=" + ws.Log().string(), "PTSIM_FAULTS=" + script};
    options.stderr_mode = platform::Stdio::kPipe;
    options.watch_parent = watch_parent;
    auto p = platform::Process::Spawn(options);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return;
    process_ = std::move(*p);
    in_ = process_->TakeStdin();
    out_ = process_->TakeStdout();
    err_ = process_->TakeStderr();
  }
  ~Host() {
    if (process_) process_->Close();
  }

  bool Started() const { return process_ != nullptr; }

  // The next response (the start-up response first); none when the stream ended or failed.
  std::optional<Response> Next() {
    DeadlineReader reader(out_.Get(), std::chrono::seconds(60));
    auto r = j2534::ReadResponse(reader);
    if (!r) return std::nullopt;
    return *r;
  }

  void Send(const Request& request) {
    FdWriter writer(in_.Get());
    auto st = j2534::WriteRequest(writer, request);
    EXPECT_TRUE(st) << st.error().text;
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(::write(in_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Sends the request (its ID drawn here) and returns the response, checked to be its answer.
  Response Call(Request request) {
    request.ID = ++last_id_;
    Send(request);
    std::optional<Response> r = Next();
    EXPECT_TRUE(r) << "no response to op " << request.Op;
    if (!r) return Response{};
    EXPECT_EQ(r->ID, request.ID);
    EXPECT_EQ(r->Op, request.Op);
    return *r;
  }

  // Closes standard input and waits (bounded) for the exit; the bytes left on standard output
  // after the last response read are returned in `rest`.
  std::optional<platform::ExitStatus> Finish(std::string* rest = nullptr) {
    in_.Reset();
    std::string left = ReadAll(out_.Get());
    if (rest) *rest = left;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    auto status = process_->Wait(ctx);
    cancel();
    // Only what is there once the host has gone: a child the vendor started may hold the pipe.
    stderr_ = ReadAll(err_.Get(), 0);
    if (!status) return std::nullopt;
    return *status;
  }
  const std::string& Stderr() const { return stderr_; }
  platform::Process& Process() { return *process_; }

 private:
  static std::string ReadAll(int fd, int wait_ms = 60000) {
    std::string out;
    char buf[4096];
    for (int rounds = 0; rounds < 4096; ++rounds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  std::unique_ptr<platform::Process> process_;
  platform::UniqueFd in_, out_, err_;
  uint64_t last_id_ = 0;
  std::string stderr_;
};

// The simulator logs bytes that are not printable ASCII as \u00XX: the raw bytes again.
inline std::string LoggedBytes(const json& value) {
  std::string out;
  const std::string text = value.get<std::string>();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b == 0xC2 || b == 0xC3) {
      out.push_back(
          static_cast<char>(((b & 0x03) << 6) | (static_cast<uint8_t>(text[++i]) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// Request builders.
inline Request Op(uint32_t op, uint32_t handle = 0) {
  Request r;
  r.Op = op;
  r.Handle = handle;
  return r;
}
inline Request Connect(uint32_t device, uint32_t protocol, uint32_t baud, uint32_t flags = 0) {
  Request r = Op(j2534::kOpConnect, device);
  r.Protocol = protocol;
  r.Rate = baud;
  r.Flags = flags;
  return r;
}
inline Request Ioctl(uint32_t handle, uint32_t id) {
  Request r = Op(j2534::kOpIoctl, handle);
  r.Ioctl = id;
  return r;
}
inline j2534::Message Msg(uint32_t protocol, std::vector<uint8_t> data, uint32_t tx_flags = 0) {
  return j2534::Message{protocol, 0, tx_flags, 0, 0, std::move(data)};
}

}  // namespace movra::j2534host_test
