// Where the members of placement run: each layout's processors for the two
// groups, a refused call that leaves the threads where they were, a mask or
// a scheduling policy that someone else chose, which stay as they are, and
// the figures and the rule that tell a processor taken by other work.

#include "facilities/placement.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/processor_share.hpp"
#include "thread_refusals.hpp"

namespace {

using namespace std::chrono_literals;
namespace placement = quarrow::placement;
using placement::group;
using placement::layout;

std::set<int> processors_of_this_thread() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::set<int> processors;
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<unsigned>(cpu), &mask)) processors.insert(cpu);
  }
  return processors;
}

// A layout for one test, with a plan of its own; the members run on threads
// of the test's, so that the test's own thread keeps its mask.
class placement_test : public ::testing::Test {
 protected:
  void use(layout planned) {
    placement::forget_plan();
    previous_ = placement::set_layout(planned);
  }
  ~placement_test() override {
    placement::forget_plan();
    if (previous_) placement::set_layout(*previous_);
  }

  // The processors a member of `joined` is held to, seen from its thread.
  static std::set<int> held_to(group joined) {
    std::set<int> seen;
    std::thread([&] {
      const placement::member placed(joined);
      seen = processors_of_this_thread();
    }).join();
    return seen;
  }

  std::optional<layout> previous_;
};

TEST_F(placement_test, one_layout_holds_both_groups_to_the_processor_the_first_member_ran_on) {
  use(layout::one);
  const std::set<int> mask = processors_of_this_thread();
  std::set<int> first;
  std::thread([&] {
    const placement::member placed(group::road);
    first = processors_of_this_thread();
    EXPECT_EQ(first, std::set<int>{::sched_getcpu()});
  }).join();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_TRUE(mask.contains(*first.begin())) << "held outside the mask";
  EXPECT_EQ(held_to(group::road), first);
  EXPECT_EQ(held_to(group::second_handler), first);
  EXPECT_EQ(placement::processor_of(group::road), *first.begin());
}

TEST_F(placement_test, split_layout_gives_the_second_handler_a_processor_of_its_own_if_it_may) {
  use(layout::split);
  const std::set<int> road = held_to(group::road);
  const std::set<int> second = held_to(group::second_handler);
  ASSERT_EQ(road.size(), 1U);
  ASSERT_EQ(second.size(), 1U);
  if (quarrow::processor_share::usable_processors() >= 2) {
    EXPECT_NE(road, second);
  } else {
    EXPECT_EQ(road, second) << "a second processor that the process may not keep busy";
  }
}

TEST_F(placement_test, off_leaves_every_thread_where_the_kernel_puts_it) {
  use(layout::off);
  const std::set<int> mask = processors_of_this_thread();
  EXPECT_EQ(held_to(group::road), mask);
  EXPECT_EQ(held_to(group::second_handler), mask);
  EXPECT_EQ(placement::processor_of(group::road), std::nullopt);
  EXPECT_FALSE(placement::refused());
}

// As a service's filter denies it: the call fails, and placement stops for
// the process without a word, every later member where it was.
TEST_F(placement_test, a_refused_call_leaves_the_threads_where_they_were) {
  use(layout::one);
  const std::set<int> mask = processors_of_this_thread();
  std::thread([&] {
    ASSERT_TRUE(quarrow::testing::refuse_system_call_on_this_thread(SYS_sched_setaffinity, EPERM));
    const placement::member placed(group::road);
    EXPECT_EQ(processors_of_this_thread(), mask);
  }).join();
  EXPECT_TRUE(placement::refused());
  EXPECT_EQ(held_to(group::road), mask);
  EXPECT_EQ(placement::processor_of(group::road), std::nullopt);
  placement::look_after();  // nothing to look at, nothing to move
}

// A member on a thread of the test's own, which stays a member until it is
// released, so that the test can look at it and change it from outside.
class parked_member {
 public:
  explicit parked_member(group joined) {
    std::promise<pid_t> joined_as;
    auto joined_future = joined_as.get_future();
    thread_ = std::thread([this, joined, &joined_as] {
      const placement::member placed(joined);
      joined_as.set_value(::gettid());
      release_.get_future().wait();
    });
    thread_id_ = joined_future.get();
  }
  ~parked_member() {
    release_.set_value();
    thread_.join();
  }
  parked_member(const parked_member&) = delete;
  parked_member& operator=(const parked_member&) = delete;

