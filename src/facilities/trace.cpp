#include "facilities/trace.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "facilities/wait_policy.hpp"

namespace quarrow {
namespace {

class stdout_sink final : public trace_sink {
 public:
  void write_line(std::span<const std::string_view> pieces) noexcept override {
    lock();
    const std::lock_guard held(mutex_, std::adopt_lock);
    write_line_to(STDOUT_FILENO, pieces);
  }

 private:
  // Lines come from many threads, each a short write; a taker that slept on
  // the busy lock would be woken long after it was free. So it may first
  // spin, as the waiting policy allows; a holder writing a long line (a large
  // file's contents) is waited for asleep.
  void lock() noexcept {
    if (mutex_.try_lock()) return;
    site_wait waiting(lock_waits_);
    if (waiting.spin([this] { return mutex_.try_lock(); })) return;
    mutex_.lock();
  }

  std::mutex mutex_;      // one line at a time on standard output
  wait_site lock_waits_;  // takers that found it held
};

stdout_sink standard_output;
std::atomic<trace_sink*> current{&standard_output};

// Drops the first `count` bytes from the iovec array starting at `first`.
void advance(std::span<iovec> parts, std::size_t& first, std::size_t count) {
  while (first < parts.size() && count >= parts[first].iov_len) {
    count -= parts[first].iov_len;
    ++first;
  }
  if (first < parts.size()) {
    parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + count;
    parts[first].iov_len -= count;
  }
}

// Sleeps until `fd` takes more bytes; false when it cannot be waited on.
// A reader that has gone away also ends the wait: the next write then fails.
bool wait_writable(int fd) noexcept {
  pollfd watched{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&watched, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}

// The whole line, or as much as a failing descriptor took. A non-blocking
// descriptor that is full is waited on, as a blocking one waits in the
// kernel, so that no line loses its end and none runs into the next.
void write_all(int fd, std::span<iovec> parts) noexcept {
  std::size_t first = 0;
  while (first < parts.size()) {
    const int batch = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data() + first, batch);
    if (n > 0) {
      advance(parts, first, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd)) return;
    } else {
      return;  // the reader is gone (EPIPE) or the descriptor broken: the line is dropped
    }
  }
}

}  // namespace

trace_sink* set_trace_sink(trace_sink* sink) noexcept {
  return current.exchange(sink != nullptr ? sink : &standard_output);
}

void trace(std::string_view line) noexcept {
  const std::string_view pieces[] = {line};
  current.load()->write_line(pieces);
}

void trace(std::initializer_list<std::string_view> pieces) noexcept {
  current.load()->write_line(std::span(pieces.begin(), pieces.size()));
}

void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept {
  static constexpr char line_feed = '\n';
  // Trace lines have a handful of pieces: no allocation on the common path.
  constexpr std::size_t inline_pieces = 8;
  std::array<iovec, inline_pieces + 1> inline_parts{};
  std::vector<iovec> heap_parts;
  std::span<iovec> parts(inline_parts);
  if (pieces.size() > inline_pieces) {
    try {
      heap_parts.resize(pieces.size() + 1);
    } catch (...) {
      return;
    }
    parts = heap_parts;
  }
  std::size_t used = 0;
  for (const auto piece : pieces) {
    if (!piece.empty()) parts[used++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  parts[used++] = {const_cast<char*>(&line_feed), 1};
  write_all(fd, parts.first(used));
}

}  // namespace quarrow
