#pragma once
// How many of the machine's processors are spare at this moment: idle, or
// held by one of this process's own spinners, which would give it up.
//
// The affinity mask and a quota (processor_share) say what the process may
// use, not what is free: on a host where every processor is busy a spinning
// thread takes its time from the thread it waits for. The count comes from
// the number of tasks running or ready to run on the whole machine, the "R"
// of the fourth field "R/T" of /proc/loadavg; it includes the reading thread
// itself and the spinners of this process. Reading it costs an open, a read
// and a close (about 7 µs on this virtual machine, a third of what
// /proc/stat costs), so it is sampled rarely, and only by a thread about to spin: an
// idle process reads nothing and runs no timer. The descriptor is held for
// the length of the read only. Where the count cannot be read (a service
// whose /proc shows only processes, a descriptor limit reached) nothing is
// known of the machine: every processor counts as spare, and what the
// process may use is the only limit.
//
// The parsing and the count are pure functions; `sample` keeps the last
// figure and decides who refreshes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarrow::spare_processors {

// The running count of a /proc/loadavg text ("0.25 0.63 1.80 2/250 32257"
// gives 2), or nothing when the text is not one.
std::optional<unsigned> running_tasks(std::string_view loadavg);

// Processors idle or held by `own_spinners`, of `online`, when `running`
// tasks (the own spinners and the reader among them) are running or ready.
unsigned spare_of(unsigned online, unsigned running, unsigned own_spinners) noexcept;

// The running count of the machine now, read from /proc/loadavg.
std::optional<unsigned> running_tasks_now() noexcept;
// The processors online, read once.
unsigned online_processors() noexcept;

// The last sampled figure, shared by every thread that spins.
//
// `spare` gives the figure of the last sample; the first caller to find it
// older than the interval (the very first caller included) takes the next
// sample itself before answering, and every other caller meanwhile gets the
// last figure. Thread-safe and lock-free: one atomic time stamp says who
// samples, one atomic holds the figure.
class sample {
 public:
  using clock_type = std::chrono::steady_clock;
  // Tasks running now; nothing when that cannot be read.
  using reader = std::optional<unsigned> (*)() noexcept;

  sample(reader read, unsigned online, clock_type::duration interval) noexcept
      : read_(read), online_(online), interval_(interval) {}
  sample(const sample&) = delete;
  sample& operator=(const sample&) = delete;
  ~sample() = default;

  // Spare processors as sampled; `own_spinners` is the count of this
  // process's spinners at `now`, used only if this call takes the sample.
  unsigned spare(clock_type::time_point now, unsigned own_spinners) noexcept;

 private:
  reader read_;
  unsigned online_;
  clock_type::duration interval_;
  // When the next sample is due, in ticks of the clock since its epoch.
  std::atomic<clock_type::rep> due_{clock_type::time_point::min().time_since_epoch().count()};
  std::atomic<unsigned> spare_{0};
};

}  // namespace quarrow::spare_processors
