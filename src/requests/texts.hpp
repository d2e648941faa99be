#pragma once
// Every fixed text that request handling writes, in one place: the trace
// lines (some of them the first or last piece of a line that carries a
// value) and the rows written on the connection. Each row is sent by one
// write of its own. What a request is read for (its method, its marker) is
// in request_path.hpp.

#include <string_view>

#include "constants.hpp"

namespace quarrow::requests::texts {

// Trace of handle_socket.
inline constexpr std::string_view got_command = "Got command to execute";
inline constexpr std::string_view count_before = "Odczytano: ";
inline constexpr std::string_view count_after = " znakow";
inline constexpr std::string_view get_command = "GET Command: ";
inline constexpr std::string_view kind = "Kind: ";
inline constexpr std::string_view full_path_before = "Full path: '";
inline constexpr std::string_view full_path_after = "'";
inline constexpr std::string_view closing_socket = "Closing socket";

// Names of the file kinds, as traced.
inline constexpr std::string_view directory_kind = "DIRECTORY";
inline constexpr std::string_view ordinary_file_kind = "ORDINARY_FILE";
inline constexpr std::string_view special_file_kind = "SPECIAL_FILE";

// Trace of handle_file.
inline constexpr std::string_view file_start = "Handle_File start";
inline constexpr std::string_view path = "Path:   ";
inline constexpr std::string_view file_size = "File size: ";
inline constexpr std::string_view file_opened = "File opened";
inline constexpr std::string_view root_path = "Root path: ";
inline constexpr std::string_view contents = "Contents: ";
inline constexpr std::string_view closed_file = "Closed file";
inline constexpr std::string_view closed_socket = "Closed socket";

// Rows of the answers.
inline constexpr std::string_view ok_status_row = "HTTP/1.0 200 OK\r\n";
inline constexpr std::string_view not_found_status_row = "HTTP/1.0 404 NOT FOUND\r\n";
// The file answer ends its header with an empty row of its own...
inline constexpr std::string_view server_row = "Server: Quarrow 0.1\r\n";
inline constexpr std::string_view header_end_row = constants::newline;
// ...the fixed pages carry the empty line in the server row.
inline constexpr std::string_view page_server_row = "Server: Quarrow 0.1\r\n\r\n";
inline constexpr std::string_view not_found_page_row = "<html><body>404 Error</body></html>";
inline constexpr std::string_view directory_page_row = "<html><body>directory</body></html>\r\n";
inline constexpr std::string_view unknown_row = "Unknown\r\n";

static_assert(ok_status_row.ends_with(constants::newline));
static_assert(not_found_status_row.ends_with(constants::newline));
static_assert(server_row.ends_with(constants::newline));
static_assert(page_server_row.starts_with(server_row));
static_assert(page_server_row.ends_with(constants::newline));
static_assert(directory_page_row.ends_with(constants::newline));
static_assert(unknown_row.ends_with(constants::newline));

}  // namespace quarrow::requests::texts
