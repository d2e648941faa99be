/*
 * Works out how many whole processors the process can keep busy, from its affinity mask and the
 * cgroup quotas over it. usable_processors reads /proc/self/cgroup, has the path functions find
 * the process's cgroup, lists its directories upwards and keeps the smallest quota found in them.
 * That quota then caps the count of the mask. A file that cannot be read, a line that is absent
 * and a text that does not parse all end as an empty optional, which sets no limit. Nothing is
 * kept between calls.
 */
#include "facilities/processor_share.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <thread>

#include "facilities/retry.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::processor_share {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  // The number must fill the whole text: "max", "12x", an empty text and a value too large for
  // long long all give nothing.
  if (failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The whole of a small system file; "" when it cannot be read. (Read with
// the system's calls: a file stream would bring the library's locale and
// stream code into the server's memory for these few reads.)
std::string file_text(const std::string& path) {
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  std::string text;
  std::array<char, 512> piece{};
  for (;;) {
    const ssize_t got =
        retry_interrupted([&] { return ::read(file.get(), piece.data(), piece.size()); });
    // A read that fails midway drops the pieces already gathered, so that a cut-off number is
    // never parsed as a complete one.
    if (got <= 0) return got == 0 ? text : std::string{};
    text.append(piece.data(), static_cast<std::size_t>(got));
  }
}

unsigned processors_in_mask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    return static_cast<unsigned>(CPU_COUNT(&mask));
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of one.
  return std::max(1U, std::thread::hardware_concurrency());  // more than the mask can name
}

}  // namespace

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  constexpr std::string_view unified = "0::";
  while (!proc_self_cgroup.empty()) {
    const auto end = proc_self_cgroup.find('\n');
    const auto line = proc_self_cgroup.substr(0, end);
    // The size is tested before the character after the prefix is read, so a bare "0::" is passed
    // over.
    if (line.starts_with(unified) && line.size() > unified.size() && line[unified.size()] == '/')
      return std::string(trimmed(line.substr(unified.size())));
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> cgroup_v1_cpu_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const auto end = proc_self_cgroup.find('\n');
    const auto line = proc_self_cgroup.substr(0, end);
    // "ID:controllers:path"
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second != std::string_view::npos) {
      // For "4:cpu,cpuacct:/a" the colons are at 1 and 13, which leaves "cpu,cpuacct" to search. A
      // v2 line "0::/a" leaves an empty list and is skipped.
      std::string_view controllers = line.substr(first + 1, second - first - 1);
      while (!controllers.empty()) {
        const auto comma = controllers.find(',');
        // Compares whole names, so that "cpuset" or "cpuacct" alone does not match.
        if (controllers.substr(0, comma) == "cpu")
          return std::string(trimmed(line.substr(second + 1)));
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
      }
    }
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<double> v1_quota_processors(std::string_view quota_us, std::string_view period_us) {
  const auto quota = whole_number(trimmed(quota_us));
  const auto period = whole_number(trimmed(period_us));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1 among them
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::vector<std::string> cgroup_directories(std::string_view path, std::string_view mount) {
  std::vector<std::string> directories;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Each turn cuts the path at its last slash, so it must begin with one for the loop to end:
  // "/a/b", "/a", then empty. A path of "/" gives no directories.
  while (!path.empty()) {
    directories.push_back(std::string(mount) + std::string(path));
    path = path.substr(0, path.rfind('/'));
  }
  return directories;
}

std::optional<double> quota_processors(std::string_view cpu_max) {
  const auto text = trimmed(cpu_max);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(text.substr(0, blank));
  const auto period = whole_number(trimmed(text.substr(blank + 1)));
  // Refusing a period of zero also keeps the division below defined. "150000 100000" gives 1.5.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // "max" among them
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

unsigned processors_allowed(unsigned in_mask, std::optional<double> quota) {
  if (!quota) return in_mask;
  const double whole = std::max(1.0, std::floor(*quota));
  // Compared as doubles before the cast, so a huge quota never reaches unsigned. With 4 in the
  // mask, 2.5 gives 2, 0.5 gives 1 and 8.0 gives 4.
  return whole < static_cast<double>(in_mask) ? static_cast<unsigned>(whole) : in_mask;
}

unsigned usable_processors() {
  std::optional<double> tightest;
  // An empty quota leaves the minimum alone; the smallest one binds, since a cgroup is also held
  // to the limits of those above it.
  const auto tighter = [&](std::optional<double> quota) {
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
  };
  const std::string groups = file_text("/proc/self/cgroup");
  if (const auto path = cgroup_v2_path(groups)) {
    for (const auto& directory : cgroup_directories(*path))
      tighter(quota_processors(file_text(directory + "/cpu.max")));
  }
  // Tried even when a v2 path was found, because a system can mount both hierarchies, with the cpu
  // controller on v1.
  if (const auto path = cgroup_v1_cpu_path(groups)) {
    // Mounted under either name, often both.
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      for (const auto& directory : cgroup_directories(*path, mount)) {
        tighter(v1_quota_processors(file_text(directory + "/cpu.cfs_quota_us"),
                                    file_text(directory + "/cpu.cfs_period_us")));
      }
      // The root holds a quota too on v1, unlike v2.
      tighter(v1_quota_processors(file_text(std::string(mount) + "/cpu.cfs_quota_us"),
                                  file_text(std::string(mount) + "/cpu.cfs_period_us")));
    }
  }
  return processors_allowed(processors_in_mask(), tightest);
}

}  // namespace quarrow::processor_share
