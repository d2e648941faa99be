#pragma once
// Serving one request on one connected client socket.
//
// handle_socket reads the request with a single receive of at most
// receive_buffer_size bytes, answers it (the file, the directory page, the 404
// page or "Unknown") and closes the socket. Both routines borrow the caller's
// owner of the socket and return true once the socket is closed (the owner is
// then empty); neither keeps state between calls. The close is graceful (see
// graceful_close.hpp): the client keeps the whole answer even when it sent
// more than the one read took.
//
// Any failure (receive, send, stat, open, read or map, close, a NUL byte in
// the request path, a file that shrank while its answer was under way) is
// raised to the caller at the failing step: nothing more is written or
// traced, and the socket is left open, still in the caller's owner. The one
// exception is a failed close of the socket itself, raised as
// socket_close_error: the descriptor is released all the same, and the owner
// is empty, so no second close can follow.
//
// Rows are sent in full with MSG_NOSIGNAL, so a vanished client is an error
// and never SIGPIPE; so is the body of a large file, which goes straight from
// the page cache with sendfile. A blocking socket whose send timeout runs out fails with
// "[11] ..." rather than retrying; a non-blocking socket is waited on until it
// is writable, for at most its send timeout when it has one.

#include <cstddef>
#include <string>
#include <string_view>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::handlers {

// The document root: no trailing slash.
inline constexpr std::string_view root_path = "/var/www";
inline constexpr std::size_t receive_buffer_size = 4096;

// The close of the client socket failed; its descriptor is gone nonetheless.
class socket_close_error : public socket_error {
 public:
  using socket_error::socket_error;
};

// Serves the request waiting on `socket`, mapping its path under `root`.
bool handle_socket(unique_fd& socket, std::string_view root = root_path);

// Sends the file at `path`, a full path under `root`, as a 200 answer and
// closes `socket`. `root` only shows in the trace. The path must name a
// regular file, and so must the file that its open finds.
bool handle_file(unique_fd& socket, const std::string& path, std::string_view root = root_path);

}  // namespace quarrow::handlers
