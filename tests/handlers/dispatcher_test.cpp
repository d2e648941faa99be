// The dispatcher with its real pool of two handlers, at the real retry
// interval. Which handler served a socket shows in the name of the thread
// that traced its request: the handler's own, or its watcher's, which runs
// the handler's `command` when it finds the handler waiting.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatchers.hpp"
#include "facilities/errors.hpp"
#include "fixture.hpp"

namespace quarrow::testing {
namespace {

using dispatchers::dispatcher_thread;

constexpr auto retry = std::chrono::milliseconds(500);
constexpr std::string_view consumed = "Socket consumed by client handler";
constexpr std::string_view busy_line = "All handlers are busy";
constexpr std::string_view handed_line = "Handled undispatched client";

class dispatcher_test : public ::testing::Test {
 protected:
  dispatcher_test() { fill(tree); }

  // Nothing is printed before `start`; then both handlers get their ids.
  void start() {
    EXPECT_TRUE(trace.lines().empty());
    d->start.call();
    const auto one = trace.wait_for("start client handler with id: 1");
    const auto two = trace.wait_for("start client handler with id: 2");
    ASSERT_TRUE(one && two);
    ASSERT_EQ(handler_of(*one), handler_1);
    ASSERT_EQ(handler_of(*two), handler_2);
    // A conditional offer reaches a handler only once it waits in its main
    // loop, which it enters just after its start line. Nothing marks that
    // moment, so the snapshot is polled, with a limit.
    ASSERT_TRUE(eventually([&] { return d->handlers_waiting(); }));
    ASSERT_TRUE(trace.wait_for("start watcher", 2));
  }

  // Dispatches a socket that a handler is expected to take.
  void dispatch_taken(connection& c) {
    const std::size_t before = trace.count(consumed);
    d->dispatch.call(std::move(c.server));
    EXPECT_TRUE(trace.wait_for(consumed, before + 1));
  }

  // Makes the handler `by` busy until the test drains the connection.
  connection occupy(int by) {
    connection busy = busy_client(net);
    const std::size_t opened = trace.count("File opened");
    dispatch_taken(busy);
    send_text(busy.client.get(), get("/big.bin"));
    const auto serving = trace.wait_for("File opened", opened + 1);
    EXPECT_TRUE(serving);
    if (serving) {
      EXPECT_EQ(handler_of(*serving), by);
    }
    return busy;
  }

  // The handler that served the file `name`.
  int served_by(std::string_view name) {
    const std::string line = "Full path: '" + tree.root() + "/" + std::string(name) + "'";
    for (const traced_line& each : trace.lines()) {
      if (each.text == line) return handler_of(each);
    }
    ADD_FAILURE() << "no \"" << line << "\"";
    return 0;
  }

  // Dispatches a socket that no handler can take: the queue holds it now.
  // Returns its descriptor.
  int dispatch_queued(connection& c) {
    const std::size_t before = trace.count(busy_line);
    const int descriptor = c.server.get();
    d->dispatch.call(std::move(c.server));
    EXPECT_EQ(trace.count(busy_line), before + 1) << "queued before the call returned";
    return descriptor;
  }

  // Every hand-over from the queue comes at least one retry interval after
  // the call or hand-over before it; the 10 s limit is only a safety net.
  void expect_idle_before_each_handover() {
    const auto lines = trace.lines();
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const traced_line& line : lines) {
      if (line.text == "dispatch command") last = line.at;
      if (line.text != handed_line) continue;
      ASSERT_TRUE(last);
      EXPECT_GE(line.at - *last, retry);
      EXPECT_LT(line.at - *last, 10s);
      last = line.at;
    }
  }

  std::size_t at(std::string_view text, std::size_t nth = 1) {
    return position_in(trace, text, nth);
  }

  void stop_and_wait() {
    d->stop.call();
    d->wait_for_end();
  }

