/*
 * Checks how many processors are left for this process, in three steps: parsing the running count
 * out of load-average text, subtracting other tasks from the processors online, and caching the
 * result for an interval. Text and time points are passed in and the reader is a fake, so no
 * result depends on the machine's load or on real waiting.
 */
#include "facilities/spare_processors.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace spare = quarrow::spare_processors;
using namespace std::chrono_literals;

// The number before the slash counts, so 17/1024 gives 17. A missing field, a missing slash or no
// digits before it gives no value rather than zero.
TEST(spare_processors, running_count_is_the_first_half_of_the_fourth_field) {
  struct text_case {
    std::string_view loadavg;
    std::optional<unsigned> running;
  };
  for (const auto& [loadavg, running] : {
           text_case{"0.25 0.63 1.80 2/250 32257\n", 2},
           text_case{"15.02 14.90 13.10 17/1024 9", 17},
           text_case{"0.00 0.00 0.00 1/80 1", 1},
           text_case{"0.25 0.63 1.80", std::nullopt},
           text_case{"0.25 0.63 1.80 /250 1", std::nullopt},
           text_case{"0.25 0.63 1.80 2", std::nullopt},
           text_case{"", std::nullopt},
       })
    EXPECT_EQ(spare::running_tasks(loadavg), running) << loadavg;
}

// Others' work is running less own, taken from online: 15 - (6 - 3) = 12. Both subtractions stop
// at zero: 31 running on 15 gives 0, and 0 running with 2 own gives all 4.
TEST(spare_processors, spare_are_those_not_running_others_work) {
  struct count_case {
    unsigned online, running, own, spare;
  };
  for (const auto& [online, running, own, expected] : {
           count_case{15, 1, 1, 15},  // only the reader: all spare
           count_case{15, 4, 1, 12},  // three others running
           count_case{15, 6, 3, 12},  // the process's spinners would give theirs up
           count_case{15, 31, 1, 0},  // a busy loop on every processor, and more
           count_case{2, 2, 0, 0},
           count_case{4, 0, 2, 4},  // a count read before the spinners showed
       })
    EXPECT_EQ(spare::spare_of(online, running, own), expected)
        << online << " online, " << running << " running, " << own << " own";
}

// The sample's reader is a plain function: these say what it reads.
std::optional<unsigned> next_running;
int reads = 0;
std::optional<unsigned> fake_reader() noexcept {
  ++reads;
  return next_running;
}

TEST(spare_processors, sample_is_taken_by_the_first_caller_after_the_interval) {
  reads = 0;
  next_running = 3;
  spare::sample machine(fake_reader, 8, 25ms);
  const spare::sample::clock_type::time_point start{1s};
  EXPECT_EQ(machine.spare(start, 1), 6U) << "the first call samples";
  // A fresh sample would now give 8 - (8 - 1) = 1, so the 6 at 24ms shows the old figure was kept.
  next_running = 8;
  EXPECT_EQ(machine.spare(start + 24ms, 1), 6U) << "within the interval: the last figure";
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(machine.spare(start + 25ms, 1), 1U);
  EXPECT_EQ(reads, 2);
  next_running = std::nullopt;
  // 35ms after the last sample, so the reader is asked again.
  EXPECT_EQ(machine.spare(start + 60ms, 0), 8U)
      << "a count that cannot be read leaves every processor to the process's own limit";
}

}  // namespace
