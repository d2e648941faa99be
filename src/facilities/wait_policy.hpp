#pragma once
// The waiting policy: whether a thread about to sleep spins first, for how
// long, and how it looks for what it waits for. Every busy wait of the
// program is made here; nothing else decides to spin.
//
// Why spin at all: waking a thread asleep on another processor costs far more
// than the hand-offs between threads it would wait for, and a processor left
// idle may halt and be slow to wake. Why not always: a spinning thread holds
// a processor that the thread it waits for may need (a busy host, a virtual
// machine whose host is busy, a CPU quota), and burns time for nothing when
// the event comes late.
//
// A `wait_site` is one place that waits, such as the callers of one entry or
// one selector's waits for an abort. It learns from its own waits, as an
// adaptive mutex does: its spin budget grows when the event came within the
// spin and shrinks, down to none, when it did not. A spin that finds itself
// off its processor for a while (seen as a gap between two reads of the
// clock) stops at once, and its site falls to none: there is no processor to
// spare, and spinning takes one from the thread waited for. A site with no
// budget still measures its sleeping waits, and when they keep ending within
// what the largest budget would have covered it tries a spin of that length
// again; each try that falls back to none makes the next one wait for more
// such sleeps. Beyond that:
//  - only activity leads to a spin: a wait spins only when the site's
//    previous wait ended within the largest budget, so a thread at rest
//    sleeps at once and nothing polls;
//  - spinners never take the last two processors the process may use
//    (`processor_share`): one for the thread waited for, one for the rest;
//  - nor the last two that are spare on the machine at the moment
//    (`spare_processors`): a host whose processors are all busy, with
//    other work or with steal, gets no spin at all;
//  - a look that is a system call over many descriptors costs more than the
//    wake-up it could save: such a wait never spins.
// The numbers are in wait_policy.cpp, where they are defined.
//
// The mode switch: `wait_mode::adaptive` is the above; `sleep` never spins;
// `spin` gives every site the largest budget whenever activity allows, on any
// machine: it neither counts processors nor stops for a lost one, and teaches
// the sites nothing. The built-in mode is set when the program is built (the CMake
// cache variable QUARROW_WAIT_MODE, adaptive by default); tests switch it at
// run time so that both paths run anywhere.
//
// Thread safety: sites are shared by the threads that wait at them. Their
// state is a few relaxed atomics: two waits that end together may each
// overwrite what the other taught, which only makes the estimate rougher.
// A `site_wait` belongs to the one thread that makes that wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quarrow {

enum class wait_mode { sleep, spin, adaptive };

wait_mode current_wait_mode() noexcept;
// Sets the mode of every later wait and returns the one before. For tests;
// a wait in progress keeps the plan it made.
wait_mode set_wait_mode(wait_mode mode_of_later_waits) noexcept;

namespace wait_policy {

using clock_type = std::chrono::steady_clock;

// The largest spin budget of any site; also how soon a wait must have ended
// to count as activity.
std::chrono::nanoseconds largest_budget() noexcept;
// A wait whose look is a select over more descriptors than this never spins.
int most_descriptors_looked_at() noexcept;
// For tests: the adaptive mode sees `spare` spare processors on the machine,
// whatever the machine's count says; nothing: the machine's count again.
void pin_spare_processors(std::optional<unsigned> spare) noexcept;

// How a spinning wait looks for its event.
struct look {
  // An atomic flag or a try-lock: cheap, looked at again after a pause.
  static look in_memory() noexcept { return look{0}; }
  // A select that does not block, over `descriptors` descriptors.
  static look by_system_call(int descriptors) noexcept { return look{descriptors}; }

  int descriptors;  // 0: in memory
};

// How one finished wait went, as a site learns from it.
struct wait_report {
  std::chrono::nanoseconds budget;  // the spin it was given; zero: it did not spin
  bool came_in_spin;                // the event came while it spun
  std::chrono::nanoseconds length;  // from its start to the event
  // The spinner lost its processor while it spun (preempted, or its virtual
  // processor not run by the host): another thread wanted it.
  bool lost_processor = false;
};

}  // namespace wait_policy

// One place that waits. Lives as long as its owner (an entry, a selector, a
// lock); starts with no budget and no activity.
class wait_site {
 public:
  wait_site() noexcept = default;
  wait_site(const wait_site&) = delete;
  wait_site& operator=(const wait_site&) = delete;
  ~wait_site() = default;

