/*
 * Adds up processor time, resident memory and process count over a process and its descendants by
 * parsing the text under /proc. The constructor takes a baseline before its thread starts; that
 * thread then repeats a cheaper reading and raises the shared peaks under the mutex. finish()
 * joins the thread, takes one more full reading and reports the differences from the baseline.
 * Processes and threads may vanish between being listed and being read, so a failed read there
 * means skipping that entry.
 */
#include "process_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "facilities/unique_fd.hpp"

namespace quarrow::load {
namespace {

// Small /proc files are read whole in one read; a vanished process gives nullopt.
std::optional<std::string> read_small_file(const std::string& path) {
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text(8192, '\0');
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Growing as soon as the buffer is full keeps the requested length above zero, so a read of 0
    // can only mean end of file. A file of exactly 8192 bytes grows the buffer to 16384 and takes
    // one more read.
    if (used == text.size()) text.resize(text.size() * 2);
  }
  text.resize(used);
  return text;
}

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  // A directory that cannot be opened looks the same as an empty one, so callers simply loop over
  // nothing.
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::vector<std::uint64_t> numbers(std::string_view text) {
  std::vector<std::uint64_t> values;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    while (at < end && (*at < '0' || *at > '9')) ++at;
    std::uint64_t value = 0;
    const auto [next, error] = std::from_chars(at, end, value);
    // Reached with no digits left, or with a run too large for 64 bits; the values before it are
    // kept. "12 34\n" gives 12 and 34, then stops here after the newline.
    if (error != std::errc()) break;
    values.push_back(value);
    at = next;
  }
  return values;
}

// utime + stime, and cutime + cstime when `with_children`; the fields after the
// parenthesised command name, which itself may hold blanks.
std::optional<std::uint64_t> process_ticks(pid_t pid, bool with_children) {
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The last parenthesis is the one that closes the name, since the name may hold ')' too.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields from 3 (state) on; utime is field 14, so index 11 here.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // Index 14, field 17 (cstime), is the highest one read below.
  if (fields.size() < 15) return std::nullopt;
  auto field = [&](std::size_t index) {
    std::uint64_t value = 0;
    std::from_chars(fields[index].data(), fields[index].data() + fields[index].size(), value);
    return value;
  };
  std::uint64_t ticks = field(11) + field(12);
  if (with_children) ticks += field(13) + field(14);
  return ticks;
}

// Gives the first number within 32 characters after `key`, so "VmRSS:\t  1234 kB" gives 1234; a
// missing key gives 0 and adds nothing to a sum.
std::uint64_t status_kib(std::string_view status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string_view::npos) return 0;
  const auto values = numbers(status.substr(at + key.size(), 32));
  return values.empty() ? 0 : values.front();
}

}  // namespace

// The maxima may come from different readings, so `total` need not equal the sum of the others: 30
// = 20 anon + 10 file, then 30 = 5 + 25, leaves 30, 20 and 25.
void resident_kib::raise_to(const resident_kib& other) noexcept {
  total = std::max(total, other.total);
  anon = std::max(anon, other.anon);
  file = std::max(file, other.file);
  shmem = std::max(shmem, other.shmem);
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  // The vector is both result and work queue: children appended here are visited later in the same
  // loop. It goes by index because push_back may move the elements. Children are listed per
  // thread, hence the walk over every task.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task/";
    for (const auto& task : directory_names(tasks)) {
      const auto children = read_small_file(tasks + task + "/children");
      if (!children) continue;
      for (const auto child : numbers(*children)) tree.push_back(static_cast<pid_t>(child));
    }
  }
  return tree;
}

unsigned count_sockets(pid_t root) {
  unsigned sockets = 0;
  for (const pid_t pid : process_tree(root)) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (const auto& fd : directory_names(fds)) {
      char target[64];
      const ssize_t n = ::readlink((fds + fd).c_str(), target, sizeof target);
      // readlink adds no terminator, so the length comes from `n`; a cut-off target still shows
      // its prefix. A socket inherited by three processes counts three times.
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) {
        ++sockets;
      }
    }
  }
  return sockets;
}

