// quarrow_load: the load generator of the comparison run.
//
// Human-readable lines first, then one line "RESULT key=value ..." that the
// comparison script reads. Latencies are in microseconds there, MB are 10^6
// bytes of response bodies. rps and mbps count the requests that ended while
// the load ran; rps_all also counts those that ended after it, over the time
// up to the last of them. Exit status: 0 when the run completed (failed
// requests are counted, not fatal), 1 for a usage or set-up error, 3 when
// the run gave up after too many failed requests.

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "idle_connections.hpp"
#include "load_run.hpp"
#include "process_watch.hpp"

namespace {

using namespace quarrow::load;
using namespace std::chrono_literals;

constexpr std::string_view usage_text = R"(usage: quarrow_load [options]
  --host ADDR        IPv4 address of the server (127.0.0.1)
  --port N           its port (required with --path or --idle)
  --path P           request path, e.g. /1k; without it no request is made and
                     the run only watches the server for --duration
  --size N           expected body size in bytes; another size is an error
  -c, --concurrency N  requests in flight (1)
  --threads N        event loops of the client (1 up to C=2, else 2)
  --duration S       seconds of load after the warm-up (5 when --requests is absent)
  --requests N       or stop after N counted requests
  --warmup S         seconds of load that are not counted (0)
  --timeout S        time limit of one request (10)
  --slow S           a request slower than this is counted as slow, warm-up
                     included (0.4)
  --max-errors N     give up after N failed requests (1000)
  --idle N           hold N idle connections open during the run (0)
  --idle-settle S    pause after opening them (0.5)
  --watch PID        measure CPU and memory of the process tree of PID
  --sample-ms N      memory sampling interval (5)
  --label TEXT       copied into the RESULT line (no blanks)
)";

struct options {
  std::string host = "127.0.0.1";
  std::optional<unsigned> port;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  unsigned concurrency = 1;
  std::optional<unsigned> threads;
  std::optional<double> duration;
  std::optional<std::uint64_t> requests;
  double warmup = 0;
  double timeout = 10;
  double slow = 0.4;
  std::uint64_t max_errors = 1000;
  unsigned idle = 0;
  double idle_settle = 0.5;
  std::optional<pid_t> watch;
  unsigned sample_ms = 5;
  std::string label = "-";
};

[[noreturn]] void usage(const std::string& complaint) {
  std::cerr << "quarrow_load: " << complaint << "\n" << usage_text;
  std::exit(1);
}

template <typename number>
number parse(std::string_view option, const std::string& text) {
  try {
    std::size_t used = 0;
    number value{};
    if constexpr (std::is_floating_point_v<number>) {
      value = static_cast<number>(std::stod(text, &used));
      if (!(value >= 0) || !std::isfinite(value)) used = 0;
    } else {
      if (!text.empty() && text.front() == '-')
        usage(std::string(option) + ": not a count: " + text);
      value = static_cast<number>(std::stoull(text, &used));
    }
    if (used != text.size()) throw std::invalid_argument(text);
    return value;
  } catch (const std::logic_error&) {
    usage(std::string(option) + ": not a number: " + text);
  }
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      std::cout << usage_text;
      std::exit(0);
    }
    if (i + 1 >= argc) usage(std::string(name) + " needs a value");
    const std::string value = argv[++i];
    if (name == "--host") o.host = value;
    else if (name == "--port") o.port = parse<unsigned>(name, value);
    else if (name == "--path") o.path = value;
    else if (name == "--size") o.size = parse<std::uint64_t>(name, value);
    else if (name == "-c" || name == "--concurrency") o.concurrency = parse<unsigned>(name, value);
    else if (name == "--threads") o.threads = parse<unsigned>(name, value);
    else if (name == "--duration") o.duration = parse<double>(name, value);
    else if (name == "--requests") o.requests = parse<std::uint64_t>(name, value);
    else if (name == "--warmup") o.warmup = parse<double>(name, value);
    else if (name == "--timeout") o.timeout = parse<double>(name, value);
    else if (name == "--slow") o.slow = parse<double>(name, value);
    else if (name == "--max-errors") o.max_errors = parse<std::uint64_t>(name, value);
    else if (name == "--idle") o.idle = parse<unsigned>(name, value);
    else if (name == "--idle-settle") o.idle_settle = parse<double>(name, value);
    else if (name == "--watch") o.watch = static_cast<pid_t>(parse<unsigned>(name, value));
    else if (name == "--sample-ms") o.sample_ms = std::max(1U, parse<unsigned>(name, value));
    else if (name == "--label") o.label = value;
    else usage("unknown option " + std::string(name));
  }
  if ((o.path || o.idle > 0) && !o.port) usage("--port is required");
  if (o.port && (*o.port == 0 || *o.port > 65535)) usage("--port: out of range");
  if (o.concurrency == 0) usage("--concurrency must be at least 1");
  if (!o.path && !o.watch) usage("nothing to do: give --path, --watch or both");
  if (!o.duration && !o.requests) o.duration = 5;
  if (o.label.find_first_of(" \t\n") != std::string::npos) usage("--label: no blanks");
  return o;
}

