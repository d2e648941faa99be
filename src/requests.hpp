#pragma once
// Serving one request on one connected client socket.
//
// handle_socket reads the request with a single receive, answers it (the
// file, the directory page, the 404 page or "Unknown") and closes the socket.
// Both routines return true once the socket is closed. Any failure is raised
// to the caller with the socket still open and nothing more written.

#include <cstddef>
#include <string>
#include <string_view>

#include "facilities/socket_vector.hpp"

namespace quarrow::handlers {

// The document root: no trailing slash.
inline constexpr std::string_view root_path = "/var/www";
inline constexpr std::size_t receive_buffer_size = 4096;

bool handle_socket(socket_handle socket, std::string_view root = root_path);

// Sends the file at `path` (a full path under `root`) as a 200 answer.
bool handle_file(socket_handle socket, const std::string& path, std::string_view root = root_path);

}  // namespace quarrow::handlers
