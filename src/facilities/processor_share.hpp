#pragma once
// How many processors this process may really keep busy, which tells
// placement (placement.hpp) whether a second processor is to be had.
//
// Two limits count: the affinity mask (which taskset and cpusets narrow,
// unlike the count of processors online) and a cgroup CPU quota: on cgroup
// v2 the `cpu.max` file of the process's cgroup or of any cgroup above it
// ("max" there means no quota), on v1 the `cpu.cfs_quota_us` and
// `cpu.cfs_period_us` files of its cpu controller's cgroup or any above it
// (a quota of -1 means none). A quota of 1.5 processors lets the process run
// on all of its processors, but only for 1.5 processors' worth of time in
// each period: it can keep one busy, not two.
//
// The parsing is in pure functions over the files' texts; only
// `usable_processors` reads the system (sched_getaffinity, /proc/self/cgroup
// and the quota files under /sys/fs/cgroup). It changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrow::processor_share {

// The path of the process's cgroup v2 (the "0::" line of /proc/self/cgroup),
// or nothing when the text has none.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The path of the cgroup of the v1 cpu controller (the line that names "cpu"
// among its controllers, as in "4:cpu,cpuacct:/a"), or nothing.
std::optional<std::string> cgroup_v1_cpu_path(std::string_view proc_self_cgroup);

// The processors' worth of time that a v1 quota and period allow (both in
// microseconds): nothing for a quota of -1 or texts that are not numbers.
std::optional<double> v1_quota_processors(std::string_view quota_us, std::string_view period_us);

// The cgroup directories that hold the quotas over `path`, the cgroup's own
// first and the root's children last (the root has no cpu.max):
// "/a/b" gives "/sys/fs/cgroup/a/b" and "/sys/fs/cgroup/a".
std::vector<std::string> cgroup_directories(std::string_view path,
                                            std::string_view mount = "/sys/fs/cgroup");

// The processors' worth of time that one cpu.max text allows ("QUOTA PERIOD",
// both in microseconds): nothing for "max" or for a text that is not one.
std::optional<double> quota_processors(std::string_view cpu_max);

// What the process may keep busy: the processors of its mask, or fewer when
// a quota allows less time (whole processors, rounded down, at least one).
unsigned processors_allowed(unsigned in_mask, std::optional<double> quota);

// The figure above for this process, read afresh on each call.
unsigned usable_processors();

}  // namespace quarrow::processor_share
