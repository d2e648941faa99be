// The trace of a request as its reader sees it, against what the client
// sees: each line is on standard output before the client has the row that
// follows it, and before the end of the answer. A packet socket keeps the
// rows apart, so that the test looks at the trace after each one.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "requests/requests.hpp"
#include "support/stdout_pipe.hpp"
#include "support/temp_tree.hpp"

namespace quarrow::requests {
namespace {

using testing::stdout_on_pipe;

struct order_case {
  std::string name;
  std::string request;
  // After so many rows have arrived, the trace holds this line.
  std::map<std::size_t, std::string> seen_after_rows;
  std::string seen_at_end;
};

// Receives one row, or the end (false); fails the test at the limit.
bool receive_row(int client) {
  pollfd ready{client, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) {
    ADD_FAILURE() << "no row within the time limit";
    return false;
  }
  std::string row(1 << 16, '\0');
  const ssize_t n = ::recv(client, row.data(), row.size(), 0);
  if (n < 0) ADD_FAILURE() << "recv: " << system_text(errno);
  return n > 0;
}

TEST(handle_socket, each_trace_line_is_out_before_the_client_has_what_follows_it) {
  const testing::temp_tree tree;
  const std::string content = "a small file\r\n";
  tree.file("f", content);
  const std::vector<order_case> cases = {
      {"a file",
       "GET /f HTTP/1.0\r\n\r\n",
       {{1, "File opened"}, {3, "Contents: " + content + "\r\n"}},
       "Closed file"},
      {"not found",
       "GET /missing HTTP/1.0\r\n\r\n",
       {{1, "GET Command: GET /missing HTTP/1.0\r\n\r\n"}},
       "Closing socket"},
      {"unknown", "HEAD / HTTP/1.0\r\n\r\n", {{1, "Odczytano: 19 znakow"}}, "Closing socket"},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    unique_fd server(ends[0]);
    const unique_fd client(ends[1]);
    ASSERT_EQ(::send(client.get(), c.request.data(), c.request.size(), 0),
              static_cast<ssize_t>(c.request.size()));
    stdout_on_pipe out;
    // The handler writes nothing more until the test has looked.
    std::latch looked(1);
    std::thread handler([&] {
      try {
        (void)handle_socket(server, tree.root());
      } catch (const std::exception& failure) {
        ADD_FAILURE() << failure.what();
      }
      looked.wait();
    });
    std::size_t rows = 0;
    while (receive_row(client.get())) {
      ++rows;
      if (const auto at = c.seen_after_rows.find(rows); at != c.seen_after_rows.end()) {
        EXPECT_NE(out.read_now().find("\n" + at->second + "\n"), std::string::npos)
            << "after row " << rows << ", missing '" << at->second << "' from:\n"
            << out.text();
      }
    }
    EXPECT_NE(out.read_now().find("\n" + c.seen_at_end + "\n"), std::string::npos)
        << "at the end, missing '" << c.seen_at_end << "' from:\n"
        << out.text();
    looked.count_down();
    handler.join();
  }
}

}  // namespace
}  // namespace quarrow::requests
