// Rows sent together: whatever part of them the socket takes at each send,
// the client gets every row whole, in order, once. (That an answer's rows go
// out in one send, or a send each, is seen in handle_socket_test.cpp.)

#include "requests/rows.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "support/patterned.hpp"

namespace quarrow::requests {
namespace {

// A stream pair whose server end is non-blocking and holds little, so that
// the sends come back short, at offsets the reader's pace decides.
struct narrow_stream {
  unique_fd server;
  unique_fd client;
};

narrow_stream narrow_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(system_text(errno));
  narrow_stream pair{unique_fd(ends[0]), unique_fd(ends[1])};
  const int least = 1;  // the kernel's least, a few KiB
  ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
  ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
  ::fcntl(pair.server.get(), F_SETFL, ::fcntl(pair.server.get(), F_GETFL) | O_NONBLOCK);
  return pair;
}

// Reads in small pieces until the end, so that the sender finds the socket
// full again and again.
std::string read_slowly(int client) {
  std::string received;
  std::array<char, 777> piece{};
  for (;;) {
    const ssize_t got = ::recv(client, piece.data(), piece.size(), 0);
    if (got <= 0) return received;
    received.append(piece.data(), static_cast<std::size_t>(got));
  }
}

TEST(send_rows, every_row_arrives_whole_and_in_order_however_the_sends_are_cut) {
  const std::string large = testing::patterned(300'000);
  const std::string medium = testing::patterned(5'000);
  struct rows_case {
    std::string name;
    std::vector<std::string_view> rows;
  };
  const std::vector<rows_case> cases = {
      {"one long row", {large}},
      {"short rows, then a long one",
       {"HTTP/1.0 200 OK\r\n", "Server: Quarrow 0.1\r\n", "\r\n", large}},
      {"empty rows among them", {"", "a", "", medium, "", "b"}},
      {"an empty row last, as an empty file's body", {"HTTP/1.0 200 OK\r\n", "\r\n", ""}},
      {"as many rows as one send takes", {medium, "1", large, "22", medium, "333", large, "4444"}},
  };
  for (const rows_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (const auto row : c.rows) expected += row;
    narrow_stream pair = narrow_pair();
    std::string received;
    std::jthread reader([&] { received = read_slowly(pair.client.get()); });
    send_rows(pair.server.get(), c.rows);
    pair.server.reset();
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the bytes differ from the rows";
  }
}

TEST(send_rows, more_rows_than_one_send_takes_are_refused_before_anything_is_sent) {
  const std::vector<std::string_view> rows(most_rows_at_once + 1, "row\r\n");
  narrow_stream pair = narrow_pair();
  EXPECT_THROW(send_rows(pair.server.get(), rows), std::length_error);
  pollfd ready{pair.client.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "something was sent";
}

}  // namespace
}  // namespace quarrow::requests
