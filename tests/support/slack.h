// Upper time bounds for tests. A bound that says "this was quick" is scaled by how much slower the
// build and the machine make the same code: about 3x under TSan, 2x under ASan, and 1.5x more on a
// machine with two cores or fewer, where the test's threads share them with the tests that run
// beside it. Lower bounds ("it waited at least...") are never scaled.
#pragma once

#include <sched.h>

#include <chrono>

namespace movra::testtime {

inline double SlackFactor() {
  double factor = 1;
#if defined(__SANITIZE_THREAD__)
  factor = 3;
#elif defined(__SANITIZE_ADDRESS__)
  factor = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  factor = 3;
#elif __has_feature(address_sanitizer)
  factor = 2;
#endif
#endif
  // The cores this process may run on (a taskset or a container can give it fewer than the
  // machine has).
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) <= 2) factor *= 1.5;
  return factor;
}

// `bound` scaled for this build and machine.
template <class Rep, class Period>
std::chrono::milliseconds Slack(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::milliseconds(static_cast<long long>(
      std::chrono::duration<double, std::milli>(bound).count() * SlackFactor()));
}

}  // namespace movra::testtime
