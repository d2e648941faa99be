/*
 * Pins down when a waiting thread spins and when it sleeps. The first tests feed cgroup text and
 * paths to functions that turn a CPU quota into a count of usable processors. The others drive a
 * wait_site: learn takes the report of a finished wait, budget_for says how long the next one may
 * spin, and site_wait runs the looking itself. The wait mode and the pinned count of spare
 * processors live outside any site, so scope objects set them and undo them again around the code
 * that depends on them.
 */
#include "facilities/wait_policy.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/processor_share.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::site_wait;
using quarrow::wait_mode;
using quarrow::wait_site;
using quarrow::wait_policy::largest_budget;
using quarrow::wait_policy::look;
using quarrow::wait_policy::wait_report;
namespace share = quarrow::processor_share;

TEST(processor_share, cgroup_v2_path_is_the_unified_line) {
  struct path_case {
    std::string text;
    std::optional<std::string> path;
  };
  // The line that starts with 0:: counts wherever it stands: the third case has two numbered lines
  // before it and still gives /c/d. A lone slash is a path, but nothing after the colons is none.
  const std::vector<path_case> cases = {
      {"0::/system.slice/quarrow.service\n", "/system.slice/quarrow.service"},
      {"0::/\n", "/"},
      {"12:cpu,cpuacct:/a\n1:name=systemd:/b\n0::/c/d\n", "/c/d"},
      {"4:memory:/x\n1:cpu:/\n", std::nullopt},  // cgroup v1 only
      {"", std::nullopt},
      {"0::\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(share::cgroup_v2_path(c.text), c.path) << c.text;
}

TEST(processor_share, quotas_apply_from_the_cgroup_up_to_below_the_root) {
  EXPECT_THAT(
      share::cgroup_directories("/a/b/c"),
      ::testing::ElementsAre("/sys/fs/cgroup/a/b/c", "/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a"));
  // The second argument replaces the default /sys/fs/cgroup, and a trailing slash adds no
  // directory of its own.
  EXPECT_THAT(share::cgroup_directories("/a/", "/m"), ::testing::ElementsAre("/m/a"));
  EXPECT_THAT(share::cgroup_directories("/"), ::testing::IsEmpty());
}

TEST(processor_share, cpu_max_gives_processors_worth_of_time) {
  struct quota_case {
    std::string text;
    std::optional<double> processors;
  };
  // The text is a quota and a period, and the result is their ratio: 150000 / 100000 gives 1.5. A
  // zero, negative, missing or unreadable number, or a third field, counts as no quota, just as
  // max does.
  const std::vector<quota_case> cases = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},
      {"400000 100000", 4.0},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 100000 7", std::nullopt},
  };
  // Exact comparison of doubles works here because 0.5, 1.5 and 4.0 have exact binary forms.
  for (const auto& c : cases) EXPECT_EQ(share::quota_processors(c.text), c.processors) << c.text;
}

TEST(processor_share, a_quota_counts_whole_processors_and_never_raises_the_mask) {
  struct allowed_case {
    unsigned mask;
    std::optional<double> quota;
    unsigned allowed;
  };
  // A fraction is rounded down, but not below one processor: 6.9 gives 6 and 0.5 gives 1. A quota
  // of 8.0 on a mask of 4 stays at 4.
  const std::vector<allowed_case> cases = {
      {15, std::nullopt, 15}, {15, 1.5, 1}, {15, 0.5, 1},
      {15, 6.9, 6},           {4, 8.0, 4},  {1, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share::processors_allowed(c.mask, c.quota), c.allowed)
        << c.mask << " processors, quota " << c.quota.value_or(-1);
  }
  EXPECT_GE(share::usable_processors(), 1U);
}

// Sets the mode for one test and puts the previous one back.
class wait_mode_scope {
 public:
  // set_wait_mode returns the mode it replaces, which the destructor puts back. A copy would put
  // it back a second time, so copying is deleted.
  explicit wait_mode_scope(wait_mode mode) : previous_(quarrow::set_wait_mode(mode)) {}
  wait_mode_scope(const wait_mode_scope&) = delete;
  wait_mode_scope& operator=(const wait_mode_scope&) = delete;
  ~wait_mode_scope() { quarrow::set_wait_mode(previous_); }

 private:
  wait_mode previous_;
};

// A zero budget and no event seen by spinning describe a wait that went straight to sleep. Its
// length is then all that a site can learn from.
constexpr auto slept = [](std::chrono::nanoseconds length) {
  return wait_report{std::chrono::nanoseconds::zero(), false, length};
};
constexpr auto spun = [](std::chrono::nanoseconds budget, bool came,
                         std::chrono::nanoseconds length) {
  return wait_report{budget, came, length};
};

