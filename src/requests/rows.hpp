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
// A send that finds no room: a blocking socket has already waited in the
// kernel for its send timeout, so that is the end ("[11] ..."); a
// non-blocking one is waited on with poll, for at most its send timeout when
// it has one, never polled in a loop.

#include <string_view>

namespace quarrow::requests {

enum class row_position { last, more_follow };

void send_row(int socket, std::string_view row, row_position position = row_position::last);

// A long row (a file's body) in full segments: a TCP socket is corked while
// the row is sent, and uncorked at its end.
void send_long_row(int socket, std::string_view row);

}  // namespace quarrow::requests