  [[nodiscard]] std::set<int> processors() const {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::set<int> processors;
    if (::sched_getaffinity(thread_id_, sizeof mask, &mask) != 0) return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<unsigned>(cpu), &mask)) processors.insert(cpu);
    }
    return processors;
  }
  // What `taskset -p -c N TID` does.
  void hold_from_outside(int processor) const {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(processor), &one);
    ASSERT_EQ(::sched_setaffinity(thread_id_, sizeof one, &one), 0);
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
  pid_t thread_id_ = 0;
};

TEST_F(placement_test, a_road_let_go_spans_the_mask_and_is_held_again_to_one_processor) {
  use(layout::one);
  const std::set<int> mask = processors_of_this_thread();
  const parked_member road(group::road);
  ASSERT_EQ(road.processors().size(), 1U);
  placement::move_road(placement::road_move::let_go);
  EXPECT_EQ(road.processors(), mask);
  placement::move_road(placement::road_move::hold_again);
  const auto held = placement::processor_of(group::road);
  ASSERT_TRUE(held);
  EXPECT_TRUE(mask.contains(*held));
  EXPECT_EQ(road.processors(), std::set<int>{*held});
}

// A user narrows the running server's mask (`taskset -a -p -c N PID`): the
// road is never let go to the mask it had at the start, nor held elsewhere,
// and placement stops.
TEST_F(placement_test, a_mask_that_someone_else_changed_is_never_widened_again) {
  use(layout::one);
  const std::set<int> mask = processors_of_this_thread();
  if (mask.size() < 2) GTEST_SKIP() << "one processor: no other mask to choose";
  const parked_member road(group::road);
  const std::set<int> placed = road.processors();
  ASSERT_EQ(placed.size(), 1U);
  const int chosen = *mask.begin() != *placed.begin() ? *mask.begin() : *mask.rbegin();
  ASSERT_NO_FATAL_FAILURE(road.hold_from_outside(chosen));
  for (const auto move : {placement::road_move::let_go, placement::road_move::hold_again}) {
    placement::move_road(move);
    EXPECT_EQ(road.processors(), std::set<int>{chosen});
  }
  EXPECT_EQ(placement::processor_of(group::road), std::nullopt) << "placement went on";
}

// The attributes of sched_getattr, which the C library does not declare.
struct scheduling_attributes {
  std::uint32_t size = sizeof(scheduling_attributes);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime_ns = 0;
  std::uint64_t deadline_ns = 0;
  std::uint64_t period_ns = 0;
};

// A thread started under a policy of the user's (chrt -i, -b, -r) keeps it,
// and its nice value.
TEST_F(placement_test, a_member_keeps_the_scheduling_policy_and_nice_value_it_came_with) {
  struct policy_case {
    const char* name;
    int policy;
    int priority;
    int nice;
    std::uint32_t expected;
  };
  const std::vector<policy_case> cases = {
      {"ordinary", SCHED_OTHER, 0, 3, SCHED_OTHER},
      {"idle", SCHED_IDLE, 0, 0, SCHED_IDLE},
      {"batch", SCHED_BATCH, 0, 5, SCHED_BATCH},
      {"round robin", SCHED_RR, 10, 0, SCHED_RR},
  };
  use(layout::one);
  for (const auto& c : cases) {
    std::thread([&] {
      const sched_param param{.sched_priority = c.priority};
      if (::sched_setscheduler(0, c.policy, &param) != 0 ||
          ::setpriority(PRIO_PROCESS, 0, c.nice) != 0) {
        std::printf("[ skipped ] %s: %s\n", c.name, std::strerror(errno));
        return;
      }
      const placement::member placed(group::road);
      scheduling_attributes seen;
      ASSERT_EQ(::syscall(SYS_sched_getattr, 0, &seen, sizeof seen, 0), 0) << c.name;
      EXPECT_EQ(seen.policy, c.expected) << c.name;
      EXPECT_EQ(seen.nice, c.nice) << c.name;
      EXPECT_EQ(seen.priority, static_cast<std::uint32_t>(c.priority)) << c.name;
    }).join();
  }
}

// The slice a thread runs with, 0 when it cannot be read.
std::chrono::nanoseconds slice_of_thread(pid_t thread) {
  scheduling_attributes seen;
  if (::syscall(SYS_sched_getattr, thread, &seen, sizeof seen, 0) != 0) return {};
  return std::chrono::nanoseconds(seen.runtime_ns);
}

