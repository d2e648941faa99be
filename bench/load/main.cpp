// quarrow_load: the load generator of the comparison run.
//
// Human-readable lines first, then one line "RESULT key=value ..." that the
// comparison script reads. Latencies are in microseconds there, MB are 10^6
// bytes of response bodies. rps and mbps count the requests that ended while
// the load ran; rps_all also counts those that ended after it, over the time
// up to the last of them. Exit status: 0 when the run completed (failed
// requests are counted, not fatal), 1 for a usage or set-up error, 3 when
// the run gave up after too many failed requests.
//
// A run goes through its phases in this order: idle connections are opened
// (so that what follows measures a server that holds them), the watch of the
// server starts, the load runs (or, without --path, the run only waits),
// the watch ends, the idle connections are closed, and the RESULT line is
// printed last. Each phase prints its own lines and adds its own keys.

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "idle_connections.hpp"
#include "load_run.hpp"
#include "process_watch.hpp"

namespace {

using namespace quarrow::load;
using namespace std::chrono_literals;

// How long the server is given to take up the idle connections, and to let go of them.
constexpr auto idle_patience = 10s;

clock::duration seconds(double s) {
  return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
}

double in_seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The "RESULT key=value ..." line: keys in the order they were put.
class result_line {
 public:
  void put(std::string key, std::string value) {
    fields_.emplace_back(std::move(key), std::move(value));
  }
  void put(std::string key, std::uint64_t count) { put(std::move(key), std::to_string(count)); }
  void put_flag(std::string key, bool set) { put(std::move(key), set ? "1" : "0"); }

  void print() const {
    std::ostringstream line;
    line << "RESULT";
    for (const auto& [key, value] : fields_) line << ' ' << key << '=' << value;
    std::cout << line.str() << std::endl;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Sockets and idle connections may need more descriptors than the default soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_in server_address(const options& o) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port.value_or(0)));
  if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1)
    usage("--host: not an IPv4 address");
  return address;
}

