#include "facilities/selector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"

namespace quarrow {
namespace {

// How many descriptors the sets hold, counted only as far as past `enough`:
// a set of idle connections may be long.
int count_up_to(int enough, const socket_set& read, const socket_set& write,
                const socket_set& exceptional) {
  int count = 0;
  const int limit = std::max({read.limit(), write.limit(), exceptional.limit()});
  for (int fd = 0; fd < limit && count <= enough; ++fd) {
    count += (read.contains(fd) ? 1 : 0) + (write.contains(fd) ? 1 : 0) +
             (exceptional.contains(fd) ? 1 : 0);
  }
  return count;
}

}  // namespace

void socket_set::empty() noexcept {
  FD_ZERO(&bits_);
  highest_ = -1;
}

void socket_set::add(int fd) {
  if (!can_hold(fd)) {
    throw usage_error("descriptor " + std::to_string(fd) + " does not fit a socket set");
  }
  FD_SET(fd, &bits_);
  if (fd > highest_) highest_ = fd;
}

void socket_set::remove(int fd) noexcept {
  if (!can_hold(fd)) return;
  FD_CLR(fd, &bits_);
  if (fd == highest_) refresh();
}

bool socket_set::contains(int fd) const noexcept { return can_hold(fd) && FD_ISSET(fd, &bits_); }

int socket_set::size() const noexcept {
  int count = 0;
  for (int fd = 0; fd <= highest_; ++fd) count += FD_ISSET(fd, &bits_) ? 1 : 0;
  return count;
}

void socket_set::refresh() noexcept {
  while (highest_ >= 0 && !FD_ISSET(highest_, &bits_)) --highest_;
}

std::optional<int> socket_set::take_highest() noexcept {
  refresh();
  if (highest_ < 0) return std::nullopt;
  const int fd = highest_;
  remove(fd);
  return fd;
}

void socket_selector::open() {
  if (is_open()) throw usage_error("socket selector opened twice");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_socket_error(errno);
  if (!socket_set::can_hold(ends[0])) {
    // The wake-up end must go into every wait's read set; with no room for it
    // the selector could never be aborted.
    ::close(ends[0]);
    ::close(ends[1]);
    throw_socket_error(EMFILE);
  }
  abort_.store(ends[1]);
  wake_up_.store(ends[0]);
}

// One select over copies of the sets (select overwrites what it is given);
// the sets take the result only when it is one. -1 and errno on failure.
int socket_selector::select_once(socket_set& read, socket_set& write, socket_set& exceptional,
                                 timeval* limit) {
  socket_set r = read, w = write, e = exceptional;
  const int highest = std::max({r.limit(), w.limit(), e.limit()});
  const int n = ::select(highest, r.native(), w.native(), e.native(), limit);
  if (n > 0 || (n == 0 && limit == nullptr)) {
    read = r;
    write = w;
    exceptional = e;
  }
  return n;
}

// The select with no time limit; interruptions by signals are waited through.
void socket_selector::sleep_until_ready(socket_set& read, socket_set& write,
                                        socket_set& exceptional, int wake_up) {
  if (retry_interrupted([&] { return select_once(read, write, exceptional, nullptr); }) >= 0)
    return;
  const int failure = errno;
  read.remove(wake_up);
  throw_socket_error(failure);
}

wait_status socket_selector::wait(socket_set& read, socket_set& write, socket_set& exceptional) {
  const int wake_up = wake_up_.load();
  if (wake_up < 0) throw usage_error("wait on a closed socket selector");
  const bool only_abort = read.is_empty() && write.is_empty() && exceptional.is_empty();
  const int watched =
      only_abort ? 0
                 : count_up_to(wait_policy::most_descriptors_looked_at(), read, write, exceptional);
  site_wait waiting(
      only_abort ? abort_waits_ : socket_waits_,
      only_abort ? wait_policy::look::in_memory() : wait_policy::look::by_system_call(watched));
  read.add(wake_up);
  bool found = false;
  if (only_abort) {
    // The select below then finds the byte at once.
    waiting.spin([this] { return pending_aborts_.load(std::memory_order_acquire) > 0; });
  } else {
    found = waiting.spin([&] {
      timeval none{};
      return select_once(read, write, exceptional, &none) > 0;
    });
  }
  if (!found) sleep_until_ready(read, write, exceptional, wake_up);
  read.refresh();
  write.refresh();
  exceptional.refresh();
  if (!read.contains(wake_up)) return wait_status::completed;
  read.remove(wake_up);
  // Exactly one byte: each abort ends exactly one wait.
  char byte = 0;
  if (retry_interrupted([&] { return ::read(wake_up, &byte, 1); }) < 0) throw_socket_error(errno);
  pending_aborts_.fetch_sub(1, std::memory_order_relaxed);
  return wait_status::aborted;
}

wait_status socket_selector::wait(socket_set& read) {
  socket_set write, exceptional;
  return wait(read, write, exceptional);
}

void socket_selector::abort() {
  const int end = abort_.load();
  if (end < 0) throw usage_error("abort of a closed socket selector");
  const char byte = 0;
  if (retry_interrupted([&] { return ::write(end, &byte, 1); }) != 1) throw_socket_error(errno);
  pending_aborts_.fetch_add(1, std::memory_order_release);
}

void socket_selector::close() noexcept {
  const int wake_up = wake_up_.exchange(-1);
  const int end = abort_.exchange(-1);
  pending_aborts_.store(0);  // their bytes are lost with the pipe
  if (wake_up >= 0) ::close(wake_up);
  if (end >= 0) ::close(end);
}

}  // namespace quarrow
