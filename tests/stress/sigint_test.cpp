// SIGINT at random moments of start-up, of serving and of shutdown, over
// many runs. Every run ends promptly in one of two ways: killed by SIGINT's
// default action while no monitor is attached (before it, or after it has
// been detached), or the whole orderly stop with exit status 0. Never a
// hang, never exit status 1, never killed once "start of server" was seen.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "stress/stress_support.hpp"
#include "support/private_namespace.hpp"

namespace quarrow::testing::stress {
namespace {

enum class phase { start_up, serving, shutdown };
constexpr const char* phase_names[] = {"start-up", "serving", "shutdown"};

std::ptrdiff_t first_index(const std::vector<std::string>& lines, std::string_view line) {
  const auto at = std::find(lines.begin(), lines.end(), line);
  return at == lines.end() ? -1 : at - lines.begin();
}

std::string tail(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
    text += "  " + printable(lines[i], 120) + "\n";
  return text;
}

TEST(stress_sigint, sigint_at_random_moments_ends_every_run_promptly) {
  QUARROW_REQUIRE_NAMESPACE();
  make_document_root();
  const std::string page = pattern_bytes(20000, 31);
  put_file("page.bin", page);

  // How long a start takes here, so that start-up signals spread over it.
  double start_up_us = 0;
  {
    const auto spawned = std::chrono::steady_clock::now();
    server_process probe(QUARROW_EXECUTABLE, true);
    ASSERT_TRUE(probe.wait_for_line("Waiting to accept", 20s)) << probe.error_text();
    start_up_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - spawned)
            .count();
    probe.signal(SIGINT);
    ASSERT_TRUE(probe.wait_exit(20s).has_value());
  }
  const int start_up_spread = static_cast<int>(start_up_us * 1.5);

  const unsigned seed = 1234;
  std::mt19937 random(seed);
  const int runs = 240;
  std::size_t swallowed = 0, signals_sent = 0, requests = 0;
  std::array<std::size_t, 3> killed{}, orderly{};
  double slowest_ms = 0;
  std::vector<std::string> failures;

  for (int run = 0; run < runs && failures.size() < 5; ++run) {
    const auto kind = static_cast<phase>(run % 3);
    server_process process(QUARROW_EXECUTABLE, true);
    std::atomic<bool> stop_clients{false};
    std::atomic<std::size_t> answered{0};
    std::thread traffic;
    bool saw_start = false;
    bool second_signal = false;

    switch (kind) {
      case phase::start_up:
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<int>(0, start_up_spread)(random)));
        saw_start = process.count("start of server") > 0;
        break;
      case phase::serving:
        if (!process.wait_for_line("Waiting to accept", 20s)) {
          failures.push_back("run " + std::to_string(run) + ": the server did not come up");
          continue;
        }
        traffic = std::thread([&] {
          while (!stop_clients.load())
            if (fetch("GET /page.bin HTTP/1.0\r\n\r\n", 5s) == file_answer(page)) ++answered;
        });
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        saw_start = true;
        break;
      case phase::shutdown:
        if (!process.wait_for_line("Waiting to accept", 20s)) {
          failures.push_back("run " + std::to_string(run) + ": the server did not come up");
          continue;
        }
        saw_start = true;
        process.signal(SIGINT);
        ++signals_sent;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
        second_signal = true;
        break;
    }
    process.signal(SIGINT);
    ++signals_sent;
    auto sent_at = std::chrono::steady_clock::now();
    auto status = process.wait_exit(3s);
    if (!status) {
      // A SIGINT taken before the listener's selector is open has nothing to
      // abort: only its line is printed and the server goes on, as designed.
      // That shows as "SIGINT handled" ahead of "Binded"; a second Ctrl-C stops it.
      const auto lines = process.lines();
      const auto handled = first_index(lines, "SIGINT handled");
      const auto binded = first_index(lines, "Binded");
      if (handled >= 0 && (binded < 0 || handled < binded)) {
        ++swallowed;
        process.signal(SIGINT);
        ++signals_sent;
        sent_at = std::chrono::steady_clock::now();
      }
      status = process.wait_exit(10s);
    }
    stop_clients = true;
    if (traffic.joinable()) traffic.join();
    requests += answered.load();
    const auto lines = process.lines();
    const std::string where = "run " + std::to_string(run) + " (" + phase_names[run % 3] + "): ";
    if (!status) {
      failures.push_back(where + "no exit within 13 s of SIGINT; last lines:\n" + tail(lines));
      continue;
    }
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - sent_at)
                                          .count());
    const auto count = [&](std::string_view line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) {
      ++killed[run % 3];
      // Killed with no monitor attached: before the first "SIGINT handled"
      // could be printed, or after the monitor was detached at "end of server".
      const bool before_attach = count("SIGINT handled") == 0 && !saw_start;
      const bool after_detach = second_signal && count("end of server") == 1;
      if (!before_attach && !after_detach)
        failures.push_back(
            where + "killed by SIGINT while the monitor was attached; last lines:\n" + tail(lines));
      continue;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      failures.push_back(where + "wait status " + std::to_string(*status) + "; standard error: " +
                         process.error_text() + "; last lines:\n" + tail(lines));
      continue;
    }
    ++orderly[run % 3];
    if (count("SIGINT handled") == 0 || count("end of server") != 1 ||
        count("stop command, stopping dispatcher") != 1 || count("Got command to stop") != 2 ||
        count("end client handler") != 2)
      failures.push_back(where + "exit status 0 without the whole orderly stop; last lines:\n" +
                         tail(lines));
  }

  std::ostringstream text;
  text << runs << " runs (seed " << seed << ", start-up " << start_up_us / 1000 << " ms), "
       << signals_sent << " SIGINTs sent; killed by SIGINT with no monitor"
       << " attached / orderly stop with exit 0:";
  for (std::size_t p = 0; p < 3; ++p)
    text << " " << phase_names[p] << " " << killed[p] << "/" << orderly[p];
  text << "; " << swallowed << " early SIGINTs that found no selector yet (sent again); "
       << requests << " requests answered during the runs; slowest end " << slowest_ms
       << " ms after the last SIGINT";
  report("sigint", text.str());

  for (const auto& failure : failures) ADD_FAILURE() << failure;
  EXPECT_GT(orderly[static_cast<std::size_t>(phase::serving)], 0u);
  EXPECT_LT(slowest_ms, 10000.0);
}

}  // namespace
}  // namespace quarrow::testing::stress
