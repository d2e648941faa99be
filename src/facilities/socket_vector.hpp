#pragma once
// Client sockets as they pass between the threads, and the bounded list that
// holds them: the dispatcher's queue and each handler's list of client
// sockets.

#include <cstddef>
#include <optional>
#include <vector>

#include "facilities/unique_fd.hpp"

namespace quarrow {

// A connected client socket, owned: the one who holds it closes it. It moves
// with the calls, from the listener to the dispatcher and from the
// dispatcher to a handler, which closes it once it has served it.
using socket_handle = unique_fd;

// An ordered list of at most `capacity` sockets, which it owns. Indexes
// start at 0. Removal moves the later elements up by one place, so the list
// keeps arrival order. The sockets still listed when the list goes are
// closed, unless leave_open() gave them up first.
class Socket_Vector {
 public:
  static constexpr std::size_t capacity = 1000;

  Socket_Vector() { items_.reserve(capacity); }

  // Appends at the end; a full list raises usage_error (and closes `socket`).
  void append(socket_handle socket);
  [[nodiscard]] std::size_t length() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] bool full() const noexcept { return items_.size() >= capacity; }
  // The socket at `index`; an index past the end raises usage_error.
  [[nodiscard]] socket_handle& element(std::size_t index);
  // The index of the first socket with this descriptor.
  [[nodiscard]] std::optional<std::size_t> find(int descriptor) const noexcept;
  // Takes the socket at `index` out of the list and closes it, unless its
  // owner was emptied first; an index past the end raises usage_error.
  void remove(std::size_t index);
  // The descriptors, in list order.
  [[nodiscard]] std::vector<int> descriptors() const;
  // Gives every socket up unclosed and empties the list: at shutdown the
  // sockets still listed stay open until the process ends.
  void leave_open() noexcept;

 private:
  std::vector<socket_handle> items_;
};

}  // namespace quarrow
