#pragma once
// Serving one request on one connected client socket.
//
// handle_socket reads the request with a single receive of at most
// receive_buffer_size bytes, answers it (the file, the directory page, the
// 404 page or "Unknown") and closes the socket. handle_file sends one file
// as the answer and closes the socket. Both borrow the caller's owner of the
// socket: once they return, the owner is empty. They keep no state between
// calls. The close is graceful (graceful_close.hpp): the client keeps the
// whole answer even when it sent more than the one read took. When the client
// may still be sending, the socket is not closed yet but returned, its
// sending side shut down, for the caller to keep and drain as bytes arrive
// (a `lingering_socket`); otherwise nothing is returned: it is closed.
//
// Any failure (receive, send, stat, open, read or map, close, a NUL byte in
// the request path, a file that shrank while its answer was under way) is
// raised to the caller at the failing step: nothing more is written or
// traced, and the socket is left open, still in the caller's owner. The one
// exception is a failed close of the socket itself, raised as
// socket_close_error: the descriptor is released all the same, and the owner
// is empty, so no second close can follow. A failure once the first row of an
// answer may have gone out leaves the socket set to close with a reset, so
// that the client sees its answer cut, never a clean end after part of it.
//
// answer_request and answer_file do the same up to the close, which they
// leave to the answer_end they return (answer_end.hpp): its owner ends the
// connection when it is ready for what the client does next. handle_socket
// and handle_file make that end at once.
//
// The rows of an answer are written as rows.hpp says: in full, with
// MSG_NOSIGNAL, and within the socket's send timeout.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/unique_fd.hpp"
#include "requests/answer_end.hpp"

namespace quarrow::requests {

// The document root: no trailing slash.
inline constexpr std::string_view root_path = "/var/www";
inline constexpr std::size_t receive_buffer_size = 4096;

// Serves the request waiting on `socket`, mapping its path under `root`; a
// socket returned lingers for at most `linger_for`. A caller that drops it
// closes it at once.
std::optional<lingering_socket> handle_socket(unique_fd& socket, std::string_view root = root_path,
                                              std::chrono::milliseconds linger_for = linger_time);

// The same, the connection's end left to the caller.
answer_end answer_request(unique_fd& socket, std::string_view root = root_path,
                          std::chrono::milliseconds linger_for = linger_time);

// Sends the file at `path`, a full path under `root`, as a 200 answer and
// closes `socket`. `root` only shows in the trace. The path must name a
// regular file, and so must the file that its open finds.
std::optional<lingering_socket> handle_file(unique_fd& socket, const std::string& path,
                                            std::string_view root = root_path);
answer_end answer_file(unique_fd& socket, const std::string& path,
                       std::string_view root = root_path);

}  // namespace quarrow::requests
