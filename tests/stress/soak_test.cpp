// A soak: 50,000 requests from two clients at once, every answer checked
// byte for byte, with the server's resident memory and descriptor count
// sampled throughout: the last tenth must look like the first.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stress/stress_support.hpp"
#include "support/private_namespace.hpp"

namespace quarrow::testing::stress {
namespace {

constexpr std::size_t total_requests = 50000;
constexpr std::size_t concurrency = 2;
constexpr std::size_t sample_every = 250;
// A connection that finds both handlers busy waits in the dispatcher's queue
// until the listener has been quiet for 0.5 s; while the other client keeps
// connecting, that can last until it has finished. Such waits are counted
// and reported; only an answer that never comes is a failure.
constexpr auto answer_limit = 240s;
constexpr double late_ms = 400;

struct sample {
  std::size_t done;
  std::size_t rss_kib;
  std::size_t descriptors;
};

TEST(stress_soak, fifty_thousand_requests_at_concurrency_two_keep_memory_and_descriptors_flat) {
  QUARROW_REQUIRE_NAMESPACE();
  make_document_root();
  const std::string index = "<html><body>soak</body></html>\n";
  const std::string small = pattern_bytes(1024, 41);
  const std::string medium = pattern_bytes(16 * 1024, 42);
  put_file("index.html", index);
  put_file("small.bin", small);
  put_file("medium.bin", medium);
  struct request_case {
    std::string request;
    std::string answer;
  };
  const std::vector<request_case> cases = {
      {"GET /small.bin HTTP/1.0\r\n\r\n", file_answer(small)},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", file_answer(index)},
      {"GET /medium.bin HTTP/1.0\r\n\r\n", file_answer(medium)},
      {"GET /missing HTTP/1.0\r\n\r\n", std::string(not_found_answer)},
      {"GET /small.bin HTTP/1.0\r\nUser-Agent: soak\r\nAccept: */*\r\n\r\n", file_answer(small)},
      {"POST / HTTP/1.0\r\n\r\n", std::string(unknown_answer)},
  };

  served server;
  const pid_t pid = server.pid();
  const figures before = read_figures(pid);
  const auto started = std::chrono::steady_clock::now();

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> late{0};
  std::atomic<long> slowest_us{0};
  std::mutex mutex;
  std::vector<sample> samples;     // guarded by mutex
  std::vector<std::string> wrong;  // guarded by mutex
  const auto client_loop = [&] {
    for (std::size_t i = next++; i < total_requests; i = next++) {
      const auto& c = cases[i % cases.size()];
      const auto sent = std::chrono::steady_clock::now();
      const auto answer = fetch(c.request, answer_limit);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - sent);
      if (took.count() > late_ms * 1000) ++late;
      for (long seen = slowest_us.load();
           took.count() > seen && !slowest_us.compare_exchange_weak(seen, took.count());) {
      }
      const std::size_t finished = ++done;
      if (!answer || *answer != c.answer) {
        const std::lock_guard lock(mutex);
        if (wrong.size() < 5)
          wrong.push_back("request " + std::to_string(i) + " " + printable(c.request) + " got " +
                          (answer ? printable(*answer) : std::string("no answer in time")));
      }
      if (finished % sample_every == 0) {
        const figures now = read_figures(pid);
        const std::lock_guard lock(mutex);
        samples.push_back({finished, now.rss_kib, now.descriptors});
      }
    }
  };
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < concurrency; ++i) clients.emplace_back(client_loop);
  for (auto& t : clients) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t settled = wait_for_descriptors(pid, before.descriptors, 20s);
  const figures after = read_figures(pid);

  std::size_t first_rss = 0, last_rss = 0, first_fds = 0, last_fds = 0;
  for (const auto& s : samples) {
    if (s.done <= total_requests / 10) {
      first_rss = std::max(first_rss, s.rss_kib);
      first_fds = std::max(first_fds, s.descriptors);
    } else if (s.done > total_requests - total_requests / 10) {
      last_rss = std::max(last_rss, s.rss_kib);
      last_fds = std::max(last_fds, s.descriptors);
    }
  }
  std::ostringstream text;
  text << done.load() << " requests in " << seconds << " s ("
       << static_cast<double>(done.load()) / seconds << " per s) at concurrency " << concurrency
       << ", " << wrong.size() << " wrong, " << late.load() << " answered after more than "
       << late_ms << " ms (slowest " << slowest_us.load() / 1000.0 << " ms); RSS " << before.rss_kib
       << " KiB at rest, at most " << first_rss << " KiB in the first tenth, " << last_rss
       << " KiB in the last, peak " << after.peak_rss_kib << " KiB; descriptors "
       << before.descriptors << " at rest, at most " << first_fds << " in the first tenth, "
       << last_fds << " in the last, " << settled << " after; CPU " << after.cpu_ms << " ms";
  report("soak", text.str());
  ASSERT_EQ(server.health(), "");

  for (const auto& w : wrong) ADD_FAILURE() << w;
  EXPECT_EQ(done.load(), total_requests);
  ASSERT_GT(first_rss, 0u);
  ASSERT_GT(last_rss, 0u);
  // Allocator caches settle in the first tenth; a leak of even a hundred
  // bytes a request would add more than this over the other nine.
  if (resident_memory_tells) {
    EXPECT_LE(last_rss, first_rss + 1024 + first_rss / 20) << "resident memory grew";
  }
  // Each client has at most one request in flight: its socket and the file being sent.
  EXPECT_LE(last_fds, before.descriptors + 2 * concurrency);
  EXPECT_LE(first_fds, before.descriptors + 2 * concurrency);
  EXPECT_EQ(settled, before.descriptors);
  EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace quarrow::testing::stress
