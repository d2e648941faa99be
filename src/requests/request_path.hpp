#pragma once
// The pure part of request handling: from the bytes of a request to the path
// under the document root. No system calls here.

#include <string>
#include <string_view>

namespace quarrow::requests {

// What a request is read for.
inline constexpr std::string_view get_method = "GET ";
inline constexpr std::string_view protocol_marker = "HTTP/1.";
// The empty line after a request's head, and the same from a client that
// ends its lines with a bare line feed.
inline constexpr std::string_view head_end = "\r\n\r\n";
inline constexpr std::string_view bare_head_end = "\n\n";
// Tried in this order inside a directory.
inline constexpr std::string_view index_names[] = {"index.html", "index.htm"};

// True when the request begins with "GET " (upper case, with the blank).
[[nodiscard]] bool is_get(std::string_view request) noexcept;

// The bytes after "GET " up to, not including, the byte just before the first
// "HTTP/1." (normally the blank that ends the path); empty when there is no
// marker or nothing stands between them. Not decoded in any way: a query, a
// NUL byte or a control character stays part of the path.
[[nodiscard]] std::string_view request_path(std::string_view request) noexcept;

// True when the request holds the empty line that ends a request's head
// (CR LF CR LF, or a bare LF LF): the client has sent all of its head.
[[nodiscard]] bool holds_whole_head(std::string_view request) noexcept;

// True when the path is empty or begins with "/" and has no ".." segment.
[[nodiscard]] bool is_confined(std::string_view path) noexcept;

// `directory` joined with `name`, with a "/" between them unless `directory`
// already ends in one.
[[nodiscard]] std::string index_path(std::string_view directory, std::string_view name);

}  // namespace quarrow::requests
