#include "facilities/placement.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "facilities/processor_share.hpp"
#include "facilities/retry.hpp"
#include "facilities/unique_fd.hpp"

// The build names the layout (the CMake cache variable QUARROW_PLACEMENT).
#ifndef QUARROW_PLACEMENT
#error "QUARROW_PLACEMENT (off, one or split) comes from the build"
#endif

namespace quarrow::placement {
namespace {

using clock_type = std::chrono::steady_clock;

// Other work holds the processor when the road's threads waited to run for
// more than this share of the time, longer than they ran, and while they ran
// for less than this share of it. The threads of one processor wait for each
// other too, but for less than they run when they hand a request on, and a
// processor they keep busy themselves has no room for other work to take.
constexpr double most_waited_share = 0.10;

std::atomic<layout> planned_layout{layout::QUARROW_PLACEMENT};

constexpr std::size_t group_count = 2;
constexpr int let_go = -1;  // a group held to the whole mask

std::size_t index_of(group g) noexcept { return static_cast<std::size_t>(g); }

// Everything below is guarded by `mutex`; `active` and `next_look` are read
// without it on the dispatcher's way, to keep a look that is not due cheap.
std::mutex mutex;
std::atomic<bool> active{false};
std::atomic<clock_type::rep> next_look{0};

struct plan_state {
  bool made = false;
  bool refused = false;
  bool yielded = false;  // someone else changed a member's mask
  layout chosen = layout::off;
  cpu_set_t mask{};       // the process's mask when the plan was made
  std::vector<int> cpus;  // its processors, in order
  std::array<int, group_count> processor{let_go, let_go};
};

struct look_state {
  bool have_baseline = false;
  schedule_figures baseline;
  clock_type::time_point at{};
  bool road_let_go = false;    // let go for this interval, to be held again next
  bool just_held = false;      // held again at the last look
  bool serving_first = false;  // the listener's turn after the serving threads'
  std::chrono::milliseconds interval = look_interval;
};

// A member thread, and the set that placement last gave it: a mask that is
// no longer that set was changed by someone else (a user's taskset, a service
// manager), whose choice placement then leaves as it is.
struct member_state {
  pid_t thread;
  group joined;
  cpu_set_t given;
  turn taken;
};

plan_state plan;
look_state looks;
std::vector<member_state> members;

cpu_set_t set_for(int processor) noexcept {
  if (processor == let_go) return plan.mask;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<unsigned>(processor), &one);
  return one;
}

// The attributes of sched_setattr, which the C library does not declare.
struct scheduling_attributes {
  std::uint32_t size = sizeof(scheduling_attributes);
  std::uint32_t policy = SCHED_OTHER;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime_ns = 0;  // for SCHED_OTHER: the time slice asked for
  std::uint64_t deadline_ns = 0;
  std::uint64_t period_ns = 0;
};
// The one flag of a thread's attributes that placement passes on as it was.
constexpr std::uint64_t reset_on_fork = 0x01;

// Asks for the time slice `slice` for `thread`, which keeps its share of the
// processor but lets it take the processor back from a task of a longer
// slice sooner when it wakes. Only a thread of the ordinary policy is
// changed, its nice value kept: a policy that a user or a service manager
// chose (idle, batch, real time) stays. A kernel that does not know the
// requests, or a filter that denies them, leaves the thread as it was.
void ask_slice(pid_t thread, std::chrono::microseconds slice) noexcept {
  scheduling_attributes attributes;
  if (::syscall(SYS_sched_getattr, thread, &attributes, sizeof attributes, 0) != 0) return;
  if (attributes.policy != SCHED_OTHER) return;
  attributes.size = sizeof attributes;
  attributes.flags &= reset_on_fork;
  attributes.runtime_ns = std::chrono::nanoseconds(slice).count();
  (void)::syscall(SYS_sched_setattr, thread, &attributes, 0);
}

std::chrono::microseconds slice_of(turn taken) noexcept {
  return taken == turn::after_serving && looks.serving_first ? slice_after_serving : shortest_slice;
}

void set_serving_first(bool on) noexcept {
  if (on == looks.serving_first) return;
  looks.serving_first = on;
  for (const auto& one : members) {
    if (one.taken == turn::after_serving) ask_slice(one.thread, slice_of(one.taken));
  }
}

void stop_placing() noexcept {
  plan.yielded = true;
  active = false;
}

// Holds `thread` to `processor`; a refusal ends placement. A member whose
// mask is not what placement gave it is left as it is, and placement stops:
// never a set wider than someone else chose.
void hold(member_state& held, int processor) noexcept {
  if (plan.refused || plan.yielded) return;
  cpu_set_t now;
  CPU_ZERO(&now);
  if (::sched_getaffinity(held.thread, sizeof now, &now) == 0 && !CPU_EQUAL(&now, &held.given)) {
    stop_placing();
    return;
  }
  const cpu_set_t set = set_for(processor);
  if (::sched_setaffinity(held.thread, sizeof set, &set) == 0) {
    held.given = set;
  } else if (errno != ESRCH) {
    plan.refused = true;
    active = false;
  }
}

int next_processor_after(int processor) noexcept {
  const auto at = std::find(plan.cpus.begin(), plan.cpus.end(), processor);
  if (at == plan.cpus.end() || std::next(at) == plan.cpus.end()) return plan.cpus.front();
  return *std::next(at);
}

void make_plan() noexcept {
  plan.made = true;
  plan.chosen = planned_layout.load();
  if (plan.chosen == layout::off) return;
  CPU_ZERO(&plan.mask);
  if (::sched_getaffinity(0, sizeof plan.mask, &plan.mask) != 0) {
    plan.refused = true;
    return;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<unsigned>(cpu), &plan.mask)) plan.cpus.push_back(cpu);
  }
  if (plan.cpus.empty()) {
    plan.refused = true;
    return;
  }
  const int here = ::sched_getcpu();
  const int road = std::find(plan.cpus.begin(), plan.cpus.end(), here) != plan.cpus.end()
                       ? here
                       : plan.cpus.front();
  unsigned usable = 1;
  try {
    usable = processor_share::usable_processors();
  } catch (...) {
    // What cannot be counted is one processor.
  }
  const bool own_processor = plan.chosen == layout::split && usable >= 2 && plan.cpus.size() >= 2;
  plan.processor = {road, own_processor ? next_processor_after(road) : road};
  active = true;
}