// Whether this kernel, and the system call filter around it, let a thread
// choose its slice at all.
bool slices_settable() {
  bool settable = false;
  std::thread([&] {
    scheduling_attributes probe;
    if (::syscall(SYS_sched_getattr, 0, &probe, sizeof probe, 0) != 0) return;
    probe.size = sizeof probe;
    probe.runtime_ns = 200'000;
    settable = ::syscall(SYS_sched_setattr, 0, &probe, 0) == 0 && slice_of_thread(0) == 200us;
  }).join();
  return settable;
}

// A member of the ordinary policy takes the slice of its turn: the shortest
// for every one, but the listener's while the road's own work fills its
// processor, which is longer than the serving threads' (so that a woken
// watcher takes the processor from it) and shorter than any ordinary slice
// (so that other work still gives way to it); and back when it no longer does.
TEST_F(placement_test, a_member_of_the_ordinary_policy_takes_the_slice_of_its_turn) {
  if (!slices_settable()) GTEST_SKIP() << "a thread cannot choose its slice here";
  use(layout::one);
  struct joined {
    std::promise<pid_t> thread;
    std::promise<void> done;
    std::jthread member;
  };
  const auto join = [](joined& one, placement::turn taken) {
    one.member = std::jthread([&one, taken] {
      const placement::member placed(group::road, taken);
      one.thread.set_value(::gettid());
      one.done.get_future().wait();
    });
    return one.thread.get_future().get();
  };
  joined serving;
  joined listening;
  const pid_t server = join(serving, placement::turn::at_once);
  const pid_t listener = join(listening, placement::turn::after_serving);
  EXPECT_EQ(slice_of_thread(server), placement::shortest_slice);
  EXPECT_EQ(slice_of_thread(listener), placement::shortest_slice) << "one request at a time";
  placement::serve_first(true);
  EXPECT_EQ(slice_of_thread(server), placement::shortest_slice);
  EXPECT_EQ(slice_of_thread(listener), placement::slice_after_serving);
  EXPECT_GT(placement::slice_after_serving, placement::shortest_slice);
  EXPECT_LT(placement::slice_after_serving, 750us) << "the kernel's least ordinary slice";
  placement::serve_first(false);
  EXPECT_EQ(slice_of_thread(listener), placement::shortest_slice);
  serving.done.set_value();
  listening.done.set_value();
}

TEST(placement_figures, the_road_fills_its_processor_when_it_ran_three_quarters_of_the_time) {
  struct fill_case {
    std::chrono::milliseconds ran, elapsed;
    bool fills;
  };
  for (const fill_case& c :
       {fill_case{75ms, 100ms, true}, fill_case{95ms, 100ms, true}, fill_case{74ms, 100ms, false},
        fill_case{40ms, 100ms, false}, fill_case{10ms, 0ms, false}}) {
    EXPECT_EQ(placement::own_work_fills(c.ran, c.elapsed), c.fills)
        << c.ran.count() << " of " << c.elapsed.count() << " ms";
  }
}

TEST(placement_figures, a_schedstat_text_gives_time_run_time_waited_and_runs) {
  const auto figures = placement::parse_schedstat("123456 7890 42\n");
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->ran_ns, 123456);
  EXPECT_EQ(figures->waited_ns, 7890);
  EXPECT_EQ(figures->runs, 42);
  for (const char* broken : {"", "12 34", "a b c", "12 x 3"}) {
    EXPECT_FALSE(placement::parse_schedstat(broken)) << broken;
  }
}

// The figures of the rows were read off the server's threads serving 1 KiB
// at C=1 on one processor, alone and with a busy loop held to it.
TEST(placement_figures, other_work_shows_as_waits_longer_than_the_runs_on_a_processor_not_full) {
  struct look_case {
    const char* name;
    std::chrono::nanoseconds waited;
    std::chrono::nanoseconds ran;
    bool taken;
  };
  constexpr auto elapsed = 1000ms;
  const std::vector<look_case> cases = {
      {"idle", 0ms, 0ms, false},
      {"alone: hand-offs among its own threads", 247ms, 601ms, false},
      {"a busy loop beside it", 873ms, 507ms, true},
      {"a light load beside a busy loop: a small share waited", 60ms, 20ms, false},
      {"its own threads keep the processor busy (many at once)", 2400ms, 950ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placement::taken_by_other_work(c.waited, c.ran, elapsed), c.taken) << c.name;
  }
}

}  // namespace
