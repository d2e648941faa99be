#pragma once
// Socket handles passed between the threads, and the bounded list that holds
// them: the dispatcher's queue and each handler's list of client sockets.

#include <cstddef>
#include <optional>
#include <vector>

namespace quarrow {

// The operating system's descriptor of a connected TCP socket. Passed by
// value; whoever holds it last in the chain of calls closes it.
using socket_handle = int;

// An ordered list of at most `capacity` handles. Indexes start at 0. Removal
// moves the later elements up by one place, so the list keeps arrival order.
class Socket_Vector {
 public:
  static constexpr std::size_t capacity = 1000;

  Socket_Vector() { items_.reserve(capacity); }

  // Appends at the end; a full list raises usage_error.
  void append(socket_handle socket);
  [[nodiscard]] std::size_t length() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] bool full() const noexcept { return items_.size() >= capacity; }
  // The element at `index`; an index past the end raises usage_error.
  [[nodiscard]] socket_handle element(std::size_t index) const;
  // The index of the first element equal to `socket`.
  [[nodiscard]] std::optional<std::size_t> find(socket_handle socket) const noexcept;
  // Removes the element at `index`; an index past the end raises usage_error.
  void remove(std::size_t index);

  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }

 private:
  std::vector<socket_handle> items_;
};

}  // namespace quarrow
