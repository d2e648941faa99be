/*
 * Keeps the bounded list as a vector of owning handles, so erasing, clearing or destroying an
 * element closes its descriptor unless the handle was emptied first.
 */
#include "facilities/socket_vector.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "facilities/errors.hpp"
#include "facilities/trace.hpp"

namespace quarrow {
namespace {

[[noreturn]] void throw_out_of_range(std::size_t index) {
  throw usage_error("socket list index " + std::to_string(index) + " out of range");
}

}  // namespace

void Socket_Vector::append(socket_handle socket) {
  // The constructor reserved `capacity` places, so below this bound push_back need not reallocate
  // and references from element() survive an append.
  if (full()) throw usage_error("socket list full (" + std::to_string(capacity) + " sockets)");
  items_.push_back(std::move(socket));
}

socket_handle& Socket_Vector::element(std::size_t index) {
  if (index >= items_.size()) throw_out_of_range(index);
  return items_[index];
}

std::optional<std::size_t> Socket_Vector::find(int descriptor) const noexcept {
  // An emptied handle reads as -1, so a search for -1 finds the first of those.
  const auto at = std::find_if(items_.begin(), items_.end(), [descriptor](const socket_handle& s) {
    return s.get() == descriptor;
  });
  if (at == items_.end()) return std::nullopt;
  return static_cast<std::size_t>(at - items_.begin());
}

void Socket_Vector::remove(std::size_t index) {
  if (index >= items_.size()) throw_out_of_range(index);
  if (items_[index]) flush_trace();  // the client sees the close: the lines before it go first
  // Later handles are move-assigned one place down, which closes the removed descriptor; indexes
  // found earlier may now be stale.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<int> Socket_Vector::descriptors() const {
  std::vector<int> listed;
  listed.reserve(items_.size());
  for (const socket_handle& socket : items_) listed.push_back(socket.get());
  return listed;
}

void Socket_Vector::leave_open() noexcept {
  // Release comes before clear, whose destructors would close any descriptor still held.
  for (socket_handle& socket : items_) (void)socket.release();
  items_.clear();
}

}  // namespace quarrow
