#pragma once
// Watches a server's process tree (the process and all its descendants, so
// that a master with workers, or a server that forks per connection, counts
// whole) while a run goes on: processor time used, and resident memory
// sampled at a fixed interval on a thread of its own.
//
// Processor time comes from /proc/PID/stat in clock ticks: user and system
// time of every live process of the tree, plus the time of the children that
// the root has already reaped. /proc/PID/task/TID/schedstat gives the same in
// nanoseconds for the threads alive at both ends, which resolves the small
// figures of an idle server.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarrow::load {

struct process_report {
  double cpu_ms = 0;    // from clock ticks
  double sched_us = 0;  // from schedstat, threads alive at start and end
  std::uint64_t rss_start_kib = 0;
  std::uint64_t rss_end_kib = 0;
  std::uint64_t rss_peak_kib = 0;  // the largest sampled sum over the tree
  std::uint64_t hwm_kib = 0;       // VmHWM of the root: its own peak since it started
  unsigned processes_peak = 0;
  unsigned samples = 0;
};

// The root and every descendant that exists now.
[[nodiscard]] std::vector<pid_t> process_tree(pid_t root);
// Descriptors of the tree that are sockets.
[[nodiscard]] unsigned count_sockets(pid_t root);

class process_watch {
 public:
  // Takes the first reading and starts sampling; throws std::runtime_error
  // when `root` cannot be read.
  process_watch(pid_t root, std::chrono::milliseconds interval);
  ~process_watch();
  process_watch(const process_watch&) = delete;
  process_watch& operator=(const process_watch&) = delete;

  // Stops sampling and takes the last reading.
  [[nodiscard]] process_report finish();

 private:
  struct reading {
    std::uint64_t ticks = 0;
    std::vector<std::pair<pid_t, std::uint64_t>> sched_ns;  // per thread
    std::uint64_t rss_kib = 0;
    unsigned processes = 0;
  };
  [[nodiscard]] reading read_tree(bool with_sched) const;
  void sample_loop(std::stop_token stop);

  pid_t root_;
  std::chrono::milliseconds interval_;
  reading first_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t peak_kib_ = 0;   // guarded by mutex_
  unsigned peak_processes_ = 0;  // guarded by mutex_
  unsigned samples_ = 0;         // guarded by mutex_
  std::jthread sampler_;
};

}  // namespace quarrow::load