// The second group shares the road's processor unless it has one of its own.
bool second_shares_road() noexcept { return plan.processor[1] == plan.processor[0]; }

void hold_group(group g) noexcept {
  for (auto& one : members) {
    if (one.joined == g) hold(one, plan.processor[index_of(g)]);
  }
}

std::optional<schedule_figures> figures_of(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/schedstat";
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<char, 128> text{};
  const ssize_t got =
      retry_interrupted([&] { return ::read(file.get(), text.data(), text.size() - 1); });
  if (got <= 0) return std::nullopt;
  return parse_schedstat({text.data(), static_cast<std::size_t>(got)});
}

// The sums over the road's threads; nothing when a figure cannot be read.
std::optional<schedule_figures> road_figures() {
  schedule_figures sum;
  for (const auto& member : members) {
    if (member.joined != group::road) continue;
    const auto one = figures_of(member.thread);
    if (!one) return std::nullopt;
    sum.ran_ns += one->ran_ns;
    sum.waited_ns += one->waited_ns;
    sum.runs += one->runs;
  }
  return sum;
}

// The road goes where the kernel put its caller (the dispatcher) meanwhile.
void hold_road_again() noexcept {
  const int here = ::sched_getcpu();
  const bool shared = second_shares_road();
  plan.processor[0] = here >= 0 ? here : plan.cpus.front();
  if (shared) {
    plan.processor[1] = plan.processor[0];
  } else if (plan.processor[1] == plan.processor[0]) {
    plan.processor[1] = next_processor_after(plan.processor[0]);
    hold_group(group::second_handler);
  }
  hold_group(group::road);
  if (shared) hold_group(group::second_handler);
}

void let_road_go() noexcept {
  const bool shared = second_shares_road();
  plan.processor[0] = let_go;
  hold_group(group::road);
  if (shared) {
    plan.processor[1] = let_go;
    hold_group(group::second_handler);
  }
}

