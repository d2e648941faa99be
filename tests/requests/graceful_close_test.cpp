// The end of a client connection over loopback TCP, where a close with
// unread bytes turns into a reset: the client keeps the whole answer and then
// sees a clean end of file, however it sent its request; a client that may
// still send lingers without holding the caller, within the bounds of the
// drain; and an answer cut by a failure ends in a reset.

#include "requests/graceful_close.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "requests/requests.hpp"
#include "support/loopback.hpp"
#include "support/temp_tree.hpp"
#include "support/trace_capture.hpp"

namespace quarrow::requests {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string header = "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n";

struct client_view {
  std::string bytes;
  bool reset = false;  // the answer ended in a reset, not an end of file
};

// Reads until the server's end of file (or reset), within a generous limit.
client_view read_answer(int fd) {
  client_view seen;
  const auto deadline = clock_type::now() + 30s;
  std::vector<char> buffer(1 << 16);
  while (clock_type::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      seen.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      return seen;
    } else if (errno != EINTR) {
      seen.reset = true;
      return seen;
    }
  }
  ADD_FAILURE() << "no end of the answer within the limit";
  return seen;
}

// What the handler does with a lingering socket, as its watcher reports it
// readable: drains it until it is done, then closes it. Returns how long it
// lingered.
clock_type::duration linger_to_the_end(lingering_socket& lingering) {
  const auto began = clock_type::now();
  for (const auto limit = began + 60s; clock_type::now() < limit;) {
    if (!testing::becomes_readable(lingering.descriptor(), 50ms) &&
        !lingering.expired(clock_type::now()))
      continue;
    if (lingering.drain(clock_type::now())) break;
  }
  const auto lingered = clock_type::now() - began;
  lingering.close();
  return lingered;
}

class graceful_close : public ::testing::Test {
 protected:
  graceful_close() {
    tree.file("small.txt", "small answer");
    // Far more than the socket buffers hold: the close comes while most of
    // the answer is still on its way.
    tree.file("large.bin", std::string(std::size_t{8} << 20, 'L'));
  }

  // Serves one request whose client `client` drives on a thread of its own,
  // `peer`; returns what handle_socket gave back, and how long it took.
  template <class Client>
  std::optional<lingering_socket> serve(testing::connection& c, Client client,
                                        std::chrono::milliseconds linger_for = linger_time) {
    peer = std::jthread([&c, client] { client(c.client.get()); });
    EXPECT_TRUE(testing::becomes_readable(c.server.get()));
    const auto began = clock_type::now();
    std::optional<lingering_socket> lingering = handle_socket(c.server, tree.root(), linger_for);
    took = clock_type::now() - began;
    EXPECT_FALSE(c.server) << "the socket is closed or lingers, and its owner is empty";
    return lingering;
  }

  testing::temp_tree tree;
  testing::loopback net;
  const testing::trace_capture quiet;
  std::jthread peer;
  clock_type::duration took{};
};

struct sending_case {
  std::string name;
  std::vector<std::string> writes;  // the request, as the client writes it
};

TEST_F(graceful_close, client_keeps_the_whole_answer_and_an_end_of_file_however_it_sent) {
  const std::string cookie = "Cookie: " + std::string(5000, 'c') + "\r\n";
  const sending_case cases[] = {
      {"whole request", {"GET {path} HTTP/1.0\r\n\r\n"}},
      {"headers beyond the one read", {"GET {path} HTTP/1.0\r\n" + cookie + "\r\n"}},
      {"request line, then the headers 50 ms later",
       {"GET {path} HTTP/1.0\r\n", "Host: localhost\r\nAccept: */*\r\n\r\n"}},
  };
  const std::pair<std::string, std::string> files[] = {
      {"/small.txt", "small answer"}, {"/large.bin", std::string(std::size_t{8} << 20, 'L')}};
  for (const auto& c : cases) {
    for (const auto& file : files) {
      const std::string& path = file.first;
      const std::string& content = file.second;
      SCOPED_TRACE(c.name + ", " + path);
      testing::connection pair = net.connect();
      client_view seen;
      std::optional<lingering_socket> lingering = serve(pair, [&c, &path, &seen](int client) {
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(50ms);
          std::string write = c.writes[i];
          if (const auto at = write.find("{path}"); at != std::string::npos)
            write.replace(at, 6, path);
          testing::send_text(client, write);
        }
        seen = read_answer(client);
        ::shutdown(client, SHUT_WR);  // done, as a client closes once it has its answer
      });
      if (lingering) linger_to_the_end(*lingering);
      peer.join();
      EXPECT_FALSE(seen.reset) << "after " << seen.bytes.size() << " bytes";
      EXPECT_TRUE(seen.bytes == header + content) << "got " << seen.bytes.size() << " bytes";
    }
  }
}

