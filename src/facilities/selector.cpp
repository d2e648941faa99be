#include "facilities/selector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"
#include "facilities/trace.hpp"

namespace quarrow {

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

// The select with no time limit, over copies of the sets (select overwrites
// what it is given), which the sets then take; interruptions by signals are
// waited through. A failed wait leaves the sets as they were.
void socket_selector::sleep_until_ready(socket_set& read, socket_set& write,
                                        socket_set& exceptional, int wake_up) {
  socket_set r, w, e;
  const int n = retry_interrupted([&] {
    r = read;
    w = write;
    e = exceptional;
    const int highest = std::max({r.limit(), w.limit(), e.limit()});
    return ::select(highest, r.native(), w.native(), e.native(), nullptr);
  });
  if (n < 0) {
    const int failure = errno;
    read.remove(wake_up);
    throw_socket_error(failure);
  }
  read = r;
  write = w;
  exceptional = e;
}

wait_status socket_selector::wait(socket_set& read, socket_set& write, socket_set& exceptional) {
  const int wake_up = wake_up_.load();
  if (wake_up < 0) throw usage_error("wait on a closed socket selector");
  read.add(wake_up);
  flush_trace();  // before the wait
  sleep_until_ready(read, write, exceptional, wake_up);
  read.refresh();
  write.refresh();
  exceptional.refresh();
  if (!read.contains(wake_up)) return wait_status::completed;
  read.remove(wake_up);
  // Exactly one byte: each abort ends exactly one wait.
  char byte = 0;
  if (retry_interrupted([&] { return ::read(wake_up, &byte, 1); }) < 0) throw_socket_error(errno);
  return wait_status::aborted;
}

bool socket_selector::can_wait(socket_set read) const {
  const int wake_up = wake_up_.load();
  if (wake_up < 0) return false;
  read.add(wake_up);
  socket_set write, exceptional;
  timeval none{};
  return retry_interrupted([&] {
           return ::select(read.limit(), read.native(), write.native(), exceptional.native(),
                           &none);
         }) >= 0;
}

wait_status socket_selector::wait(socket_set& read) {
  socket_set write, exceptional;
  return wait(read, write, exceptional);
}

void socket_selector::abort() {
  const int end = abort_.load();
  if (end < 0) throw usage_error("abort of a closed socket selector");
  flush_trace();  // the abort wakes another thread: the lines before it go first
  const char byte = 0;
  if (retry_interrupted([&] { return ::write(end, &byte, 1); }) != 1) throw_socket_error(errno);
}

void socket_selector::close() noexcept {
  const int wake_up = wake_up_.exchange(-1);
  const int end = abort_.exchange(-1);
  if (wake_up >= 0) ::close(wake_up);
  if (end >= 0) ::close(end);
}

}  // namespace quarrow
