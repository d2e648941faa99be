#pragma once
// A short, bounded busy wait before a thread goes to sleep.
//
// On these machines the wake-up of a thread asleep on another processor costs
// tens of microseconds, far more than the hand-offs and short bodies of one
// request. So right after activity a waiting thread first spins, with a pause
// instruction between looks, for at most `spin_budget`; then it sleeps as
// before. An idle thread never spins. Up to three threads of the server spin
// while a fourth works, and a local client needs a processor too: with fewer
// than six processors to run on the spinners take the time of the threads
// they wait for, so nobody spins.

#include <sched.h>

#include <chrono>
#include <thread>

namespace quarrow::spin {

using clock_type = std::chrono::steady_clock;

// The processors the process may run on: its affinity mask, which taskset
// and cpusets narrow, unlike the count of processors online.
inline unsigned usable_processors() noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    return static_cast<unsigned>(CPU_COUNT(&mask));
  return std::thread::hardware_concurrency();  // more processors than the mask can name
}

inline const std::chrono::microseconds spin_budget =
    usable_processors() >= 6 ? std::chrono::microseconds(200) : std::chrono::microseconds(0);

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spins until `ready()` holds or `until` passes, and says which; the clock is
// read only every few rounds, a read costing more than a pause.
template <class Ready>
bool until(Ready ready, clock_type::time_point deadline) {
  for (;;) {
    for (int round = 0; round < 32; ++round) {
      if (ready()) return true;
      relax();
    }
    if (clock_type::now() >= deadline) return ready();
  }
}

}  // namespace quarrow::spin
