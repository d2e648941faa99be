// One handler and its watcher, fed by hand over loopback connections and
// serving real requests from a temporary tree.

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "fixture.hpp"
#include "handlers.hpp"
#include "requests/rows.hpp"
#include "support/patterned.hpp"

namespace quarrow::testing {
namespace {

using handlers::handler;
using ::testing::MatchesRegex;
using namespace std::string_literals;

class handler_test : public ::testing::Test {
 protected:
  handler_test() { fill(tree); }

  // Started with id 1, its watcher asleep in its first wait.
  void start() {
    h->start.call(1);
    ASSERT_TRUE(trace.wait_for("start of check_selector"));
  }

  // Hands the server end over; the handler closes it once it has served it.
  // An ordinary call: it waits until the handler is back in its main loop,
  // where a conditional one would depend on when the test gets there.
  void give(connection& c) { h->handle.call(std::move(c.server)); }

  // Waits for the `nth` count line that shows `n` listed sockets.
  void wait_listed(std::size_t n, std::size_t nth = 1) {
    ASSERT_TRUE(trace.wait_for("There is " + std::to_string(n) + " sockets to watch", nth))
        << n << " listed";
  }

  std::size_t at(std::string_view text, std::size_t nth = 1) {
    return position_in(trace, text, nth);
  }

  void stop_and_join() {
    h->stop.call();
    h.reset();
  }

  temp_tree tree;
  tagged_trace trace;
  loopback net;
  std::optional<handler> h{std::in_place, tree.root()};
};

TEST_F(handler_test, takes_watches_and_serves_a_socket) {
  EXPECT_TRUE(trace.lines().empty()) << "nothing is printed before start";
  start();
  ASSERT_TRUE(trace.wait_for("start client handler with id: 1"));
  ASSERT_TRUE(trace.wait_for("start watcher"));
  EXPECT_LT(at("start watcher"), at("There is 0 sockets to watch"));

  connection c = net.connect();
  give(c);
  ASSERT_TRUE(trace.wait_for("Socket consumed by client handler"));
  wait_listed(1);
  send_text(c.client.get(), get("/hello.txt"));
  EXPECT_EQ(read_to_end(c.client.get()), ok_answer("hello"));
  wait_listed(0, 2);
  EXPECT_LT(at("Sending command to client handler"), at("Got command to execute"));
  stop_and_join();
}

TEST_F(handler_test, idle_client_is_held_while_others_are_served) {
  start();
  connection idle = net.connect();
  connection eager = net.connect();
  give(idle);
  give(eager);
  wait_listed(2);
  const std::size_t ones = trace.count("There is 1 sockets to watch");

  send_text(eager.client.get(), get("/hello.txt"));
  EXPECT_EQ(read_to_end(eager.client.get()), ok_answer("hello"));
  wait_listed(1, ones + 1);
  EXPECT_FALSE(becomes_readable(idle.client.get(), 0ms)) << "the idle connection was left alone";

  send_text(idle.client.get(), get("/low.txt"));
  EXPECT_EQ(read_to_end(idle.client.get()), ok_answer("low"));
  wait_listed(0, 2);
  stop_and_join();
}

TEST_F(handler_test, ready_sockets_are_served_highest_descriptor_first) {
  start();
  connection busy = busy_client(net);
  connection low = net.connect();
  connection high = net.connect();
  if (low.server.get() > high.server.get()) std::swap(low, high);
  const int low_fd = low.server.get();
  const int high_fd = high.server.get();
  give(busy);
  give(low);
  give(high);
  wait_listed(3);

  // While the handler serves `busy`, its watcher is held in `command`, so
  // both requests are waiting when it looks again.
  send_text(busy.client.get(), get("/big.bin"));
  ASSERT_TRUE(trace.wait_for("File opened"));
  send_text(low.client.get(), get("/low.txt"));
  send_text(high.client.get(), get("/high.txt"));
  ASSERT_TRUE(becomes_readable(low_fd));
  ASSERT_TRUE(becomes_readable(high_fd));
  drain(busy);

  EXPECT_EQ(read_to_end(high.client.get()), ok_answer("high"));
  EXPECT_EQ(read_to_end(low.client.get()), ok_answer("low"));
  EXPECT_LT(at("Full path: '" + tree.root() + "/high.txt'"),
            at("Full path: '" + tree.root() + "/low.txt'"));
  stop_and_join();
}

TEST_F(handler_test, while_serving_refuses_sockets_and_stop_waits_for_the_answer) {
  start();
  connection busy = busy_client(net);
  give(busy);
  send_text(busy.client.get(), get("/big.bin"));
  ASSERT_TRUE(trace.wait_for("File opened"));

  connection refused = net.connect();
  const int refused_descriptor = refused.server.get();
  EXPECT_FALSE(h->handle.try_call(refused.server)) << "a busy handler takes nothing";
  EXPECT_EQ(refused.server.get(), refused_descriptor) << "and leaves the socket to its caller";
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    h->stop.call();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return h->stop.count() == 1; })) << "stop is queued";
  EXPECT_FALSE(stopped) << "and waits for the answer";
  drain(busy);
  stopper.join();
  EXPECT_TRUE(stopped);
  h.reset();

  // Answered before the stop is taken; the connection's end, which comes
  // once the handler waits again, before its watcher ends.
  EXPECT_LT(at("Closed file"), at("Got command to stop"));
  EXPECT_LT(at("Closed socket"), at("exit watcher"));
  EXPECT_EQ(trace.count("Socket consumed by client handler"), 1u);
  EXPECT_EQ(trace.count("There is 2 sockets to watch"), 0u);
}