clock::duration seconds(double s) {
  return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
}

// Sockets and idle connections may need more descriptors than the default soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Waits until `done` holds or `limit` has passed; returns the time it took, or nullopt.
template <typename predicate>
std::optional<double> wait_until(predicate done, clock::duration limit) {
  const auto start = clock::now();
  while (!done()) {
    if (clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration<double>(clock::now() - start).count();
}

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

int run(const options& o) {
  raise_descriptor_limit();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port.value_or(0)));
  if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1)
    usage("--host: not an IPv4 address");

  std::vector<std::pair<std::string, std::string>> fields;
  auto put = [&](std::string key, std::string value) {
    fields.emplace_back(std::move(key), std::move(value));
  };
  put("label", o.label);

  // Idle connections first, so that the run measures a server that holds them.
  std::optional<idle_connections> idle;
  std::optional<unsigned> sockets_before;
  if (o.idle > 0) {
    if (o.watch) sockets_before = count_sockets(*o.watch);
    idle.emplace(address, o.idle, 5000ms);
    std::cout << "idle: " << idle->open() << " connections open, " << idle->failed() << " failed\n";
    if (sockets_before) {
      const unsigned want = *sockets_before + idle->open();
      const auto took = wait_until([&] { return count_sockets(*o.watch) >= want; }, 10s);
      std::cout << "idle: server holds them "
                << (took ? "after " + fixed(*took, 2) + " s" : "NOT within 10 s") << "\n";
      put("idle_held", took ? "1" : "0");
    }
    std::this_thread::sleep_for(seconds(o.idle_settle));
    put("idle", std::to_string(idle->open()));
    put("idle_failed", std::to_string(idle->failed()));
  }

  std::optional<process_watch> watch;
  if (o.watch) watch.emplace(*o.watch, std::chrono::milliseconds(o.sample_ms));

  run_result result;
  if (o.path) {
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
    result = run_load(config);

    const double elapsed = std::chrono::duration<double>(result.elapsed).count();
    const double rps_all = elapsed > 0 ? static_cast<double>(result.ok) / elapsed : 0;
    const double window = std::chrono::duration<double>(result.window).count();
    const double rps = window > 0 ? static_cast<double>(result.window_ok) / window : 0;
    const double mbps =
        window > 0 ? static_cast<double>(result.window_body_bytes) / window / 1e6 : 0;
    const auto& l = result.latencies_us;
    double mean = 0;
    for (const auto v : l) mean += v;
    if (!l.empty()) mean /= static_cast<double>(l.size());
    const std::uint64_t slow = result.slow_us.size();
    double slow_total = 0;
    for (const auto v : result.slow_us) slow_total += v;

    std::cout << "target " << o.host << ":" << *o.port << " GET " << *o.path;
    if (o.size) std::cout << " (" << *o.size << " bytes expected)";
    std::cout << ", C=" << o.concurrency << " on " << config.threads << " thread(s)\n";
    std::cout << "requests: " << result.ok << " ok, " << result.errors() << " failed (connect "
              << result.connect_errors << ", io " << result.io_errors << ", timeout "
              << result.timeouts << ", bad response " << result.bad_responses << ", wrong size "
              << result.size_mismatches << ")" << (result.gave_up ? ", GAVE UP" : "") << " in "
              << fixed(elapsed, 3) << " s\n";
    std::cout << "rate: " << fixed(rps, 1) << " req/s, " << fixed(mbps, 1)
              << " MB/s of body while the load ran (" << fixed(window, 3) << " s); "
              << fixed(rps_all, 1) << " req/s up to the last completion\n";
    std::cout << "latency ms: mean " << fixed(mean / 1e3, 3) << ", p50 "
              << fixed(percentile(l, 50) / 1e3, 3) << ", p99 " << fixed(percentile(l, 99) / 1e3, 3)
              << ", max " << fixed((l.empty() ? 0 : l.back()) / 1e3, 3) << "\n";
    std::cout << "slow: " << slow << " of " << result.all_ok
              << " requests (warm-up included) slower than " << fixed(o.slow * 1e3, 0) << " ms";
    if (slow > 0) {
      std::cout << ", mean " << fixed(slow_total / static_cast<double>(slow) / 1e3, 1)
                << " ms, max " << fixed(result.slow_us.back() / 1e3, 1) << " ms";
    }
    std::cout << "\n";

    put("path", *o.path);
    put("size", o.size ? std::to_string(*o.size) : "-");
    put("c", std::to_string(o.concurrency));
    put("threads", std::to_string(config.threads));
    put("ok", std::to_string(result.ok));
    put("errors", std::to_string(result.errors()));
    put("connect_errors", std::to_string(result.connect_errors));
    put("io_errors", std::to_string(result.io_errors));
    put("timeouts", std::to_string(result.timeouts));
    put("bad_responses", std::to_string(result.bad_responses));
    put("size_mismatches", std::to_string(result.size_mismatches));
    put("elapsed_s", fixed(elapsed, 4));
    put("window_s", fixed(window, 4));
    put("rps", fixed(rps, 1));
    put("rps_all", fixed(rps_all, 1));
    put("mbps", fixed(mbps, 2));
    put("mean_us", fixed(mean, 1));
    put("p50_us", std::to_string(percentile(l, 50)));
    put("p90_us", std::to_string(percentile(l, 90)));
    put("p99_us", std::to_string(percentile(l, 99)));
    put("max_us", std::to_string(l.empty() ? 0 : l.back()));
    put("slow_ms", fixed(o.slow * 1e3, 0));
    put("slow", std::to_string(slow));
    put("slow_mean_us", fixed(slow > 0 ? slow_total / static_cast<double>(slow) : 0, 0));
    put("slow_max_us", std::to_string(slow > 0 ? result.slow_us.back() : 0));
    put("all_ok", std::to_string(result.all_ok));
    put("gave_up", result.gave_up ? "1" : "0");
  } else {
    std::this_thread::sleep_for(seconds(o.duration.value_or(5)));
    put("elapsed_s", fixed(o.duration.value_or(5), 4));
  }

  if (watch) {
    const process_report r = watch->finish();
    std::cout << "server " << *o.watch << ": cpu " << fixed(r.cpu_ms, 0) << " ms (schedstat "
              << fixed(r.sched_us / 1e3, 3) << " ms), rss " << fixed(r.start.total / 1024.0, 1)
              << " MiB at start, peak " << fixed(r.peak.total / 1024.0, 1) << " MiB (anonymous "
              << fixed(r.peak.anon / 1024.0, 1) << ", file " << fixed(r.peak.file / 1024.0, 1)
              << ", shared " << fixed(r.peak.shmem / 1024.0, 1) << "), at end "
              << fixed(r.end.total / 1024.0, 1) << " MiB, VmHWM " << fixed(r.hwm_kib / 1024.0, 1)
              << " MiB, up to " << r.processes_peak << " process(es), " << r.samples
              << " samples\n";
    put("srv_cpu_ms", fixed(r.cpu_ms, 0));
    put("srv_sched_us", fixed(r.sched_us, 0));
    // schedstat misses children that have exited (a server forking per connection), the ticks do
    // not.
    const double cpu_us = std::max(r.sched_us, r.cpu_ms * 1000.0);
    put("srv_cpu_us_per_req",
        fixed(result.ok > 0 ? cpu_us / static_cast<double>(result.ok) : 0, 2));
    put("srv_rss_start_kib", std::to_string(r.start.total));
    put("srv_rss_end_kib", std::to_string(r.end.total));
    put("srv_rss_peak_kib", std::to_string(r.peak.total));
    put("srv_anon_start_kib", std::to_string(r.start.anon));
    put("srv_anon_peak_kib", std::to_string(r.peak.anon));
    put("srv_file_peak_kib", std::to_string(r.peak.file));
    put("srv_shmem_peak_kib", std::to_string(r.peak.shmem));
    put("srv_hwm_kib", std::to_string(r.hwm_kib));
    put("srv_procs_peak", std::to_string(r.processes_peak));
  }

  if (idle) {
    const unsigned held = idle->open();
    idle.reset();
    if (sockets_before) {
      // Let the server drop them before the next run begins.
      const auto took = wait_until([&] { return count_sockets(*o.watch) <= *sockets_before; }, 10s);
      std::cout << "idle: " << held << " closed, server let go of them "
                << (took ? "after " + fixed(*took, 2) + " s" : "NOT within 10 s") << "\n";
    }
  }

  std::ostringstream line;
  line << "RESULT";
  for (const auto& [key, value] : fields) line << ' ' << key << '=' << value;
  std::cout << line.str() << std::endl;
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
