#pragma once
// Writing the rows of an answer on a client socket: each row in full, before
// anything else is written.
//
// Rows go out with MSG_NOSIGNAL, so a vanished client is an error (EPIPE or
// ECONNRESET, raised as socket_error) and never SIGPIPE. A row that more rows
// follow at once is held back by the kernel until the last one (MSG_MORE),
// so that the answer leaves in as few segments, and wakes the client as few
// times, as its size allows; the bytes and their order are the same.
//
// An answer's rows may also go out together, in one send (send_rows): the
// same bytes in the same order, with one system call instead of one per row.
// The build setting QUARROW_ROWS_GATHER (on by default) has the answers send
// so; off, or with set_rows_gathered(false), each row is a send of its own,
// as the rows of an answer are listed (rows_gathered() tells which).
//
// A send that finds no room: a blocking socket has already waited in the
// kernel for its send timeout, so that is the end ("[11] ..."); a
// non-blocking one is waited on with poll, for at most its send timeout when
// it has one, never polled in a loop.

#include <span>
#include <string_view>

namespace quarrow::requests {

enum class row_position { last, more_follow };

void send_row(int socket, std::string_view row, row_position position = row_position::last);

// Several rows, in order, as one send: a send that the socket takes only in
// part goes on from where it stopped. At most `most_rows_at_once` rows.
inline constexpr std::size_t most_rows_at_once = 8;
void send_rows(int socket, std::span<const std::string_view> rows);

// While a long row is sent, the kernel processes the client's
// acknowledgements in the middle of the send, and each time pushes out the
// segment it is filling, however little it holds: a 64 MiB body left in up
// to 1.7 times the segments it needs, each carried through the loopback and
// waking the client. A corked socket (TCP_CORK) sends only full segments;
// the end of the cork pushes out the rest at once. Where there is no cork (a
// socket that is no TCP one) the rows go out as they come. For as long as it
// lives, a `whole_segments` keeps its socket corked.
class whole_segments {
 public:
  explicit whole_segments(int socket) noexcept : socket_(socket) { set(1); }
  ~whole_segments() { set(0); }
  whole_segments(const whole_segments&) = delete;
  whole_segments& operator=(const whole_segments&) = delete;

 private:
  void set(int on) const noexcept;
  int socket_;
};

// A long row (a file's body) in full segments: corked while it is sent.
void send_long_row(int socket, std::string_view row);

// Whether answers send their rows together: the build's QUARROW_ROWS_GATHER
// until set; set_rows_gathered returns the setting it replaces.
[[nodiscard]] bool rows_gathered() noexcept;
bool set_rows_gathered(bool gathered) noexcept;

}  // namespace quarrow::requests
