#include "facilities/wait_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "facilities/processor_share.hpp"
#include "facilities/spare_processors.hpp"

// The build names the mode (the CMake cache variable QUARROW_WAIT_MODE), and
// a benchmark build may change the largest budget (QUARROW_LARGEST_SPIN_US).
#ifndef QUARROW_WAIT_MODE
#error "QUARROW_WAIT_MODE (sleep, spin or adaptive) comes from the build"
#endif
#ifndef QUARROW_LARGEST_SPIN_US
#define QUARROW_LARGEST_SPIN_US 400
#endif

namespace quarrow {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using wait_policy::clock_type;

constexpr wait_mode built_in_mode = wait_mode::QUARROW_WAIT_MODE;

// The largest budget, and how soon a wait must end to count as activity. A
// hand-off between two running threads takes a few microseconds, and the
// wake-up of a sleeping one tens; but a processor left idle halts and is
// slow to wake, so the threads on a request's road are fastest when they
// stay on their processors through the gap until the next request of the
// same client (one to three hundred microseconds on loopback). That costs
// processor time, bought only while the machine has processors to spare
// (the count below); a budget of one wake-up (50 µs) costs half as much
// per request and is as slow as no spin at all. A wait longer than this is
// rest.
constexpr nanoseconds largest = microseconds(QUARROW_LARGEST_SPIN_US);
// A budget below this saves nothing: it falls to none.
constexpr nanoseconds smallest = microseconds(2);
// A spin that saw its event doubles the budget; one that did not halves it,
// so a site whose events come late stops spinning within eight waits. A
// steeper fall (a quarter) let one client's sites drop to none after a few
// late requests and stay there: the same load ran at either of two speeds.
constexpr int growth = 2;
constexpr int shrink = 2;
// A site that keeps falling back to none waits for twice as many short
// sleeps before each new try, up to this many.
constexpr std::uint32_t most_sleeps_before_retry = 64;
// A select that does not block costs about a microsecond: looked at every
// two, and never over more descriptors than this.
constexpr microseconds system_call_interval(2);
constexpr int most_descriptors = 8;
// Between two readings of the clock a spinner makes a few looks, about a
// microsecond of work; a gap longer than this means it was off its processor.
constexpr microseconds lost_processor_gap(20);
// Processors that spinners leave to the thread waited for and to the rest.
constexpr unsigned processors_kept_free = 2;
// How old the count of spare processors may grow before a thread about to
// spin takes the next one: a machine that turns busy stops the spins within
// this, and a sample (about 7 µs) costs well under a thousandth of one
// processor.
constexpr std::chrono::milliseconds spare_sample_interval(25);

static_assert(largest >= smallest, "the largest budget is below the smallest");
static_assert(largest.count() <= UINT32_MAX, "a budget must fit a site's atomic");

std::atomic<wait_mode> mode{built_in_mode};
std::atomic<unsigned> spinners{0};
// What the tests make the machine's count of spare processors say; below
// zero: the machine's own count.
std::atomic<int> pinned_spare{-1};

unsigned less_kept_free(unsigned processors) noexcept {
  return processors > processors_kept_free ? processors - processors_kept_free : 0U;
}

// What the process may use, read once, at the first spin that it could stop.
unsigned usable_spinners() noexcept {
  static const unsigned at_most = [] {
    try {
      return less_kept_free(processor_share::usable_processors());
    } catch (...) {
      return 0U;  // what cannot be counted is not spun on
    }
  }();
  return at_most;
}

spare_processors::sample& machine_sample() noexcept {
  static spare_processors::sample machine(spare_processors::running_tasks_now,
                                          spare_processors::online_processors(),
                                          spare_sample_interval);
  return machine;
}

// How many spinners may run now, `spinning` (the caller's among them) being
// this process's: no more than the process may use, nor than the machine
// has spare at the moment.
unsigned spinners_allowed(clock_type::time_point now, unsigned spinning) noexcept {
  const int pinned = pinned_spare.load(std::memory_order_relaxed);
  const unsigned spare =
      pinned >= 0 ? static_cast<unsigned>(pinned) : machine_sample().spare(now, spinning);
  return std::min(usable_spinners(), less_kept_free(spare));
}

std::uint32_t as_budget(nanoseconds budget) {
  return static_cast<std::uint32_t>(std::clamp(budget, nanoseconds::zero(), largest).count());
}

}  // namespace