void look(clock_type::time_point now) {
  const auto figures = road_figures();
  if (!figures) return;
  if (looks.have_baseline) {
    const auto waited = std::chrono::nanoseconds(figures->waited_ns - looks.baseline.waited_ns);
    const auto ran = std::chrono::nanoseconds(figures->ran_ns - looks.baseline.ran_ns);
    set_serving_first(!looks.road_let_go && own_work_fills(ran, now - looks.at));
    if (looks.road_let_go) {
      hold_road_again();
      looks.road_let_go = false;
      looks.just_held = true;
    } else if (taken_by_other_work(waited, ran, now - looks.at)) {
      // Held again only to find it taken too: no processor is free for now.
      if (looks.just_held) looks.interval = std::min(looks.interval * 2, longest_interval);
      let_road_go();
      looks.road_let_go = true;
      looks.just_held = false;
    } else {
      looks.interval = look_interval;
      looks.just_held = false;
    }
  }
  looks.baseline = *figures;
  looks.have_baseline = true;
  looks.at = now;
}

}  // namespace

layout current_layout() noexcept { return planned_layout.load(); }
layout set_layout(layout planned) noexcept { return planned_layout.exchange(planned); }

void forget_plan() noexcept {
  const std::lock_guard lock(mutex);
  plan = plan_state{};
  looks = look_state{};
  members.clear();
  active = false;
}

member::member(group joined, turn taken) noexcept : thread_(::gettid()) {
  const std::lock_guard lock(mutex);
  if (!plan.made) make_plan();
  if (plan.chosen == layout::off || plan.refused || plan.yielded) return;
  member_state joining{thread_, joined, {}, taken};
  // The mask it came with is its creator's: placement's own, or the user's.
  if (::sched_getaffinity(0, sizeof joining.given, &joining.given) != 0) return;
  try {
    members.push_back(joining);
  } catch (...) {
    return;  // short of memory: the thread stays where it was, and is not moved
  }
  hold(members.back(), plan.processor[index_of(joined)]);
  ask_slice(0, slice_of(taken));
}

member::~member() {
  const std::lock_guard lock(mutex);
  std::erase_if(members, [this](const auto& one) { return one.thread == thread_; });
}

void look_after() noexcept {
  if (!active.load(std::memory_order_relaxed)) return;
  const auto now = clock_type::now();
  if (now.time_since_epoch().count() < next_look.load(std::memory_order_relaxed)) return;
  const std::lock_guard lock(mutex);
  if (!active) return;
  try {
    look(now);
  } catch (...) {
    // Short of memory for a path: the next look tries again.
  }
  // A road let go is held again after one short interval; the wait before
  // the next look at a held one grows while moves do not help.
  const auto wait = looks.road_let_go ? look_interval : looks.interval;
  next_look = (now + wait).time_since_epoch().count();
}

void move_road(road_move move) noexcept {
  const std::lock_guard lock(mutex);
  if (!active) return;
  if (move == road_move::let_go) {
    let_road_go();
  } else {
    hold_road_again();
  }
}

std::optional<int> processor_of(group held) noexcept {
  const std::lock_guard lock(mutex);
  if (!plan.made || plan.chosen == layout::off || plan.refused || plan.yielded) return std::nullopt;
  return plan.processor[index_of(held)];
}

void serve_first(bool on) noexcept {
  const std::lock_guard lock(mutex);
  if (active) set_serving_first(on);
}

bool refused() noexcept {
  const std::lock_guard lock(mutex);
  return plan.refused;
}

std::optional<schedule_figures> parse_schedstat(std::string_view text) {
  schedule_figures figures;
  std::array<long long*, 3> fields{&figures.ran_ns, &figures.waited_ns, &figures.runs};
  for (long long* field : fields) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, *field);
    if (failure != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
  }
  return figures;
}

bool own_work_fills(std::chrono::nanoseconds ran, std::chrono::nanoseconds elapsed) noexcept {
  if (elapsed <= std::chrono::nanoseconds::zero()) return false;
  return static_cast<double>(ran.count()) / static_cast<double>(elapsed.count()) >=
         busiest_own_share;
}

bool taken_by_other_work(std::chrono::nanoseconds waited, std::chrono::nanoseconds ran,
                         std::chrono::nanoseconds elapsed) noexcept {
  if (elapsed <= std::chrono::nanoseconds::zero()) return false;
  const auto share = [&](std::chrono::nanoseconds part) {
    return static_cast<double>(part.count()) / static_cast<double>(elapsed.count());
  };
  return share(waited) > most_waited_share && waited > ran && share(ran) < busiest_own_share;
}

}  // namespace quarrow::placement