TEST_F(handler_test, stop_while_idle_ends_both_threads_and_refuses_late_calls) {
  start();
  h->stop.call();
  connection late = net.connect();
  EXPECT_THROW(h->command.call(late.server.get()), entry_error);
  EXPECT_FALSE(h->handle.try_call(late.server));
  EXPECT_TRUE(late.server) << "a refused socket stays its caller's";
  h.reset();

  const std::size_t stop_line = at("Got command to stop");
  EXPECT_LT(stop_line, at("end client handler"));
  EXPECT_LT(stop_line, at("exit watcher"));
  const std::size_t last_wait = at("end of check_selector", trace.count("end of check_selector"));
  EXPECT_LT(stop_line, last_wait);
  EXPECT_LT(last_wait, at("exit watcher"));
  EXPECT_EQ(trace.count("Watch loop end") + 1, trace.count("Watch loop start"))
      << "the last pass ends without its closing line";
  EXPECT_EQ(trace.count("exit watcher"), 1u);
}

TEST_F(handler_test, stop_leaves_listed_sockets_open_and_unserved) {
  start();
  connection first = net.connect();
  connection second = net.connect();
  // A stopped handler closes nothing: the test closes them at the end.
  const unique_fd first_kept(first.server.get());
  const unique_fd second_kept(second.server.get());
  give(first);
  give(second);
  wait_listed(2);
  stop_and_join();

  for (const int kept : {first_kept.get(), second_kept.get()}) EXPECT_TRUE(is_open(kept));
  for (const connection* c : {&first, &second}) {
    EXPECT_FALSE(becomes_readable(c->client.get(), 0ms));
  }
  EXPECT_EQ(trace.count("Got command to execute"), 0u);
}

// A request that arrives just as `stop` does: whichever the handler takes
// first, both threads end, and a socket it did not serve stays open.
TEST_F(handler_test, stop_racing_a_request_never_leaves_a_thread_behind) {
  h.reset();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tagged_trace lines;
    std::optional<handler> racing{std::in_place, tree.root()};
    racing->start.call(1);
    connection c = net.connect();
    const int descriptor = c.server.get();
    racing->handle.call(std::move(c.server));
    ASSERT_TRUE(lines.wait_for("There is 1 sockets to watch"));
    send_text(c.client.get(), get("/hello.txt"));
    racing->stop.call();
    racing.reset();
    if (lines.count("Got command to execute") == 1) {
      EXPECT_EQ(read_to_end(c.client.get()), ok_answer("hello"));
      EXPECT_EQ(lines.count("exit watcher"), 1u);
    } else {
      EXPECT_TRUE(is_open(descriptor));
      ::close(descriptor);  // left open by the handler
    }
  }
}

