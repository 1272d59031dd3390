// What both drivers share: one JSON object per line on standard output, written by a thread of
// its own so that a Manager's event sink never waits for the reader, and the event's line.
//
// A line of an event: {"event": kind, "status", "code", "device", "ip", "members": [{"ip", "mac",
// "status"}], "log": the last log line, "rx", "tx": frames, "drops": the snapshot's dropped frames
// by place}. Other lines carry "event" too.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/drops.h"
#include "core/json.h"
#include "endpoint/snapshot.h"
#include "harness.h"
#include "netadapter/netadapter.h"

namespace movra::ethe2e {

class Printer {
 public:
  Printer() : thread_([this] { Run(); }) {}
  ~Printer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Print(const core::Json& line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line.dump() + "\n");
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !lines_.empty(); });
      while (!lines_.empty()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        lock.unlock();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        lock.lock();
      }
      if (done_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool done_ = false;
  std::thread thread_;
};

inline core::Json DropsJson(const core::DropCounts& drops) {
  core::Json out = core::Json::object();
  for (size_t i = 0; i < core::kDropPoints; ++i)
    out[std::string(core::DropPointName(static_cast<core::DropPoint>(i)))] = drops.at[i];
  return out;
}

inline core::Json EventLine(const endpoint::Event& event) {
  const endpoint::Snapshot& s = event.Snapshot;
  core::Json members = core::Json::array();
  for (const auto& m : s.Members)
    members.push_back({{"ip", m.IP}, {"mac", m.MAC}, {"status", m.Status}});
  return {{"event", event.Kind},
          {"status", s.Status},
          {"code", s.ErrorCode},
          {"device", s.DeviceName},
          {"ip", s.AssignedIP},
          {"members", std::move(members)},
          {"log", s.Logs.empty() ? std::string() : s.Logs.back().Message},
          {"rx", s.Stats.RxFrames},
          {"tx", s.Stats.TxFrames},
          {"drops", DropsJson(s.Drops)}};
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// NETNS "-": started inside the namespace already (as an unprivileged user, who may not join
// one). MOVRA_NETHELPER names the network helper such a run uses (tests/punch_nat/unprivileged.h).
inline core::Status EnterNetns(const std::string& ns) {
  if (ns == "-") return core::Ok();
  return punchnat::JoinNetns(ns);
}

inline netadapter::Options AdapterOptions() {
  netadapter::Options options;
  if (const char* helper = std::getenv("MOVRA_NETHELPER")) options.helper.executable = helper;
  return options;
}

// The driver's first line: {"event":"start","capeff": its effective capabilities (hex)}.
inline core::Json StartLine() {
  std::ifstream status("/proc/self/status");
  std::string capeff;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("CapEff:")) capeff = line.substr(line.find_first_not_of(" \t", 7));
  return {{"event", "start"}, {"capeff", capeff}};
}

}  // namespace movra::ethe2e
