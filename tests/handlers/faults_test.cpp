// What the handlers and the dispatcher do when the system fails them: a
// watcher's wait that fails once or for good, a selector that cannot be
// opened at start-up, a close of a client socket that fails. The failures
// are injected by this binary's own select, pipe2 and close (system_faults).

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatchers.hpp"
#include "facilities/errors.hpp"
#include "fixture.hpp"
#include "handlers.hpp"
#include "support/stderr_capture.hpp"
#include "system_faults.hpp"

namespace quarrow::testing {
namespace {

using dispatchers::dispatcher_thread;
using ::testing::HasSubstr;

class pool_faults : public ::testing::Test {
 protected:
  pool_faults() { fill(tree); }
  ~pool_faults() override { faults::disarm(); }

  // Started, with both watchers asleep in their first wait, so that what a
  // test arms next meets only the waits that follow, and both handlers in
  // their main loops, so that the next socket goes to handler 1. Neither
  // moment is marked by an event: the counts are polled, with a limit.
  void start() {
    const int before = faults::blocking_selects_entered();
    d.start.call();
    ASSERT_TRUE(eventually([&] { return faults::blocking_selects_entered() >= before + 2; }));
    ASSERT_TRUE(eventually([&] { return d.handlers_waiting(); }));
  }

  // A new connection handed to the dispatcher; the test keeps the client end.
  connection dispatch() {
    connection c = net.connect();
    d.dispatch.call(std::move(c.server));
    return c;
  }

  // One request on a connection the dispatcher has taken, answered in full.
  void expect_served(connection& c, std::string_view name) {
    send_text(c.client.get(), get("/" + std::string(name) + ".txt"));
    EXPECT_EQ(read_to_end(c.client.get()), ok_answer(name));
  }