TEST_F(handler_test, failed_request_costs_only_its_own_connection) {
  struct failure_case {
    const char* name;
    void (*misbehave)(connection&);
    const char* report;
  };
  const failure_case cases[] = {
      {"client reset", [](connection& c) { reset(c.client); }, "socket_error: \\[104\\] [^\n]+\n"},
      {"NUL in the path",
       [](connection& c) { send_text(c.client.get(), "GET /hel\0lo.txt HTTP/1.0\r\n\r\n"s); },
       "[a-z_]+: [^\n]+\n"},
  };
  start();
  for (const failure_case& one : cases) {
    SCOPED_TRACE(one.name);
    connection bad = net.connect();
    const std::size_t ones = trace.count("There is 1 sockets to watch");
    give(bad);
    wait_listed(1, ones + 1);
    const std::size_t zeros = trace.count("There is 0 sockets to watch");
    ::testing::internal::CaptureStderr();
    one.misbehave(bad);
    wait_listed(0, zeros + 1);  // dropped from the list
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), MatchesRegex(one.report));
    if (bad.client) {
      EXPECT_EQ(read_to_end(bad.client.get()), "") << "closed, nothing written";
    }

    connection good = net.connect();
    give(good);
    send_text(good.client.get(), get("/hello.txt"));
    EXPECT_EQ(read_to_end(good.client.get()), ok_answer("hello"));
  }
  stop_and_join();
}

// A client whose request had not ended when it was read may still be sending:
// its connection lingers after the answer, but the handler does not wait for
// it, and serves the next request at once.
TEST_F(handler_test, client_that_sends_part_of_a_request_and_nothing_more_holds_no_handler) {
  h.reset();
  h.emplace(tree.root(), std::chrono::hours(1));  // only its client can end the lingering
  start();
  connection silent = net.connect();
  give(silent);
  wait_listed(1);
  send_text(silent.client.get(), "G");  // and then neither more nor the close
  ASSERT_TRUE(trace.wait_for("Closing socket"));
  for (const char* name : {"c1", "c2", "c3"}) {
    SCOPED_TRACE(name);
    connection next = net.connect();
    give(next);
    send_text(next.client.get(), get("/"s + name + ".txt"));
    EXPECT_EQ(read_to_end(next.client.get()), ok_answer(name));
  }
  // The lingering one got its answer and the end of it, and is still open:
  // what it sends now is dropped, without a reset.
  EXPECT_EQ(read_to_end(silent.client.get()), "Unknown\r\n");
  send_text(silent.client.get(), "ET / HTTP/1.0\r\n\r\n");
  silent.client.reset();
  connection last = net.connect();
  give(last);
  send_text(last.client.get(), get("/hello.txt"));
  EXPECT_EQ(read_to_end(last.client.get()), ok_answer("hello"));
  stop_and_join();
}

// A lingering connection whose time is up is closed the next time the
// handler serves, though its client never sends again.
TEST_F(handler_test, lingering_connection_past_its_time_is_closed_when_the_handler_next_serves) {
  h.reset();
  h.emplace(tree.root(), std::chrono::milliseconds(0));
  start();
  connection silent = net.connect();
  const int lingering = silent.server.get();
  give(silent);
  send_text(silent.client.get(), "GET /hello.txt HTTP/1.0\r\n");  // the head never ends
  EXPECT_EQ(read_to_end(silent.client.get()), ok_answer("hello"));
  connection next = net.connect();
  give(next);
  send_text(next.client.get(), get("/c1.txt"));
  EXPECT_EQ(read_to_end(next.client.get()), ok_answer("c1"));
  // Nothing else opens a descriptor meanwhile, so the number is still its.
  EXPECT_TRUE(eventually([&] { return !is_open(lingering); }));
  stop_and_join();
}

