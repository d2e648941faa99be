#pragma once
// Watches a server's process tree (the process and all its descendants, so
// that a master with workers, or a server that forks per connection, counts
// whole) while a run goes on: processor time used, and resident memory
// sampled at a fixed interval on a thread of its own.
//
// Resident memory is taken apart by kind (anonymous, file-backed, shared),
// the peak of each on its own, so that the pages of a file that a server
// maps are told from memory of its own.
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

// Resident memory of the tree by kind, in KiB, from /proc/PID/status.
struct resident_kib {
  std::uint64_t total = 0;  // VmRSS: the sum of the three below
  std::uint64_t anon = 0;   // RssAnon: heap, stacks, private buffers
  std::uint64_t file = 0;   // RssFile: pages of mapped files
  std::uint64_t shmem = 0;  // RssShmem: shared memory, files of a tmpfs among them

  // Each kind's larger figure: a peak of each, taken apart.
  void raise_to(const resident_kib& other) noexcept;
};

struct process_report {
  double cpu_ms = 0;    // from clock ticks
  double sched_us = 0;  // from schedstat, threads alive at start and end
  resident_kib start;
  resident_kib end;
  resident_kib peak;          // the largest sampled sums over the tree, each kind on its own
  std::uint64_t hwm_kib = 0;  // VmHWM of the root: its own peak since it started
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
    resident_kib resident;
    unsigned processes = 0;
  };
  [[nodiscard]] reading read_tree(bool with_sched) const;
  void sample_loop(std::stop_token stop);

  pid_t root_;
  std::chrono::milliseconds interval_;
  reading first_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  resident_kib peak_;            // guarded by mutex_
  unsigned peak_processes_ = 0;  // guarded by mutex_
  unsigned samples_ = 0;         // guarded by mutex_
  std::jthread sampler_;
};

}  // namespace quarrow::load
