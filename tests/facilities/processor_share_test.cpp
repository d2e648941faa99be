// What the process may keep busy: the cgroup paths and quota files of v2
// and v1 read from their texts, and the quota's whole processors against the
// mask.

#include "facilities/processor_share.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace share = quarrow::processor_share;

// The unified line has hierarchy 0 and no controllers, and it is found wherever it stands: the
// third text has it last and gives "/c/d". An empty path after "0::" counts as no path, not as the
// root.
TEST(processor_share, cgroup_v2_path_is_the_unified_line) {
  struct path_case {
    std::string text;
    std::optional<std::string> path;
  };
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

// The controllers of a line are a list parted by commas, and one of them has to be "cpu" as a
// whole, in whatever place: "cpuacct,cpu" matches, "cpuset" does not.
TEST(processor_share, cgroup_v1_cpu_path_is_the_line_that_names_the_cpu_controller) {
  struct path_case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<path_case> cases = {
      {"4:cpu,cpuacct:/system.slice/quarrow.service\n0::/\n", "/system.slice/quarrow.service"},
      {"9:name=systemd:/\n2:cpuacct:/a\n1:cpu:/b\n", "/b"},
      {"3:cpuacct,cpu:/c\n", "/c"},
      {"3:cpuset:/d\n2:cpuacct:/e\n", std::nullopt},  // "cpu" only as part of a name
      {"0::/f\n", std::nullopt},                      // cgroup v2 only
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(share::cgroup_v1_cpu_path(c.text), c.path) << c.text;
}

// The order is from the cgroup itself upwards, and the root is left out, so "/" gives no
// directory. A slash at the end adds no level, and the second argument takes the place of
// /sys/fs/cgroup.
TEST(processor_share, quotas_apply_from_the_cgroup_up_to_below_the_root) {
  EXPECT_THAT(
      share::cgroup_directories("/a/b/c"),
      ::testing::ElementsAre("/sys/fs/cgroup/a/b/c", "/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a"));
  EXPECT_THAT(share::cgroup_directories("/a/", "/m"), ::testing::ElementsAre("/m/a"));
  EXPECT_THAT(share::cgroup_directories("/"), ::testing::IsEmpty());
}

// The result is quota divided by period: 150000 / 100000 is 1.5. These quotients are exact in
// binary, so EXPECT_EQ may compare them. A text that is not two positive numbers gives no quota
// rather than a quota of zero.
TEST(processor_share, quota_files_give_processors_worth_of_time) {
  struct quota_case {
    std::string text;
    std::optional<double> processors;
  };
  const std::vector<quota_case> v2 = {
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
  for (const auto& c : v2) EXPECT_EQ(share::quota_processors(c.text), c.processors) << c.text;
  // In v1 the two numbers come from separate files, and a quota of -1 means no limit. If either
  // text is empty, there is no quota.
  struct v1_case {
    std::string quota;
    std::string period;
    std::optional<double> processors;
  };
  const std::vector<v1_case> v1 = {
      {"-1\n", "100000\n", std::nullopt}, {"150000\n", "100000\n", 1.5},
      {"50000", "100000", 0.5},           {"", "100000", std::nullopt},
      {"100000", "", std::nullopt},       {"x", "100000", std::nullopt},
  };
  for (const auto& c : v1) {
    EXPECT_EQ(share::v1_quota_processors(c.quota, c.period), c.processors)
        << c.quota << " / " << c.period;
  }
}

TEST(processor_share, a_quota_counts_whole_processors_and_never_raises_the_mask) {
  struct allowed_case {
    unsigned mask;
    std::optional<double> quota;
    unsigned allowed;
  };
  const std::vector<allowed_case> cases = {
      {15, std::nullopt, 15}, {15, 1.5, 1}, {15, 0.5, 1},
      {15, 6.9, 6},           {4, 8.0, 4},  {1, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share::processors_allowed(c.mask, c.quota), c.allowed)
        << c.mask << " processors, quota " << c.quota.value_or(-1);
  }
  // The real figure depends on the machine that runs the test, so just its lower bound can be
  // checked.
  EXPECT_GE(share::usable_processors(), 1U);
}

}  // namespace
