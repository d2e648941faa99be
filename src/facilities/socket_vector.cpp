#include "facilities/socket_vector.hpp"

#include <algorithm>
#include <string>

#include "facilities/errors.hpp"

namespace quarrow {

void Socket_Vector::append(socket_handle socket) {
  if (full()) throw usage_error("socket list full (" + std::to_string(capacity) + " sockets)");
  items_.push_back(socket);
}

socket_handle Socket_Vector::element(std::size_t index) const {
  if (index >= items_.size())
    throw usage_error("socket list index " + std::to_string(index) + " out of range");
  return items_[index];
}

std::optional<std::size_t> Socket_Vector::find(socket_handle socket) const noexcept {
  const auto at = std::find(items_.begin(), items_.end(), socket);
  if (at == items_.end()) return std::nullopt;
  return static_cast<std::size_t>(at - items_.begin());
}

void Socket_Vector::remove(std::size_t index) {
  if (index >= items_.size())
    throw usage_error("socket list index " + std::to_string(index) + " out of range");
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace quarrow
