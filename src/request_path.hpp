#pragma once
// The pure part of request handling: from the bytes of a request to the path
// under the document root. No system calls here.

#include <string>
#include <string_view>

namespace quarrow::handlers {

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

}  // namespace quarrow::handlers
