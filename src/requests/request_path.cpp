#include "requests/request_path.hpp"

namespace quarrow::requests {

bool is_get(std::string_view request) noexcept { return request.starts_with(get_method); }

std::string_view request_path(std::string_view request) noexcept {
  const std::size_t marker = request.find(protocol_marker);
  // The byte before the marker is dropped whatever it is, so a marker right
  // after "GET " or one byte later leaves nothing.
  const std::size_t first = get_method.size();
  if (marker == std::string_view::npos || marker <= first) return {};
  return request.substr(first, marker - first - 1);
}

bool holds_whole_head(std::string_view request) noexcept {
  return request.find(head_end) != std::string_view::npos ||
         request.find(bare_head_end) != std::string_view::npos;
}

bool is_confined(std::string_view path) noexcept {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  // Every segment follows a "/"; the path begins with one.
  std::size_t start = 1;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string index_path(std::string_view directory, std::string_view name) {
  std::string joined;
  joined.reserve(directory.size() + 1 + name.size());
  joined.append(directory);
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(name);
  return joined;
}

}  // namespace quarrow::requests