wait_mode current_wait_mode() noexcept { return mode.load(std::memory_order_relaxed); }
wait_mode set_wait_mode(wait_mode mode_of_later_waits) noexcept {
  return mode.exchange(mode_of_later_waits);
}
void wait_policy::pin_spare_processors(std::optional<unsigned> spare) noexcept {
  pinned_spare.store(spare ? static_cast<int>(std::min(*spare, 1024U)) : -1,
                     std::memory_order_relaxed);
}

nanoseconds wait_policy::largest_budget() noexcept { return largest; }
int wait_policy::most_descriptors_looked_at() noexcept { return most_descriptors; }

nanoseconds wait_site::budget_for(wait_policy::look how) const noexcept {
  const wait_mode now = current_wait_mode();
  if (now == wait_mode::sleep || how.descriptors > most_descriptors) return {};
  if (!last_ended_soon_.load(std::memory_order_relaxed)) return {};
  return now == wait_mode::spin ? largest : learnt_budget();
}

void wait_site::learn(const wait_policy::wait_report& report) noexcept {
  last_ended_soon_.store(report.length <= largest, std::memory_order_relaxed);
  if (current_wait_mode() != wait_mode::adaptive) return;
  const nanoseconds learnt = learnt_budget();
  const std::uint32_t retry = sleeps_before_retry_.load(std::memory_order_relaxed);
  if (report.budget.count() > 0) {
    short_sleeps_.store(0, std::memory_order_relaxed);
    if (report.came_in_spin && !report.lost_processor) {
      budget_ns_.store(as_budget(std::max(smallest, learnt * growth)), std::memory_order_relaxed);
      sleeps_before_retry_.store(std::max(1U, retry / 2), std::memory_order_relaxed);
      return;
    }
    const nanoseconds less = report.lost_processor ? nanoseconds::zero() : learnt / shrink;
    budget_ns_.store(less < smallest ? 0 : as_budget(less), std::memory_order_relaxed);
    if (less < smallest)
      sleeps_before_retry_.store(std::min(most_sleeps_before_retry, retry * 2),
                                 std::memory_order_relaxed);
    return;
  }
  // A sleeping wait: only a site with no budget learns from it, and only
  // when the largest budget would have covered it.
  if (learnt.count() > 0 || report.length > largest) return;
  if (short_sleeps_.fetch_add(1, std::memory_order_relaxed) + 1 < retry) return;
  short_sleeps_.store(0, std::memory_order_relaxed);
  budget_ns_.store(as_budget(std::max(smallest, report.length)), std::memory_order_relaxed);
}

site_wait::~site_wait() {
  const bool came = came_ != clock_type::time_point{};
  const auto end = came ? came_ : clock_type::now();
  site_.learn(
      {budget_, came, std::chrono::duration_cast<nanoseconds>(end - began_), lost_processor_});
}

bool site_wait::start_spin(clock_type::time_point limit) noexcept {
  budget_ = site_.budget_for(how_);
  if (budget_.count() <= 0) return false;
  last_look_ = clock_type::now();
  if (current_wait_mode() == wait_mode::adaptive) {
    const unsigned ahead = spinners.fetch_add(1, std::memory_order_relaxed);
    if (ahead >= spinners_allowed(last_look_, ahead + 1)) {
      spinners.fetch_sub(1, std::memory_order_relaxed);
      budget_ = {};
      return false;
    }
    counted_ = true;
  }
  deadline_ = std::min(limit, began_ + budget_);
  return true;
}

bool site_wait::go_on() noexcept {
  const auto now = clock_type::now();
  lost_processor_ = now - std::exchange(last_look_, now) > lost_processor_gap;
  // A forced spin (not counted among the spinners) goes on all the same.
  return !(lost_processor_ && counted_) && now < deadline_;
}

void site_wait::end_spin(bool came) noexcept {
  if (std::exchange(counted_, false)) spinners.fetch_sub(1, std::memory_order_relaxed);
  if (came) came_ = clock_type::now();
}

void site_wait::pause() const noexcept {
  if (how_.descriptors == 0) {
    relax();
    return;
  }
  const auto next = clock_type::now() + system_call_interval;
  while (clock_type::now() < next) relax();
}

void site_wait::relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace quarrow