  temp_tree tree;
  tagged_trace trace;
  stderr_capture errors;
  loopback net;
  std::promise<std::string> lost;
  dispatcher_thread d{tree.root(), std::chrono::milliseconds(500),
                      [this](const service_error& failure) { lost.set_value(failure.what()); }};
};

TEST_F(pool_faults, wait_that_fails_for_want_of_memory_is_retried_and_every_socket_is_served) {
  start();
  faults::fail_blocking_selects(ENOMEM, 1);
  // The first goes to handler 1, whose watcher's next wait fails; without the
  // retry, handler 1 would go on taking sockets that nobody watches.
  for (const char* name : {"hello", "c1", "c2", "c3"}) {
    connection c = dispatch();
    expect_served(c, name);
  }
  EXPECT_TRUE(errors.wait_for("socket_error: [12] ")) << errors.text();
  d.stop.call();
}

// A watcher whose every wait fails for want of memory cannot watch new
// sockets: its handler takes none while it retries, and the stop still ends
// both threads in order.
TEST_F(pool_faults, watcher_whose_waits_keep_failing_takes_no_sockets_and_stops_in_order) {
  start();
  connection first = net.connect();
  faults::fail_blocking_selects(ENOMEM, faults::always, first.server.get(), true);
  d.dispatch.call(std::move(first.server));  // to handler 1, whose waits on it now fail
  ASSERT_TRUE(errors.wait_for("socket_error: [12] ")) << errors.text();
  const auto two = trace.wait_for("start client handler with id: 2");
  ASSERT_TRUE(two);
  const std::size_t served_before = trace.count("Got command to execute");
  for (const char* name : {"c1", "c2", "c3"}) {
    connection c = dispatch();
    expect_served(c, name);
  }
  const std::vector<traced_line> lines = trace.lines();
  std::size_t served = 0;
  for (const traced_line& line : lines) {
    if (line.text != "Got command to execute") continue;
    if (++served > served_before) {
      EXPECT_EQ(handler_of(line), 2) << "served by handler 1";
    }
  }
  EXPECT_EQ(served, served_before + 3);
  // Handler 1's watcher is still retrying when the stop comes.
  d.stop.call();
  d.wait_for_end();
  EXPECT_EQ(trace.count("exit watcher"), 2U);
  EXPECT_EQ(trace.count("end client handler"), 2U);
}

// Both watchers' first waits fail for want of memory, with nothing listed:
// once a wait would work again each tells its handler before it sleeps, so
// that the handlers take sockets again and no socket waits for ever.
TEST_F(pool_faults, watchers_whose_waits_work_again_say_so_before_they_sleep) {
  faults::fail_blocking_selects(ENOMEM, 2);
  d.start.call();
  ASSERT_TRUE(eventually([&] {
    const std::string text = errors.text();
    const auto first = text.find("socket_error: [12] ");
    return first != std::string::npos &&
           text.find("socket_error: [12] ", first + 1) != std::string::npos;
  })) << errors.text();
  connection c = dispatch();
  expect_served(c, "hello");
  d.stop.call();
}

TEST_F(pool_faults,
       watcher_that_cannot_wait_any_more_leaves_its_sockets_closed_and_its_handler_idle) {
  start();
  connection first = net.connect();
  const int watched = first.server.get();
  faults::fail_blocking_selects(EBADF, faults::always, watched);
  d.dispatch.call(std::move(first.server));
  // Handler 1 took it; its watcher cannot wait on it, so nothing will ever be
  // read from it: it is closed unanswered.
  EXPECT_EQ(read_to_end(first.client.get()), "");
  ASSERT_TRUE(errors.wait_for("handler 1 takes no more sockets"));
  EXPECT_TRUE(errors.wait_for("socket_error: [9] ")) << errors.text();
  // Its watcher has ended; the descriptor's number may come back with the
  // next connection, which handler 2's watcher must wait on as ever.
  faults::disarm();
  // From now on handler 2 serves every socket (one that comes while it is
  // busy waits in the queue for it).
  for (const char* name : {"c1", "c2"}) {
    connection c = dispatch();
    expect_served(c, name);
  }
  const auto two = trace.wait_for("start client handler with id: 2");
  ASSERT_TRUE(two);
  EXPECT_EQ(trace.count("Got command to execute"), 2U);
  for (const traced_line& line : trace.lines()) {
    if (line.text == "Got command to execute") {
      EXPECT_EQ(handler_of(line), 2);
    }
  }
  EXPECT_EQ(lost.get_future().wait_for(0s), std::future_status::timeout);
  d.stop.call();
}

TEST_F(pool_faults, no_handler_left_that_can_serve_ends_the_server) {
  start();
  faults::fail_blocking_selects(EBADF, faults::always);
  connection first = dispatch();  // to handler 1, whose watcher then fails
  EXPECT_EQ(read_to_end(first.client.get()), "");
  ASSERT_TRUE(errors.wait_for("handler 1 takes no more sockets"));
  connection second = dispatch();  // to handler 2: the same
  EXPECT_EQ(read_to_end(second.client.get()), "");
  auto told = lost.get_future();
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(told.get(), "no handler left that can serve");
}

TEST_F(pool_faults, selector_that_cannot_open_fails_the_start_call) {
  faults::fail_pipes(EMFILE, 1);
  try {
    d.start.call();
    ADD_FAILURE() << "no error";
  } catch (const socket_error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr("[24] "));
  }
  // The failure reached the caller, and nobody reported it a second time.
  EXPECT_EQ(errors.text(), "");
}

TEST(handler_faults, socket_whose_close_fails_is_never_closed_again) {
  temp_tree tree;
  fill(tree);
  tagged_trace trace;
  const stderr_capture errors;
  loopback net;
  handlers::handler h(tree.root());
  h.start.call(1);
  ASSERT_TRUE(trace.wait_for("start of check_selector"));
  connection c = net.connect();
  const int socket = c.server.get();
  h.handle.call(std::move(c.server));
  // The close fails, and so does building its message: whatever is raised,
  // the descriptor, which another connection may own by now, is left alone.
  faults::fail_close_then_allocation(socket, EIO);
  send_text(c.client.get(), get("/hello.txt"));
  EXPECT_EQ(read_to_end(c.client.get()), ok_answer("hello"));
  ASSERT_TRUE(trace.wait_for("There is 0 sockets to watch", 2));
  EXPECT_EQ(faults::closes_of_armed(), 1);
  EXPECT_TRUE(errors.wait_for("bad_alloc")) << errors.text();
  // The end's line follows the close in the handler's own run, so a close
  // that failed has none; the watcher, which makes the close once the
  // handler waits again, has written the line before it.
  EXPECT_EQ(trace.count("Closed socket"), callers_run() ? 1U : 0U)
      << "callers run: " << callers_run();
  faults::disarm();
  h.stop.call();
}

}  // namespace
}  // namespace quarrow::testing
