#pragma once
// A short, bounded busy wait before a thread goes to sleep.
//
// On these machines the wake-up of a thread asleep on another processor costs
// tens of microseconds, far more than the hand-offs and short bodies of one
// request. So right after activity a waiting thread first spins, with a pause
// instruction between looks, for at most `spin_budget`; then it sleeps as
// before. An idle thread never spins. Where the other side of a hand-off may
// need the spinner's own processor (fewer than four), nobody spins.

#include <chrono>
#include <thread>

namespace quarrow::spin {

using clock_type = std::chrono::steady_clock;

inline const std::chrono::microseconds spin_budget = std::thread::hardware_concurrency() >= 4
                                                         ? std::chrono::microseconds(200)
                                                         : std::chrono::microseconds(0);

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