  temp_tree tree;
  tagged_trace trace;
  loopback net;
  std::optional<dispatcher_thread> d{std::in_place, tree.root()};
  static constexpr int handler_1 = 1;
  static constexpr int handler_2 = 2;
};

TEST_F(dispatcher_test, offers_handler1_then_handler2_then_queues_until_an_idle_period) {
  start();
  connection one = occupy(handler_1);  // both idle: handler 1
  connection two = occupy(handler_2);  // handler 1 busy: handler 2
  EXPECT_EQ(trace.count(busy_line), 0u);

  connection queued = net.connect();
  send_text(queued.client.get(), get("/c1.txt"));
  dispatch_queued(queued);  // a handler takes it below

  drain(one);
  const auto handed = trace.wait_for(handed_line);
  ASSERT_TRUE(handed);
  EXPECT_EQ(read_to_end(queued.client.get()), ok_answer("c1"));
  EXPECT_EQ(served_by("c1.txt"), handler_1);
  expect_idle_before_each_handover();
  EXPECT_EQ(trace.count(busy_line), 1u);

  drain(two);
  stop_and_wait();
}

TEST_F(dispatcher_test, queue_hands_over_one_socket_per_idle_period_oldest_first) {
  start();
  connection one = occupy(handler_1);
  connection two = occupy(handler_2);  // busy throughout: every hand-over goes to handler 1
  std::vector<connection> queued;
  for (const char* name : {"/c1.txt", "/c2.txt", "/c3.txt"}) {
    queued.push_back(net.connect());
    send_text(queued.back().client.get(), get(name));
    dispatch_queued(queued.back());
  }
  drain(one);

  ASSERT_TRUE(trace.wait_for(handed_line, 3));
  expect_idle_before_each_handover();
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const std::string body = "c" + std::to_string(i + 1);
    EXPECT_EQ(read_to_end(queued[i].client.get()), ok_answer(body));
    if (i > 0) {
      EXPECT_LT(at("Full path: '" + tree.root() + "/c" + std::to_string(i) + ".txt'"),
                at("Full path: '" + tree.root() + "/" + body + ".txt'"));
    }
  }
  for (const char* name : {"c1.txt", "c2.txt", "c3.txt"}) {
    EXPECT_EQ(served_by(name), handler_1) << name;
  }
  drain(two);
  stop_and_wait();
}

TEST_F(dispatcher_test, stop_leaves_queued_sockets_and_stops_the_handlers_in_order) {
  start();
  connection one = occupy(handler_1);
  connection two = occupy(handler_2);
  connection queued = net.connect();
  const unique_fd left_open(dispatch_queued(queued));  // closed by the test at the end

  // Returns while both handlers are still busy.
  d->stop.call();
  EXPECT_EQ(trace.count("stop command, stopping dispatcher"), 1u);
  connection late = net.connect();
  EXPECT_THROW(d->dispatch.call(std::move(late.server)), entry_error);

  drain(two);  // handler 2 is free first, yet is stopped second
  drain(one);
  d->wait_for_end();

  const auto first = trace.wait_for("Got command to stop", 1, 0ms);
  const auto second = trace.wait_for("Got command to stop", 2, 0ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(handler_of(*first), handler_1);
  EXPECT_EQ(handler_of(*second), handler_2);
  EXPECT_EQ(trace.count("exit watcher"), 2u);
  EXPECT_EQ(trace.count("end client handler"), 2u);
  EXPECT_EQ(trace.count(handed_line), 0u);
  EXPECT_TRUE(is_open(left_open.get()));
  EXPECT_FALSE(becomes_readable(queued.client.get(), 0ms));
}

TEST_F(dispatcher_test, full_queue_closes_the_next_socket) {
  if (!descriptors_up_to(Socket_Vector::capacity + 256)) GTEST_SKIP() << "too few descriptors";
  start();
  connection one = occupy(handler_1);
  connection two = occupy(handler_2);
  connection queued = net.connect();
  std::vector<int> copies;  // queued, and so left open at the end
  for (std::size_t i = 0; i < Socket_Vector::capacity; ++i) {
    unique_fd copy(::dup(queued.server.get()));
    ASSERT_TRUE(copy);
    copies.push_back(copy.get());
    d->dispatch.call(std::move(copy));
  }
  connection extra = net.connect();
  ::testing::internal::CaptureStderr();
  d->dispatch.call(std::move(extra.server));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("usage_error: [^\n]+\n"));
  EXPECT_EQ(read_to_end(extra.client.get()), "") << "closed at once";
  EXPECT_EQ(trace.count(busy_line), Socket_Vector::capacity + 1);

  d->stop.call();
  drain(one);
  drain(two);
  d->wait_for_end();
  for (const int copy : copies) {
    EXPECT_TRUE(is_open(copy)) << "queued sockets stay open";
    ::close(copy);
  }
}

TEST_F(dispatcher_test, destroyed_without_stop_ends_every_thread) {
  d.reset();  // before start: handlers and watchers wait for theirs
  d.emplace(tree.root());
  start();
  connection listed = net.connect();
  const unique_fd left_open(listed.server.get());
  d->dispatch.call(std::move(listed.server));
  ASSERT_TRUE(trace.wait_for(consumed));
  d.reset();
  EXPECT_EQ(trace.count("stop command, stopping dispatcher"), 0u);
  EXPECT_TRUE(is_open(left_open.get()));
}

}  // namespace
}  // namespace quarrow::testing
