// The share of the measurement's time that the hypervisor took from the CPUs this benchmark may
// run on (the "steal" column of /proc/stat): on a virtual machine a vCPU that is not running when
// a wake-up reaches it delays that hand-over by as long as the host keeps it off, so a latency
// tail is read together with this figure. Zero on bare metal.
//
// Header-only: each end-to-end benchmark includes it.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace movra::bench {

class StealMeter {
 public:
  void Begin() { start_ = Read(); }
  // Stolen time since Begin over the time of the CPUs counted (percent), and how many there were.
  double Percent() const {
    const Sample end = Read();
    const double total = static_cast<double>(end.total - start_.total);
    return total > 0 ? 100.0 * static_cast<double>(end.steal - start_.steal) / total : 0;
  }
  int Cpus() const { return Read().cpus; }

 private:
  struct Sample {
    uint64_t steal = 0;
    uint64_t total = 0;  // every column, steal included
    int cpus = 0;
  };

  // The counters of the CPUs in this process's affinity mask.
  static Sample Read() {
    Sample s;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return s;
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
        continue;
      }
      std::istringstream fields(line.substr(3));
      int cpu = -1;
      fields >> cpu;
      if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask)) continue;
      ++s.cpus;
      // user nice system idle iowait irq softirq steal (guest time is inside user already).
      uint64_t v = 0;
      for (int i = 0; i < 8 && fields >> v; ++i) {
        s.total += v;
        if (i == 7) s.steal += v;
      }
    }
    return s;
  }

  Sample start_;
};

}  // namespace movra::bench
