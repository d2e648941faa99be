// The order of a handler's lines in the real server's trace, whichever
// thread writes them: clients come one after another, each reading its
// answer to the end before the next connects, so that every connection's
// lines can be told apart by their place, and each handler's steps for one
// connection must show in the order it makes them.

#include <sched.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/entries.hpp"

namespace quarrow::testing {
namespace {

constexpr std::string_view consumed = "Socket consumed by client handler";
constexpr std::string_view command = "Got command to execute";
constexpr std::string_view closed = "Closed socket";
// Enough for the slips this guards against to show in every run, in each
// layout: they came in runs of a few hundred connections in one run of two,
// and in one connection of a thousand for the rarest.
constexpr std::size_t connections = 3000;

// The handler's lines that mark the steps of one connection, in the order
// of the trace.
std::vector<std::string_view> steps_of(const lines_t& lines) {
  std::vector<std::string_view> steps;
  for (const std::string& line : lines) {
    for (const std::string_view step : {consumed, command, closed}) {
      if (line == step) steps.push_back(step);
    }
  }
  return steps;
}

// Sound whichever handler takes each connection: a connection is taken
// before it is served, so when the k-th request is served, k connections
// have been taken; and the k-th answer's end comes after its start.
void expect_taken_before_served(const std::vector<std::string_view>& steps) {
  std::size_t taken = 0;
  std::size_t served = 0;
  std::size_t ended = 0;
  for (std::size_t at = 0; at < steps.size(); ++at) {
    taken += steps[at] == consumed ? 1 : 0;
    served += steps[at] == command ? 1 : 0;
    ended += steps[at] == closed ? 1 : 0;
    ASSERT_GE(taken, served) << "request " << served << " served before its connection was taken";
    ASSERT_GE(served, ended) << "answer " << ended << " ended before it began";
  }
  EXPECT_EQ(ended, connections);
}

// With callers running the handler's bodies, a handler waits again before
// the client sees its answer end, so handler 1 takes every one of these
// connections: its steps for each come whole, one connection after another.
// (When the handler runs every body itself, a connection can come while it
// is still ending the last one and go to handler 2, whose lines have no
// fixed order against handler 1's.)
void expect_one_connection_after_another(const std::vector<std::string_view>& steps) {
  ASSERT_EQ(steps.size(), 3 * connections);
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const std::string_view expected = at % 3 == 0 ? consumed : at % 3 == 1 ? command : closed;
    ASSERT_EQ(steps[at], expected) << "connection " << at / 3 + 1 << ", step " << at % 3 + 1;
  }
}

// The processors the server may use: the first one or two of this process's
// own, or all of them.
std::optional<cpu_set_t> first_processors(int how_many) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < how_many; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  return chosen;
}

// Which thread wins the race of a slip depends on where the threads run: on
// one processor a woken thread may take it over from the one that woke it,
// on two the two run at once. Each layout is tried.
TEST_F(e2e, a_handlers_lines_for_each_connection_come_in_the_order_of_its_steps) {
  const std::string body = "small enough for one read and one send\n";
  const std::string expected = std::string(file_header) + body;
  for (const int processors : {1, 2, 0}) {
    SCOPED_TRACE(processors == 0 ? std::string("every processor")
                                 : std::to_string(processors) + " processor(s)");
    std::filesystem::remove_all("/var/www");
    std::filesystem::create_directories("/var/www");
    write_file("/var/www/small.txt", body);
    start({.processors = processors == 0 ? std::nullopt : first_processors(processors)});
    for (std::size_t i = 0; i < connections; ++i) {
      ASSERT_EQ(http_exchange(6666, request_for("/small.txt"), patience), expected)
          << "connection " << i + 1;
    }
    stop_in_order();
    const std::vector<std::string_view> steps = steps_of(server_->lines());
    expect_taken_before_served(steps);
    if (callers_run()) expect_one_connection_after_another(steps);
  }
}

}  // namespace
}  // namespace quarrow::testing