// At least `count` bytes of what the peer sends, or whatever came within the limit.
std::string read_at_least(int fd, std::size_t count) {
  std::string received;
  char buffer[65536];
  while (received.size() < count && becomes_readable(fd)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// A file cut short while its body is on its way fails that answer alone: the
// error is reported, the connection reset after at most the bytes the file
// still had, so that the client sees the answer cut, and the handler goes on
// serving.
TEST_F(handler_test, file_cut_short_while_sent_costs_only_its_own_connection) {
  constexpr std::size_t size = std::size_t{4} << 20;
  constexpr std::size_t kept = std::size_t{1} << 20;
  const std::string content = patterned(size);
  tree.file("cut.bin", content);
  start();
  connection bad = busy_client(net);
  give(bad);
  wait_listed(1);
  const std::size_t zeros = trace.count("There is 0 sockets to watch");
  ::testing::internal::CaptureStderr();
  send_text(bad.client.get(), get("/cut.bin"));
  // Tiny buffers: the server is far short of `kept` when this much has come.
  std::string received = read_at_least(bad.client.get(), ok_answer("").size() + (64 << 10));
  std::filesystem::resize_file(tree.path("cut.bin"), kept);
  const received_stream rest = read_to_close(bad.client.get());
  received += rest.bytes;
  wait_listed(0, zeros + 1);
  // The body sent from a mapping meets the cut in the send; one copied piece
  // by piece, in the read of a piece.
  const std::string step = requests::rows_gathered() ? "read" : "send";
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("file_error: file ended after 1048576 of 4194304 bytes \\(" + step +
                           " [^\n]*cut.bin\\)\n"));
  EXPECT_TRUE(rest.reset) << "a clean end after " << received.size() << " bytes";
  // The reset drops what was still on its way, never adds to it.
  EXPECT_LE(received.size(), ok_answer("").size() + kept);
  EXPECT_TRUE(ok_answer(content).starts_with(received)) << "received " << received.size();

  connection good = net.connect();
  give(good);
  send_text(good.client.get(), get("/hello.txt"));
  EXPECT_EQ(read_to_end(good.client.get()), ok_answer("hello"));
  stop_and_join();
}

TEST_F(handler_test, socket_beyond_the_set_limit_is_closed_not_watched) {
  if (!descriptors_up_to(FD_SETSIZE + 16)) GTEST_SKIP() << "cannot open descriptor " << FD_SETSIZE;
  start();
  connection c = net.connect();
  ASSERT_FALSE(is_open(FD_SETSIZE));
  ASSERT_EQ(::dup2(c.server.get(), FD_SETSIZE), FD_SETSIZE);
  c.server.reset();
  ::testing::internal::CaptureStderr();
  h->handle.call(unique_fd(FD_SETSIZE));
  EXPECT_FALSE(is_open(FD_SETSIZE));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("usage_error: [^\n]*1024[^\n]*\n"));
  EXPECT_EQ(read_to_end(c.client.get()), "");

  connection next = net.connect();
  give(next);
  send_text(next.client.get(), get("/hello.txt"));
  EXPECT_EQ(read_to_end(next.client.get()), ok_answer("hello"));
  EXPECT_EQ(trace.count("Socket consumed by client handler"), 1u);
  stop_and_join();
}

// A stop while a lingering client keeps the watcher passing: the sockets
// are given up unclosed only once the watcher has ended, so that no last pass
// of it waits on a socket given up (a descriptor of -1, reported as a usage
// error). Rounds, since the stop may come at any point of a pass.
TEST_F(handler_test, stop_while_the_watcher_passes_leaves_its_sockets_to_it_until_it_ends) {
  h.reset();
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    tagged_trace lines;
    std::optional<handler> passing{std::in_place, tree.root(), std::chrono::hours(1)};
    passing->start.call(1);
    connection lingering = net.connect();
    const int descriptor = lingering.server.get();
    passing->handle.call(std::move(lingering.server));
    send_text(lingering.client.get(), "G");  // lingers once answered
    ASSERT_TRUE(lines.wait_for("Closing socket"));
    std::atomic<bool> sending{true};
    std::thread keeps_sending([&] {
      while (sending) (void)::send(lingering.client.get(), "x", 1, MSG_NOSIGNAL);
    });
    ASSERT_TRUE(lines.wait_for("Sending command to client handler", 3));
    passing->stop.call();
    passing.reset();
    sending = false;
    keeps_sending.join();
    EXPECT_TRUE(is_open(descriptor)) << "left open by the handler";
    ::close(descriptor);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Torn down without `stop`, at either side of `start`: both threads end and
// a listed socket stays open.
TEST_F(handler_test, destroyed_without_stop_ends_its_threads) {
  h.reset();  // before start
  h.emplace(tree.root());
  start();
  connection c = net.connect();
  const unique_fd kept(c.server.get());  // left open by the handler
  give(c);
  wait_listed(1);
  h.reset();
  EXPECT_TRUE(is_open(kept.get()));
  EXPECT_EQ(trace.count("Got command to stop"), 0u);
}

}  // namespace
}  // namespace quarrow::testing
