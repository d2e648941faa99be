#include "facilities/trace.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "facilities/retry.hpp"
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
  return retry_interrupted([&] { return ::poll(&watched, 1, -1); }) > 0;
}

enum class write_end { done, failed, piece_lost };

// Writes parts[first...] in order. A non-blocking descriptor that is full is
// waited on, as a blocking one waits in the kernel, so that no line loses its
// end and none runs into the next. Stops with failed when the reader is gone
// (EPIPE) or the descriptor broken, and with piece_lost, `first` on the
// piece, when the kernel finds no memory under the piece's next byte.
write_end write_parts(int fd, std::span<iovec> parts, std::size_t& first) noexcept {
  while (first < parts.size()) {
    const int batch = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = retry_interrupted([&] { return ::writev(fd, parts.data() + first, batch); });
    if (n > 0) {
      advance(parts, first, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd)) return write_end::failed;
    } else if (n < 0 && errno == EFAULT) {
      return write_end::piece_lost;
    } else {
      return write_end::failed;
    }
  }
  return write_end::done;
}

void write_zeros(int fd, std::size_t count) noexcept {
  static constexpr std::array<char, std::size_t{64} << 10> zeros{};
  std::array<iovec, 16> parts{};
  while (count > 0) {
    std::size_t used = 0;
    for (; used < parts.size() && count > 0; ++used) {
      const std::size_t length = std::min(count, zeros.size());
      parts[used] = {const_cast<char*>(zeros.data()), length};
      count -= length;
    }
    std::size_t first = 0;
    if (write_parts(fd, std::span(parts).first(used), first) != write_end::done) return;
  }
}

// The bytes of `piece` up to the end of the memory page they start in: all
// of them are there, or none.
std::size_t rest_of_page(const iovec& piece) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(piece.iov_base);
  return std::min<std::size_t>(piece.iov_len, page - address % page);
}

// Writes the first `count` bytes of `piece` on their own and drops them from
// it; false when they are not there.
bool write_head(int fd, iovec& piece, std::size_t count) noexcept {
  iovec head{piece.iov_base, count};
  std::size_t first = 0;
  if (write_parts(fd, std::span(&head, 1), first) != write_end::done) return false;
  piece.iov_base = static_cast<char*>(piece.iov_base) + count;
  piece.iov_len -= count;
  return true;
}

// A piece may lie in a mapping of a file that shrinks while the line is
// written; the part past the file's new end is then gone, and writev fails
// with EFAULT. A pipe takes bytes a page at a time and drops a page it could
// not fill, so the fault may show a little before the bytes end: what is left
// of the page under it goes out alone first. From the first page that is gone,
// the rest of the piece is written as zero bytes, so that the line keeps its
// length and a reader who counts the bytes announced before it still finds
// the next line where it begins.
void write_all(int fd, std::span<iovec> parts) noexcept {
  std::size_t first = 0;
  while (write_parts(fd, parts, first) == write_end::piece_lost) {
    iovec& lost = parts[first];
    if (const std::size_t head = rest_of_page(lost);
        head < lost.iov_len && write_head(fd, lost, head))
      continue;
    write_zeros(fd, lost.iov_len);
    ++first;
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
