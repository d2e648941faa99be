#pragma once
// The abortable wait for readable sockets.
//
// One thread opens a selector, waits on it and closes it; any other thread may
// abort it while it is open. An abort is one byte in the selector's pipe: it
// ends the wait in progress, or the next one, and each wait consumes exactly
// one byte, so two aborts end two waits. An aborted wait reports `aborted`
// even when sockets are ready as well; select is level-triggered, so those
// sockets are reported again by the next wait. Abort must not overlap close.
// A wait sleeps in select at once: it never spins. A wait and an abort
// write the trace lines their thread has gathered first (trace.hpp).

#include <sys/select.h>

#include <atomic>
#include <optional>

namespace quarrow {

enum class wait_status { completed, aborted };

// A set of descriptors for select; it holds descriptors 0 to FD_SETSIZE - 1.
class socket_set {
 public:
  socket_set() noexcept { empty(); }

  void empty() noexcept;
  // Raises usage_error for a descriptor that the set cannot hold.
  void add(int fd);
  void remove(int fd) noexcept;
  [[nodiscard]] bool contains(int fd) const noexcept;
  // How many descriptors the set holds.
  [[nodiscard]] int size() const noexcept;
  [[nodiscard]] bool is_empty() const noexcept { return highest_ < 0; }
  // Removes and returns the highest descriptor in the set, if any.
  std::optional<int> take_highest() noexcept;
  // One more than the highest descriptor that may be in the set.
  [[nodiscard]] int limit() const noexcept { return highest_ + 1; }

  [[nodiscard]] static bool can_hold(int fd) noexcept { return fd >= 0 && fd < FD_SETSIZE; }

  fd_set* native() noexcept { return &bits_; }
  // Recomputes the upper bound after select has cleared bits.
  void refresh() noexcept;

 private:
  fd_set bits_{};
  int highest_ = -1;  // no descriptor above this one is in the set
};

class socket_selector {
 public:
  socket_selector() noexcept = default;
  socket_selector(const socket_selector&) = delete;
  socket_selector& operator=(const socket_selector&) = delete;
  ~socket_selector() { close(); }

  // Creates the pipe; raises usage_error when already open, socket_error when
  // the pipe cannot be made or its read end would not fit a socket set.
  void open();
  // Blocks with no time limit until a descriptor of the sets is ready or the
  // selector is aborted. The sets are left holding only the ready ones, never
  // the selector's own descriptor; a failed wait leaves them as they were.
  // Interruptions by signals are waited through. Raises usage_error when
  // closed, socket_error when select fails.
  wait_status wait(socket_set& read, socket_set& write, socket_set& exceptional);
  // The same over a read set alone, as the listener and the watchers wait:
  // the write and exceptional sets are passed empty.
  wait_status wait(socket_set& read);
  // Whether a wait over `read` can be made now: a select over it (and the
  // wake-up descriptor) that does not block, and changes nothing, works.
  // For a waiter whose waits failed, to tell when they would work again.
  [[nodiscard]] bool can_wait(socket_set read) const;
  // Writes one byte into the pipe. Safe from any thread while open; raises
  // usage_error when closed, socket_error when the write fails.
  void abort();
  // Closes both ends; nothing happens when already closed.
  void close() noexcept;
  [[nodiscard]] bool is_open() const noexcept { return wake_up_.load() >= 0; }

 private:
  // Atomic because another thread reads the abort end while the owner opens.
  std::atomic<int> wake_up_{-1};  // read end
  std::atomic<int> abort_{-1};    // write end

  static void sleep_until_ready(socket_set& read, socket_set& write, socket_set& exceptional,
                                int wake_up);
};

}  // namespace quarrow