process_watch::process_watch(pid_t root, std::chrono::milliseconds interval)
    : root_(root), interval_(interval) {
  // read_tree skips what it cannot read, so without this check a missing root would give an empty
  // baseline instead of an error.
  if (!read_small_file("/proc/" + std::to_string(root) + "/stat")) {
    throw std::runtime_error("no process " + std::to_string(root) + " to watch");
  }
  first_ = read_tree(true);
  peak_ = first_.resident;
  peak_processes_ = first_.processes;
  // Started last, once the baseline and peaks are set, so those writes need no lock.
  sampler_ = std::jthread([this](std::stop_token stop) { sample_loop(stop); });
}

// `sampler_` is the last member and so is destroyed first; its destructor joins the thread while
// the mutex, condition variable and peaks still exist.
process_watch::~process_watch() {
  sampler_.request_stop();
  wake_.notify_all();
}

process_watch::reading process_watch::read_tree(bool with_sched) const {
  reading now;
  for (const pid_t pid : process_tree(root_)) {
    const std::string base = "/proc/" + std::to_string(pid);
    const auto ticks = process_ticks(pid, pid == root_);
    if (!ticks) continue;
    now.ticks += *ticks;
    ++now.processes;
    if (const auto status = read_small_file(base + "/status")) {
      now.resident.total += status_kib(*status, "VmRSS:");
      now.resident.anon += status_kib(*status, "RssAnon:");
      now.resident.file += status_kib(*status, "RssFile:");
      now.resident.shmem += status_kib(*status, "RssShmem:");
    }
    // Only the baseline and the last reading need per-thread times; samples avoid opening a file
    // for each thread.
    if (!with_sched) continue;
    for (const auto& task : directory_names(base + "/task/")) {
      const auto sched = read_small_file(base + "/task/" + task + "/schedstat");
      if (!sched) continue;
      const auto values = numbers(*sched);
      if (values.empty()) continue;
      now.sched_ns.emplace_back(static_cast<pid_t>(std::stol(task)), values.front());
    }
  }
  return now;
}

void process_watch::sample_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // The slow walk through /proc runs unlocked; the mutex covers only the peaks and the wait.
    lock.unlock();
    const reading now = read_tree(false);
    lock.lock();
    peak_.raise_to(now.resident);
    peak_processes_ = std::max(peak_processes_, now.processes);
    ++samples_;
    // The predicate is never true, so only the timeout or a stop request ends the wait. The
    // interval starts after a reading, which makes the period longer by the time that reading
    // takes.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

process_report process_watch::finish() {
  sampler_.request_stop();
  wake_.notify_all();
  // After the join no sample can follow the last reading. The check lets finish() be called again,
  // measuring from the same baseline.
  if (sampler_.joinable()) sampler_.join();
  const reading last = read_tree(true);
  process_report report;
  // The sum can fall when a descendant exits and its ticks leave the tree; the min then gives 0
  // instead of wrapping around.
  report.cpu_ms = static_cast<double>(last.ticks - std::min(last.ticks, first_.ticks)) * 1000.0 /
                  static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::uint64_t sched = 0;
  for (const auto& [tid, ns] : last.sched_ns) {
    const auto before =
        std::ranges::find(first_.sched_ns, tid, &std::pair<pid_t, std::uint64_t>::first);
    // With thread 7 at 1000 ns before and 4000 now, and a new thread 9 at 500, only the 3000 of
    // thread 7 count.
    if (before != first_.sched_ns.end()) sched += ns - std::min(ns, before->second);
  }
  report.sched_us = static_cast<double>(sched) / 1000.0;
  report.start = first_.resident;
  report.end = last.resident;
  {
    const std::scoped_lock lock(mutex_);
    report.peak = peak_;
    // Memory may have grown since the last sample, so the closing reading can raise the peak too,
    // though it is not counted in `samples`.
    report.peak.raise_to(last.resident);
    report.processes_peak = std::max(peak_processes_, last.processes);
    report.samples = samples_;
  }
  if (const auto status = read_small_file("/proc/" + std::to_string(root_) + "/status")) {
    report.hwm_kib = status_kib(*status, "VmHWM:");
  }
  return report;
}

}  // namespace quarrow::load