// Waits until `done` holds or `limit` has passed; returns the time it took, or nullopt.
template <typename predicate>
std::optional<double> wait_until(predicate done, clock::duration limit) {
  const auto start = clock::now();
  while (!done()) {
    if (clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return in_seconds(clock::now() - start);
}

std::string waited(std::optional<double> took) {
  return took ? "after " + fixed(*took, 2) + " s"
              : "NOT within " + std::to_string(idle_patience.count()) + " s";
}

// The idle connections of a run. With --watch, the server's sockets are
// counted before they are opened, so that the run can wait until the server
// holds them all and, after the release, until it has let go of them.
class idle_hold {
 public:
  // Opens them, reports them, and gives the server --idle-settle to take them up.
  idle_hold(const options& o, const sockaddr_in& address, result_line& line) : server_(o.watch) {
    if (server_) sockets_before_ = count_sockets(*server_);
    idle_.emplace(address, o.idle, 5000ms);
    std::cout << "idle: " << idle_->open() << " connections open, " << idle_->failed()
              << " failed\n";
    if (server_) {
      const unsigned want = *sockets_before_ + idle_->open();
      const auto took = wait_until([&] { return count_sockets(*server_) >= want; }, idle_patience);
      std::cout << "idle: server holds them " << waited(took) << "\n";
      line.put_flag("idle_held", took.has_value());
    }
    std::this_thread::sleep_for(seconds(o.idle_settle));
    line.put("idle", idle_->open());
    line.put("idle_failed", idle_->failed());
  }

  // Closes them; lets the server drop them before the next run begins.
  void release() {
    const unsigned held = idle_->open();
    idle_.reset();
    if (!server_) return;
    const auto took =
        wait_until([&] { return count_sockets(*server_) <= *sockets_before_; }, idle_patience);
    std::cout << "idle: " << held << " closed, server let go of them " << waited(took) << "\n";
  }

 private:
  std::optional<pid_t> server_;
  std::optional<unsigned> sockets_before_;
  std::optional<idle_connections> idle_;
};

run_config load_config(const options& o, const sockaddr_in& address) {
  run_config config;
  config.address = address;
  config.request = "GET " + *o.path + " HTTP/1.0\r\n\r\n";
  config.expected_body = o.size;
  config.concurrency = o.concurrency;
  config.threads = o.threads.value_or(o.concurrency <= 2 ? 1U : 2U);
  config.warmup = seconds(o.warmup);
  if (o.duration) config.duration = seconds(*o.duration);
  config.requests = o.requests;
  config.timeout = seconds(o.timeout);
  config.max_errors = o.max_errors;
  config.slow = seconds(o.slow);
  return config;
}

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double mean_of(const std::vector<std::uint32_t>& values) {
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// What a load run's counts come to. Times in seconds, latencies in microseconds.
struct load_figures {
  double elapsed;
  double window;
  double rps;
  double rps_all;
  double mbps;
  double mean;
  std::uint32_t p50;
  std::uint32_t p90;
  std::uint32_t p99;
  std::uint32_t max;
  std::uint64_t slow;
  double slow_mean;
  std::uint32_t slow_max;
};

load_figures figures_of(const run_result& r) {
  const double elapsed = in_seconds(r.elapsed);
  const double window = in_seconds(r.window);
  const auto& l = r.latencies_us;
  return {
      .elapsed = elapsed,
      .window = window,
      .rps = window > 0 ? static_cast<double>(r.window_ok) / window : 0,
      .rps_all = elapsed > 0 ? static_cast<double>(r.ok) / elapsed : 0,
      .mbps = window > 0 ? static_cast<double>(r.window_body_bytes) / window / 1e6 : 0,
      .mean = mean_of(l),
      .p50 = percentile(l, 50),
      .p90 = percentile(l, 90),
      .p99 = percentile(l, 99),
      .max = l.empty() ? 0 : l.back(),
      .slow = r.slow_us.size(),
      .slow_mean = mean_of(r.slow_us),
      .slow_max = r.slow_us.empty() ? 0 : r.slow_us.back(),
  };
}

void print_load(const options& o, unsigned threads, const run_result& r, const load_figures& f) {
  std::cout << "target " << o.host << ":" << *o.port << " GET " << *o.path;
  if (o.size) std::cout << " (" << *o.size << " bytes expected)";
  std::cout << ", C=" << o.concurrency << " on " << threads << " thread(s)\n";
  std::cout << "requests: " << r.ok << " ok, " << r.errors() << " failed (connect "
            << r.connect_errors << ", io " << r.io_errors << ", timeout " << r.timeouts
            << ", bad response " << r.bad_responses << ", wrong size " << r.size_mismatches << ")"
            << (r.gave_up ? ", GAVE UP" : "") << " in " << fixed(f.elapsed, 3) << " s\n";
  std::cout << "rate: " << fixed(f.rps, 1) << " req/s, " << fixed(f.mbps, 1)
            << " MB/s of body while the load ran (" << fixed(f.window, 3) << " s); "
            << fixed(f.rps_all, 1) << " req/s up to the last completion\n";
  std::cout << "latency ms: mean " << fixed(f.mean / 1e3, 3) << ", p50 " << fixed(f.p50 / 1e3, 3)
            << ", p99 " << fixed(f.p99 / 1e3, 3) << ", max " << fixed(f.max / 1e3, 3) << "\n";
  std::cout << "slow: " << f.slow << " of " << r.all_ok
            << " requests (warm-up included) slower than " << fixed(o.slow * 1e3, 0) << " ms";
  if (f.slow > 0) {
    std::cout << ", mean " << fixed(f.slow_mean / 1e3, 1) << " ms, max "
              << fixed(f.slow_max / 1e3, 1) << " ms";
  }
  std::cout << "\n";
}

void put_load(result_line& line, const options& o, unsigned threads, const run_result& r,
              const load_figures& f) {
  line.put("path", *o.path);
  line.put("size", o.size ? std::to_string(*o.size) : "-");
  line.put("c", o.concurrency);
  line.put("threads", threads);
  line.put("ok", r.ok);
  line.put("errors", r.errors());
  line.put("connect_errors", r.connect_errors);
  line.put("io_errors", r.io_errors);
  line.put("timeouts", r.timeouts);
  line.put("bad_responses", r.bad_responses);
  line.put("size_mismatches", r.size_mismatches);
  line.put("elapsed_s", fixed(f.elapsed, 4));
  line.put("window_s", fixed(f.window, 4));
  line.put("rps", fixed(f.rps, 1));
  line.put("rps_all", fixed(f.rps_all, 1));
  line.put("mbps", fixed(f.mbps, 2));
  line.put("mean_us", fixed(f.mean, 1));
  line.put("p50_us", f.p50);
  line.put("p90_us", f.p90);
  line.put("p99_us", f.p99);
  line.put("max_us", f.max);
  line.put("slow_ms", fixed(o.slow * 1e3, 0));
  line.put("slow", f.slow);
  line.put("slow_mean_us", fixed(f.slow_mean, 0));
  line.put("slow_max_us", f.slow_max);
  line.put("all_ok", r.all_ok);
  line.put_flag("gave_up", r.gave_up);
}

// Runs the load of --path and reports it.
run_result load(const options& o, const sockaddr_in& address, result_line& line) {
  const run_config config = load_config(o, address);
  const run_result result = run_load(config);
  const load_figures figures = figures_of(result);
  print_load(o, config.threads, result, figures);
  put_load(line, o, config.threads, result, figures);
  return result;
}

// Without --path the run only gives the watch its --duration.
void wait_out(const options& o, result_line& line) {
  std::this_thread::sleep_for(seconds(o.duration.value_or(5)));
  line.put("elapsed_s", fixed(o.duration.value_or(5), 4));
}

void print_server(pid_t server, const process_report& r) {
  std::cout << "server " << server << ": cpu " << fixed(r.cpu_ms, 0) << " ms (schedstat "
            << fixed(r.sched_us / 1e3, 3) << " ms), rss " << fixed(r.start.total / 1024.0, 1)
            << " MiB at start, peak " << fixed(r.peak.total / 1024.0, 1) << " MiB (anonymous "
            << fixed(r.peak.anon / 1024.0, 1) << ", file " << fixed(r.peak.file / 1024.0, 1)
            << ", shared " << fixed(r.peak.shmem / 1024.0, 1) << "), at end "
            << fixed(r.end.total / 1024.0, 1) << " MiB, VmHWM " << fixed(r.hwm_kib / 1024.0, 1)
            << " MiB, up to " << r.processes_peak << " process(es), " << r.samples << " samples\n";
}

// `ok` is the number of requests the server's processor time is shared out over.
void put_server(result_line& line, const process_report& r, std::uint64_t ok) {
  line.put("srv_cpu_ms", fixed(r.cpu_ms, 0));
  line.put("srv_sched_us", fixed(r.sched_us, 0));
  // schedstat misses children that have exited (a server forking per connection), the ticks do
  // not.
  const double cpu_us = std::max(r.sched_us, r.cpu_ms * 1000.0);
  line.put("srv_cpu_us_per_req", fixed(ok > 0 ? cpu_us / static_cast<double>(ok) : 0, 2));
  line.put("srv_rss_start_kib", r.start.total);
  line.put("srv_rss_end_kib", r.end.total);
  line.put("srv_rss_peak_kib", r.peak.total);
  line.put("srv_anon_start_kib", r.start.anon);
  line.put("srv_anon_peak_kib", r.peak.anon);
  line.put("srv_file_peak_kib", r.peak.file);
  line.put("srv_shmem_peak_kib", r.peak.shmem);
  line.put("srv_hwm_kib", r.hwm_kib);
  line.put("srv_procs_peak", r.processes_peak);
}

int run(const options& o) {
  raise_descriptor_limit();
  const sockaddr_in address = server_address(o);
  result_line line;
  line.put("label", o.label);

  std::optional<idle_hold> idle;
  if (o.idle > 0) idle.emplace(o, address, line);
  std::optional<process_watch> watch;
  if (o.watch) watch.emplace(*o.watch, std::chrono::milliseconds(o.sample_ms));

  run_result result;
  if (o.path) result = load(o, address, line);
  else wait_out(o, line);

  if (watch) {
    const process_report report = watch->finish();
    print_server(*o.watch, report);
    put_server(line, report, result.ok);
  }
  if (idle) idle->release();
  line.print();
  return result.gave_up ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& failure) {
    std::cerr << "quarrow_load: " << failure.what() << "\n";
    return 1;
  }
}