TEST(wait_mode, switch_forces_either_path_and_keeps_the_rule_of_activity) {
  wait_site site;
  {
    const wait_mode_scope forced(wait_mode::spin);
    EXPECT_EQ(site.budget_for(look::in_memory()), 0ns) << "no activity yet";
    // One short sleep makes the site active. The forced mode then grants the largest budget rather
    // than the 1us that was slept.
    site.learn(slept(1us));
    EXPECT_EQ(site.budget_for(look::in_memory()), largest_budget());
    EXPECT_EQ(site.budget_for(look::by_system_call(2)), largest_budget());
    EXPECT_EQ(site.budget_for(
                  look::by_system_call(quarrow::wait_policy::most_descriptors_looked_at() + 1)),
              0ns)
        << "a look that costs more than it saves";
    EXPECT_EQ(site.learnt_budget(), 0ns) << "a forced mode teaches no budget";
  }
  {
    const wait_mode_scope adaptive(wait_mode::adaptive);
    // In adaptive mode the budget becomes the length of the short sleep. The site must hold a
    // budget here, or the zero under forced sleep below would prove nothing.
    site.learn(slept(largest_budget() / 2));
    ASSERT_EQ(site.budget_for(look::in_memory()), largest_budget() / 2);
  }
  {
    const wait_mode_scope forced(wait_mode::sleep);
    EXPECT_EQ(site.budget_for(look::in_memory()), 0ns) << "whatever the site has learnt";
    int looks = 0;
    site_wait waiting(site);
    EXPECT_FALSE(waiting.spin([&] { return ++looks > 0; }));
    EXPECT_EQ(looks, 0) << "a wait that may not spin does not look";
  }
  const wait_mode_scope forced(wait_mode::spin);
  site.learn(slept(largest_budget() + 1us));
  EXPECT_EQ(site.budget_for(look::in_memory()), 0ns) << "a long wait ends the activity";
}

TEST(wait_mode, forced_spin_looks_until_ready_and_then_the_site_counts_as_active) {
  const wait_mode_scope forced(wait_mode::spin);
  wait_site site;
  site.learn(slept(0ns));
  int looks = 0;
  {
    site_wait waiting(site);
    EXPECT_TRUE(waiting.spin([&] { return ++looks == 100; }));
  }
  EXPECT_EQ(looks, 100);
  EXPECT_EQ(site.budget_for(look::in_memory()), largest_budget());
  // The budget is counted from the wait's start: one that began long ago
  // looks only until the clock is first read.
  site_wait late(site, look::in_memory(), quarrow::wait_policy::clock_type::now() - 1s);
  looks = 0;
  // The condition cannot come true, so the spent budget has to end the spin. The bounds on looks
  // allow for a clock that is read once in a batch of at most 64 looks.
  EXPECT_FALSE(late.spin([&] { return ++looks < 0; }));
  EXPECT_GT(looks, 0);
  EXPECT_LE(looks, 64);
}

// The machine's count of spare processors, as a test wants it.
class spare_processors_pinned {
 public:
  explicit spare_processors_pinned(unsigned spare) {
    quarrow::wait_policy::pin_spare_processors(spare);
  }
  spare_processors_pinned(const spare_processors_pinned&) = delete;
  spare_processors_pinned& operator=(const spare_processors_pinned&) = delete;
  ~spare_processors_pinned() { quarrow::wait_policy::pin_spare_processors(std::nullopt); }
};

class adaptation : public ::testing::Test {
 protected:
  // The budget after `site` has learnt from `reports`, in order.
  std::chrono::nanoseconds after(std::initializer_list<wait_report> reports) {
    // Reports add to what the site already knows, so successive calls in one test build on each
    // other. An empty list just reads the current budget.
    for (const auto& report : reports) site.learn(report);
    return site.budget_for(look::in_memory());
  }
  // Spins that come at once until the budget stops growing.
  void grow_to_largest() {
    // The limit of 64 ends the loop if the budget stops growing short of the largest. Callers
    // first teach a short sleep, so that there is a budget to grow.
    for (int i = 0; i < 64 && site.learnt_budget() < largest_budget(); ++i)
      site.learn(spun(site.learnt_budget(), true, 1us));
  }
  // Short sleeping waits until the site tries a spin again; how many it took.
  int sleeps_until_a_try() {
    // Starts at one because the loop condition itself reports the first sleep. If the second
    // report brings a budget back, the body has run once and the result is 2.
    int sleeps = 1;
    while (after({slept(short_wait)}) == 0ns && sleeps < 100) ++sleeps;
    return sleeps;
  }
  // Spins that miss until the budget has fallen to none; how many it took.
  int fall_to_none() {
    int misses = 0;
    // A site that already has no budget gives 0 misses, which is why callers check that the result
    // is above zero.
    while (site.learnt_budget() > 0ns && misses < 64) {
      site.learn(spun(site.learnt_budget(), false, largest_budget() / 2));
      ++misses;
    }
    return misses;
  }

  // A sleeping wait that the largest budget would have covered.
  const std::chrono::nanoseconds short_wait = largest_budget() / 4;
  // Under this mode budget_for follows what the site has learnt, which the helpers above rely on.
  wait_mode_scope adaptive{wait_mode::adaptive};
  wait_site site;
};