TEST_F(graceful_close, whole_request_is_closed_at_once_without_waiting_for_the_client) {
  testing::connection pair = net.connect();
  std::latch served(1);
  client_view seen;
  const std::optional<lingering_socket> lingering = serve(pair, [&served, &seen](int client) {
    testing::send_text(client, "GET /small.txt HTTP/1.0\r\n\r\n");
    served.wait();  // neither reads nor closes while the server closes
    seen = read_answer(client);
  });
  served.count_down();
  EXPECT_FALSE(lingering) << "a whole request needs no lingering";
  peer.join();
  EXPECT_FALSE(seen.reset);
  EXPECT_EQ(seen.bytes, header + "small answer");
}

TEST_F(graceful_close, client_that_sends_nothing_more_lingers_without_holding_the_caller) {
  testing::connection pair = net.connect();
  std::latch answered(1);
  client_view seen;
  // Lingering for an hour: only the caller's own choice ends it.
  std::optional<lingering_socket> lingering = serve(
      pair,
      [&answered, &seen](int client) {
        testing::send_text(client, "G");  // and then neither more nor the close
        seen = read_answer(client);
        answered.count_down();
      },
      std::chrono::hours(1));
  ASSERT_TRUE(lingering) << "a request that had not ended lingers";
  EXPECT_LT(took, linger_time) << "handle_socket waited for the client";
  answered.wait();
  EXPECT_EQ(seen.bytes, "Unknown\r\n");
  EXPECT_FALSE(seen.reset);
  // Still open: what the client sends now is dropped, not answered by a reset.
  testing::send_text(pair.client.get(), "ET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(testing::becomes_readable(lingering->descriptor()));
  EXPECT_FALSE(lingering->drain(clock_type::now()));
  pair.client.reset();
  ASSERT_TRUE(testing::becomes_readable(lingering->descriptor()));
  EXPECT_TRUE(lingering->drain(clock_type::now())) << "the client's close ends the lingering";
  lingering->close();
  peer.join();
}

TEST_F(graceful_close, client_that_keeps_sending_is_cut_off_at_the_bounds) {
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "a flood: cut off by bytes" : "a trickle: cut off by time");
    testing::connection pair = net.connect();
    std::optional<lingering_socket> lingering = serve(pair, [flood](int client) {
      // The head never ends: the server must expect more.
      testing::send_text(client, "GET /small.txt HTTP/1.0\r\n");
      const std::string chunk(flood ? 16384 : 1, 'x');
      // Until the server is gone, which a failing send shows.
      for (const auto until = clock_type::now() + 30s; clock_type::now() < until;) {
        if (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
          return;
        if (!flood) std::this_thread::sleep_for(20ms);
      }
    });
    // A flood may be past the budget by the time the answer is out: it is
    // cut off at once, without lingering at all.
    ASSERT_TRUE(lingering || flood);
    const clock_type::duration lingered = lingering ? linger_to_the_end(*lingering) : 0s;
    peer.join();
    if (flood) {
      EXPECT_LT(lingered, linger_time);
    } else {
      EXPECT_GE(lingered,
                linger_time - std::chrono::duration_cast<std::chrono::milliseconds>(took));
      EXPECT_LT(lingered, 30s);
    }
  }
}

// A file that shrinks once its answer has begun: the request fails, and the
// close its owner then makes is a reset, which tells the client that what it
// got is not the whole file.
TEST_F(graceful_close, answer_that_fails_after_its_first_row_ends_in_a_reset) {
  for (const std::string name : {"small.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    tree.file(name, name == "small.txt" ? std::string("small answer")
                                        : std::string(std::size_t{8} << 20, 'L'));
    testing::connection pair = net.connect();
    testing::send_text(pair.client.get(), "GET /" + name + " HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(testing::becomes_readable(pair.server.get()));
    {
      const testing::hooked_trace shrink("File opened",
                                         [&] { std::filesystem::resize_file(tree.path(name), 3); });
      EXPECT_THROW((void)handle_socket(pair.server, tree.root()), file_error);
    }
    ASSERT_TRUE(pair.server) << "left open for its owner";
    pair.server.reset();
    const client_view seen = read_answer(pair.client.get());
    EXPECT_TRUE(seen.reset) << "a clean end after " << seen.bytes.size() << " bytes";
  }
}

TEST_F(graceful_close, answer_that_fails_before_its_first_row_ends_cleanly) {
  testing::connection pair = net.connect();
  testing::send_text(pair.client.get(), "GET /small.txt HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(testing::becomes_readable(pair.server.get()));
  {
    const testing::hooked_trace remove("Handle_File start",
                                       [&] { std::filesystem::remove(tree.path("small.txt")); });
    EXPECT_THROW((void)handle_socket(pair.server, tree.root()), file_error);
  }
  pair.server.reset();
  const client_view seen = read_answer(pair.client.get());
  EXPECT_FALSE(seen.reset);
  EXPECT_EQ(seen.bytes, "") << "nothing of an answer went out";
}

}  // namespace
}  // namespace quarrow::requests
