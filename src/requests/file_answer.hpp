#pragma once
// The answer that sends a file: "HTTP/1.0 200 OK", the server row, the empty
// line and the file's bytes, each a row of its own, with every trace line of
// the file answer up to the close of the socket, which is left to the
// answer's end. For handle_socket and handle_file (requests.hpp), which say
// what it promises.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "facilities/unique_fd.hpp"
#include "requests/answer_end.hpp"

namespace quarrow::requests {

// Sends the file at `path`, whose stat `info` was taken just before; `root`
// shows only in the trace, and `how` tells the close what the request's read
// showed of the client. The socket goes to the end returned.
[[nodiscard]] answer_end send_file(unique_fd& socket, const std::string& path,
                                   std::string_view root, const struct stat& info,
                                   const closing& how);

}  // namespace quarrow::requests