  // The spin a wait starting now may make under the current mode; zero for
  // none. For `site_wait`, and for tests.
  [[nodiscard]] std::chrono::nanoseconds budget_for(wait_policy::look how) const noexcept;
  // Learns from one finished wait. `site_wait` reports each of its waits;
  // tests report made-up ones.
  void learn(const wait_policy::wait_report& report) noexcept;

  // The budget learnt so far, whatever the mode; for tests and traces.
  [[nodiscard]] std::chrono::nanoseconds learnt_budget() const noexcept {
    return std::chrono::nanoseconds(budget_ns_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<std::uint32_t> budget_ns_{0};
  std::atomic<bool> last_ended_soon_{false};
  // Sleeping waits short enough to try a spin again, and how many of them
  // the next try waits for.
  std::atomic<std::uint32_t> short_sleeps_{0};
  std::atomic<std::uint32_t> sleeps_before_retry_{1};
};

// One wait at a site, from its start (the object's birth, or `began`) to its
// end (the object's death, or the moment a spin saw the event). It may spin
// once, through `spin`, before the caller goes to sleep; whatever happens, it
// teaches the site how it went when it is destroyed.
class site_wait {
 public:
  explicit site_wait(wait_site& site,
                     wait_policy::look how = wait_policy::look::in_memory()) noexcept
      : site_wait(site, how, wait_policy::clock_type::now()) {}
  site_wait(wait_site& site, wait_policy::look how,
            wait_policy::clock_type::time_point began) noexcept
      : site_(site), how_(how), began_(began) {}
  site_wait(const site_wait&) = delete;
  site_wait& operator=(const site_wait&) = delete;
  ~site_wait();

  // Spins until `ready()` holds, for at most the budget the site gives this
  // wait (counted from its start) and never past `limit`; true when `ready()`
  // held. With no budget it returns false at once without looking. `ready`
  // must not throw.
  template <class Ready>
  bool spin(Ready ready,
            wait_policy::clock_type::time_point limit = wait_policy::clock_type::time_point::max());
  // The same with `held` unlocked while it spins (and only then), so that
  // other threads may change what `ready` looks at.
  template <class Ready>
  bool spin(std::unique_lock<std::mutex>& held, Ready ready,
            wait_policy::clock_type::time_point limit = wait_policy::clock_type::time_point::max());

 private:
  // Plans the spin and takes a place among the spinners; false: no spin.
  bool start_spin(wait_policy::clock_type::time_point limit) noexcept;
  // Looks until the event comes, the deadline passes or the spinner finds it
  // lost its processor, then ends the spin.
  template <class Ready>
  bool spin_until_deadline(Ready& ready);
  // Reads the clock; false when the spin should stop (deadline, lost processor).
  bool go_on() noexcept;
  // Gives the place back and notes whether the event came.
  void end_spin(bool came) noexcept;
  // One look, then the pause the policy sets before the next one.
  template <class Ready>
  bool look_once(Ready& ready) const;
  void pause() const noexcept;
  static void relax() noexcept;

  wait_site& site_;
  wait_policy::look how_;
  wait_policy::clock_type::time_point began_;
  wait_policy::clock_type::time_point deadline_{};
  wait_policy::clock_type::time_point last_look_{};  // the last reading of the clock in a spin
  bool lost_processor_ = false;
  wait_policy::clock_type::time_point came_{};  // set when a spin saw the event
  std::chrono::nanoseconds budget_{0};
  bool counted_ = false;  // holds a place among the spinners
};

template <class Ready>
bool site_wait::look_once(Ready& ready) const {
  if (ready()) return true;
  pause();
  return false;
}

template <class Ready>
bool site_wait::spin(Ready ready, wait_policy::clock_type::time_point limit) {
  if (!start_spin(limit)) return false;
  return spin_until_deadline(ready);
}

template <class Ready>
bool site_wait::spin(std::unique_lock<std::mutex>& held, Ready ready,
                     wait_policy::clock_type::time_point limit) {
  if (!start_spin(limit)) return false;
  held.unlock();
  const bool came = spin_until_deadline(ready);
  held.lock();
  return came;
}

template <class Ready>
bool site_wait::spin_until_deadline(Ready& ready) {
  // In memory the clock is read only every few looks, a read costing more
  // than a look there.
  const int looks_per_clock_read = how_.descriptors == 0 ? 32 : 1;
  bool came = false;
  do {
    for (int look = 0; look < looks_per_clock_read && !came; ++look) came = look_once(ready);
  } while (!came && go_on());
  end_spin(came);
  return came;
}

}  // namespace quarrow
