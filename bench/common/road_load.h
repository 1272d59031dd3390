// What a road costs the machine while it carries a measurement: the CPU time (user + system) of
// its processes over the wall time of the measurement (the cores it used), and the voluntary
// context switches of their threads (each one a sleep and a wake-up).
//
// The road's processes are found in /proc: this benchmark's own process where the road runs in it
// too (Movra.so, an in-process relay), and every process below it whose executable's file name is
// one of the road's programs, with everything below those (a host process, a network helper).
// Tools the benchmark runs (iperf3, ping, the shells) are not the road and are not counted.
//
// Header-only: each end-to-end benchmark includes it.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace movra::bench {

// What the road used over one measurement.
struct Load {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user + system of every road process
  uint64_t voluntary = 0;  // voluntary context switches of their threads
  double Cores() const { return wall_seconds > 0 ? cpu_seconds / wall_seconds : 0; }
  // Per thousand of `units` (frames, calls) handled in the measurement; negative when none was.
  double VoluntaryPerThousand(uint64_t units) const {
    return units > 0 ? 1000.0 * static_cast<double>(voluntary) / static_cast<double>(units) : -1;
  }
};

namespace roadload {

inline std::vector<int> NumericEntries(const std::string& dir) {
  std::vector<int> ids;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<int>(id));
  }
  ::closedir(d);
  return ids;
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses:
// the last ')' ends it); field 3 (state) is fields[0].
inline std::vector<std::string> StatFields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

inline int ParentOf(int pid) {
  const auto f = StatFields(pid);
  return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
}

// utime + stime (fields 14 and 15) in seconds: every thread of the process, the ended ones too.
inline double CPUSeconds(int pid) {
  const auto f = StatFields(pid);
  if (f.size() < 13) return 0;
  const double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline uint64_t VoluntarySwitches(const std::string& status_file) {
  std::ifstream in(status_file);
  for (std::string line; std::getline(in, line);) {
    static constexpr char kKey[] = "voluntary_ctxt_switches:";
    if (line.rfind(kKey, 0) == 0) return std::strtoull(line.c_str() + sizeof kKey - 1, nullptr, 10);
  }
  return 0;
}

inline std::string ExecutableName(int pid) {
  char target[4096];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<size_t>(n));
  if (path.size() > 10 && path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return path.substr(path.rfind('/') + 1);
}

}  // namespace roadload

class RoadLoad {
 public:
  using Clock = std::chrono::steady_clock;

  // programs: the file names of the road's executables; with_self: the road runs in this process
  // too.
  RoadLoad(std::set<std::string> programs, bool with_self)
      : programs_(std::move(programs)), with_self_(with_self) {}

  // Starts a measurement.
  void Begin() {
    begin_ = Take();
    began_ = Clock::now();
  }

  // Ends it: what the road used since Begin. A process or thread that started in between counts
  // from zero; one that ended in between is missing (the roads keep theirs for the whole run).
  Load End() {
    const Sample end = Take();
    Load load;
    load.wall_seconds = std::chrono::duration<double>(Clock::now() - began_).count();
    for (const auto& [pid, cpu] : end.cpu) {
      auto before = begin_.cpu.find(pid);
      load.cpu_seconds += cpu - (before == begin_.cpu.end() ? 0 : before->second);
    }
    for (const auto& [tid, switches] : end.voluntary) {
      auto before = begin_.voluntary.find(tid);
      const uint64_t from = before == begin_.voluntary.end() ? 0 : before->second;
      if (switches >= from) load.voluntary += switches - from;
    }
    return load;
  }

  // "name (pid), ..." of the processes counted now, to show what a figure covers.
  std::string Describe() const {
    std::string out;
    for (int pid : Processes()) {
      if (!out.empty()) out += ", ";
      out += roadload::ExecutableName(pid) + " (" + std::to_string(pid) + ")";
    }
    return out;
  }

 private:
  struct Sample {
    std::map<int, double> cpu;          // per process
    std::map<int, uint64_t> voluntary;  // per thread
  };

  // This process (with_self) and the road's programs below it, with their descendants.
  std::vector<int> Processes() const {
    std::map<int, std::vector<int>> children;
    for (int pid : roadload::NumericEntries("/proc"))
      children[roadload::ParentOf(pid)].push_back(pid);
    std::vector<int> road;
    if (with_self_) road.push_back(::getpid());
    // Depth first below this process: a road program takes its whole subtree along.
    std::vector<std::pair<int, bool>> stack{{::getpid(), false}};
    while (!stack.empty()) {
      auto [pid, in_road] = stack.back();
      stack.pop_back();
      for (int child : children[pid]) {
        const bool counted = in_road || programs_.count(roadload::ExecutableName(child)) > 0;
        if (counted) road.push_back(child);
        stack.emplace_back(child, counted);
      }
    }
    return road;
  }

  Sample Take() const {
    Sample s;
    for (int pid : Processes()) {
      s.cpu[pid] = roadload::CPUSeconds(pid);
      const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
      for (int tid : roadload::NumericEntries(tasks))
        s.voluntary[tid] =
            roadload::VoluntarySwitches(tasks + "/" + std::to_string(tid) + "/status");
    }
    return s;
  }

  std::set<std::string> programs_;
  bool with_self_;
  Sample begin_;
  Clock::time_point began_;
};

}  // namespace movra::bench
