#pragma once
// The look at the document root that start-up makes. A root that is missing,
// is not a directory, or may not be searched by the server's user leaves
// every answer a 404 (or, for a file, that file for every path), and under a
// service manager nothing else would tell why. The server serves as before
// all the same: the root may appear later, or be mounted once it runs.

#include <optional>
#include <string_view>

#include "facilities/errors.hpp"
#include "requests/requests.hpp"

namespace quarrow::requests {

// What makes `root` unusable as the document root ("[errno] text" and the
// root), or nothing when the server may search it.
[[nodiscard]] std::optional<file_error> document_root_problem(std::string_view root = root_path);

// Reports document_root_problem(root) on standard error, when there is one.
void report_unusable_root(std::string_view root = root_path) noexcept;

}  // namespace quarrow::requests
