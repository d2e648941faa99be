/*
 * Estimates how many processors a spinning thread could use without displacing other work. When a
 * sample is due, the one thread that advances the time stamp reads the running count and stores a
 * new figure; other callers return the stored one. A failed read yields the full online count.
 */
#include "facilities/spare_processors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "facilities/retry.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::spare_processors {

std::optional<unsigned> running_tasks(std::string_view loadavg) {
  // Three averages, then "R/T".
  for (int field = 0; field < 3; ++field) {
    const auto blank = loadavg.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    loadavg.remove_prefix(blank + 1);
  }
  unsigned running = 0;
  const auto* end = loadavg.data() + loadavg.size();
  const auto [stop, failure] = std::from_chars(loadavg.data(), end, running);
  // The test against `end` must precede the dereference: a text cut off after its digits has no
  // character there.
  if (failure != std::errc() || stop == end || *stop != '/') return std::nullopt;
  return running;
}

unsigned spare_of(unsigned online, unsigned running, unsigned own_spinners) noexcept {
  // Both minimums keep the unsigned subtractions from wrapping. With 8 online, 5 running and 2 own
  // spinners, 3 are others' and 5 are spare; 12 others leave 0, not a huge number.
  const unsigned others = running - std::min(running, own_spinners);
  return online - std::min(online, others);
}

std::optional<unsigned> running_tasks_now() noexcept {
  const unique_fd file(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<char, 128> text{};
  const auto length =
      retry_interrupted([&] { return ::read(file.get(), text.data(), text.size()); });
  if (length <= 0) return std::nullopt;
  return running_tasks(std::string_view(text.data(), static_cast<std::size_t>(length)));
}

unsigned online_processors() noexcept {
  static const unsigned online = [] {
    const long counted = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (counted > 0) return static_cast<unsigned>(counted);
    return std::max(1U, std::thread::hardware_concurrency());
  }();
  return online;
}

unsigned sample::spare(clock_type::time_point now, unsigned own_spinners) noexcept {
  auto due = due_.load(std::memory_order_relaxed);
  const auto ticks = now.time_since_epoch().count();
  // Only the thread that moves the time stamp on samples; the others, and
  // everyone until the next one is due, use the last figure.
  if (ticks >= due &&
      due_.compare_exchange_strong(due, ticks + interval_.count(), std::memory_order_relaxed)) {
    // The stamp has already moved, so a failed read is not retried until the next interval.
    const auto running = read_();
    spare_.store(running ? spare_of(online_, *running, own_spinners) : online_,
                 std::memory_order_relaxed);
  }
  // A caller that loses the race for the very first sample may still read the initial 0.
  return spare_.load(std::memory_order_relaxed);
}

}  // namespace quarrow::spare_processors