TEST_F(adaptation, starts_with_none_and_tries_what_a_short_sleep_would_have_needed) {
  EXPECT_EQ(after({}), 0ns);
  EXPECT_EQ(after({slept(largest_budget() + 1us)}), 0ns) << "a long sleep teaches nothing";
  EXPECT_EQ(after({slept(short_wait)}), short_wait);
  // The sleep set the budget to a quarter of the largest, and the hit doubles it to half.
  EXPECT_EQ(after({spun(short_wait, true, short_wait / 2)}), 2 * short_wait)
      << "an event within the spin grows it";
}

TEST_F(adaptation, grows_to_the_largest_and_no_further) {
  site.learn(slept(3us));
  grow_to_largest();
  EXPECT_EQ(site.learnt_budget(), largest_budget());
  EXPECT_EQ(after({spun(largest_budget(), true, 1us)}), largest_budget());
}

TEST_F(adaptation, shrinks_to_none_when_events_come_late_and_then_sleeps_at_once) {
  site.learn(slept(3us));
  grow_to_largest();
  const auto largest = site.learnt_budget();
  site.learn(spun(largest, false, largest_budget() / 2));
  EXPECT_LT(site.learnt_budget(), largest) << "a miss shrinks the budget";
  EXPECT_GT(site.learnt_budget(), 0ns);
  EXPECT_GT(fall_to_none(), 0);
  EXPECT_EQ(site.learnt_budget(), 0ns);
  EXPECT_EQ(after({spun(1us, false, largest_budget() * 2)}), 0ns);
}

TEST_F(adaptation, a_spinner_that_lost_its_processor_falls_to_none_even_when_the_event_came) {
  site.learn(slept(3us));
  grow_to_largest();
  // The last field marks the lost processor. It outweighs the event that came: one report takes
  // the budget from the largest to none, where an ordinary miss only shrinks it.
  site.learn(wait_report{largest_budget(), true, 10us, true});
  EXPECT_EQ(site.learnt_budget(), 0ns);
  EXPECT_EQ(sleeps_until_a_try(), 2) << "a fall to none like any other";
}

TEST_F(adaptation, a_spin_that_finds_it_was_off_its_processor_stops_and_teaches_none) {
  if (share::usable_processors() <= 2) GTEST_SKIP() << "no processor to spare for spinning here";
  // With 64 processors pinned as spare, the machine's real load cannot refuse the spin before the
  // first look.
  const spare_processors_pinned machine_quiet(64);
  site.learn(slept(3us));
  grow_to_largest();
  int looks = 0;
  {
    site_wait waiting(site);
    // The first look takes 30ms, so the next reading of the clock finds a gap far longer than
    // looking would need.
    EXPECT_FALSE(waiting.spin([&] {
      // As if preempted for a while between two looks.
      if (looks++ == 0) std::this_thread::sleep_for(30ms);
      return false;
    }));
  }
  EXPECT_LE(looks, 64) << "it stops at the next reading of the clock";
  EXPECT_EQ(site.learnt_budget(), 0ns);
}

TEST_F(adaptation, a_machine_without_spare_processors_gets_no_spin_and_its_site_keeps_its_budget) {
  if (share::usable_processors() <= 2) GTEST_SKIP() << "no processor to spare for spinning here";
  site.learn(slept(3us));
  grow_to_largest();
  // Both counts are refused because two processors are kept free. Three, pinned further down,
  // leaves one to spin on, and the site still has its budget since the refusals taught it nothing.
  for (const unsigned spare : {0U, 2U}) {
    const spare_processors_pinned busy(spare);
    int looks = 0;
    {
      site_wait waiting(site);
      EXPECT_FALSE(waiting.spin([&] { return ++looks > 0; }));
    }
    EXPECT_EQ(looks, 0) << spare << " spare: the last two are kept free";
    EXPECT_EQ(site.learnt_budget(), largest_budget()) << "a refused spin teaches nothing";
  }
  const spare_processors_pinned quiet(3);
  site_wait waiting(site);
  EXPECT_TRUE(waiting.spin([] { return true; }));
}

TEST_F(adaptation, each_fall_to_none_makes_the_next_try_wait_for_twice_the_short_sleeps) {
  site.learn(slept(3us));
  // The first round falls from the 3us budget, the later ones from the short_wait budget that the
  // previous try left. The sleeps needed double with each fall: 2, 4, then 8.
  for (const int sleeps_needed : {2, 4, 8}) {
    ASSERT_GT(fall_to_none(), 0);
    EXPECT_EQ(sleeps_until_a_try(), sleeps_needed);
    EXPECT_EQ(site.learnt_budget(), short_wait) << "the try covers the last short sleep";
  }
  // Spins that pay again make the site quicker to try once more: after the
  // next fall fewer short sleeps do than the sixteen of a fourth fall in a row.
  grow_to_largest();
  // This is the fourth fall, which would need 16 sleeps had no spin paid off since the third.
  ASSERT_GT(fall_to_none(), 0);
  EXPECT_LT(sleeps_until_a_try(), 16);
}

}  // namespace
