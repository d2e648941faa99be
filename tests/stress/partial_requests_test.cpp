// Clients that send the start of a request and then neither more nor the
// close, ten a second, beside an ordinary client five times a second: every
// ordinary request is answered, since a silent client holds no handler.

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stress/stress_support.hpp"
#include "support/private_namespace.hpp"

namespace quarrow::testing::stress {
namespace {

using clock_type = std::chrono::steady_clock;

struct timed_answer {
  std::optional<std::string> answer;
  clock_type::duration took;
};

TEST(stress_partial_requests, silent_partial_requests_shut_out_no_other_client) {
  QUARROW_REQUIRE_NAMESPACE();
  make_document_root();
  const std::string small = pattern_bytes(2000, 31);
  put_file("small.bin", small);
  served server;

  constexpr auto length = 5s;
  constexpr auto partial_every = 100ms;
  constexpr auto ordinary_every = 200ms;
  const auto began = clock_type::now();

  // The silent ones stay open until the end of the run.
  std::vector<client> silent;
  std::thread opener([&] {
    for (auto next = began; next < began + length; next += partial_every) {
      std::this_thread::sleep_until(next);
      silent.emplace_back();
      silent.back().send("G");
    }
  });
  std::vector<std::future<timed_answer>> ordinary;
  for (auto next = began; next < began + length; next += ordinary_every) {
    std::this_thread::sleep_until(next);
    ordinary.push_back(std::async(std::launch::async, [] {
      const auto sent = clock_type::now();
      auto answer = fetch("GET /small.bin HTTP/1.0\r\n\r\n", 10s);
      return timed_answer{std::move(answer), clock_type::now() - sent};
    }));
  }
  opener.join();

  std::size_t answered = 0;
  std::vector<double> milliseconds;
  for (auto& one : ordinary) {
    const timed_answer result = one.get();
    if (result.answer == file_answer(small)) ++answered;
    milliseconds.push_back(std::chrono::duration<double, std::milli>(result.took).count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::ostringstream text;
  text << answered << " of " << ordinary.size() << " ordinary requests answered beside "
       << silent.size() << " silent partial requests; time to answer: median "
       << milliseconds[milliseconds.size() / 2] << " ms, longest " << milliseconds.back() << " ms";
  report("partial requests", text.str());

  EXPECT_EQ(answered, ordinary.size());
  silent.clear();
  EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace quarrow::testing::stress
