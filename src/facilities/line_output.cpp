#include "facilities/line_output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "facilities/retry.hpp"

namespace quarrow {
namespace {

using clock_type = std::chrono::steady_clock;

enum class write_end { done, failed, piece_lost, stalled };

// How the writes of one line wait for room: as long as it takes, or (bound)
// at most `limit` since the reader last took a byte.
struct pacing {
  bool bound;
  std::chrono::milliseconds limit;
  bool took_some = false;  // some byte of the line has gone out
};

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

enum class room { ready, stalled, failed };

// Sleeps until `fd` takes more bytes, until `give_up` at the latest. A
// reader that has gone away also ends the wait: the next write then fails.
room wait_for_room(int fd, clock_type::time_point give_up) noexcept {
  for (;;) {
    int left = -1;
    if (give_up != clock_type::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(give_up - clock_type::now());
      left = static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, INT_MAX));
    }
    pollfd watched{fd, POLLOUT, 0};
    const int ready = retry_interrupted([&] { return ::poll(&watched, 1, left); });
    if (ready > 0) return room::ready;
    if (ready < 0) return room::failed;
    if (left == 0) return room::stalled;
  }
}

// One writev of what is left, at most `most` bytes of it.
ssize_t write_some(int fd, std::span<iovec> left, std::size_t most) noexcept {
  if (most == SIZE_MAX) {
    const int batch = static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX));
    return retry_interrupted([&] { return ::writev(fd, left.data(), batch); });
  }
  std::array<iovec, 16> some{};
  std::size_t used = 0;
  for (std::size_t bytes = 0; used < left.size() && used < some.size() && bytes < most; ++used) {
    some[used] = left[used];
    some[used].iov_len = std::min(some[used].iov_len, most - bytes);
    bytes += some[used].iov_len;
  }
  return retry_interrupted([&] { return ::writev(fd, some.data(), static_cast<int>(used)); });
}

// Writes parts[first...] in order. A bound output is written PIPE_BUF bytes
// at a time, each once a poll has said there is room; any other output is
// written as it comes, and waited on (without end) only when it is full and
// non-blocking. Stops with failed when the reader is gone or the descriptor
// broken, with stalled when a bound output took nothing for its limit, and
// with piece_lost, `first` on the piece, when the kernel finds no memory
// under the piece's next byte.
write_end write_parts(int fd, std::span<iovec> parts, std::size_t& first, pacing& pace) noexcept {
  auto give_up = pace.bound ? clock_type::now() + pace.limit : clock_type::time_point::max();
  while (first < parts.size()) {
    if (pace.bound) {
      const room found = wait_for_room(fd, give_up);
      if (found == room::stalled) return write_end::stalled;
      if (found == room::failed) return write_end::failed;
    }
    const ssize_t n = write_some(fd, parts.subspan(first), pace.bound ? PIPE_BUF : SIZE_MAX);
    if (n > 0) {
      advance(parts, first, static_cast<std::size_t>(n));
      pace.took_some = true;
      if (pace.bound) give_up = clock_type::now() + pace.limit;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!pace.bound && wait_for_room(fd, give_up) != room::ready) return write_end::failed;
    } else if (n < 0 && errno == EFAULT) {
      return write_end::piece_lost;
    } else {
      return write_end::failed;
    }
  }
  return write_end::done;
}

write_end write_zeros(int fd, std::size_t count, pacing& pace) noexcept {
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
    if (const write_end end = write_parts(fd, std::span(parts).first(used), first, pace);
        end != write_end::done)
      return end;
  }
  return write_end::done;
}

// The bytes of `piece` up to the end of the memory page they start in: all
// of them are there, or none.
std::size_t rest_of_page(const iovec& piece) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(piece.iov_base);
  return std::min<std::size_t>(piece.iov_len, page - address % page);
}

// Writes the first `count` bytes of `piece` on their own and drops them from
// it; piece_lost when they are not there.
write_end write_head(int fd, iovec& piece, std::size_t count, pacing& pace) noexcept {
  iovec head{piece.iov_base, count};
  std::size_t first = 0;
  const write_end end = write_parts(fd, std::span(&head, 1), first, pace);
  if (end != write_end::done) return end;
  piece.iov_base = static_cast<char*>(piece.iov_base) + count;
  piece.iov_len -= count;
  return write_end::done;
}

// A pipe takes bytes a page at a time and drops a page it could not fill, so
// the fault may show a little before the bytes end: what is left of the page
// under it goes out alone first; from the first page that is gone, zeros.
write_end write_all(int fd, std::span<iovec> parts, pacing& pace) noexcept {
  std::size_t first = 0;
  for (;;) {
    const write_end end = write_parts(fd, parts, first, pace);
    if (end != write_end::piece_lost) return end;
    iovec& lost = parts[first];
    if (const std::size_t head = rest_of_page(lost); head < lost.iov_len) {
      const write_end head_end = write_head(fd, lost, head, pace);
      if (head_end == write_end::done) continue;
      if (head_end != write_end::piece_lost) return head_end;
    }
    if (const write_end zeros_end = write_zeros(fd, lost.iov_len, pace);
        zeros_end != write_end::done)
      return zeros_end;
    ++first;
  }
}

// A pipe, a socket or a terminal: a reader drains it, and may stop.
bool drained_by_a_reader(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
         (S_ISCHR(info.st_mode) && ::isatty(fd) == 1);
}

// Whether a stalled output takes bytes again, without waiting.
bool has_room(int fd) noexcept {
  pollfd watched{fd, POLLOUT, 0};
  return retry_interrupted([&] { return ::poll(&watched, 1, 0); }) > 0;
}

}  // namespace

void line_output::bind(std::chrono::milliseconds stall_limit) noexcept {
  bounded_ = drained_by_a_reader(fd_);
  stall_limit_ = stall_limit;
}

std::uint64_t line_output::write(std::span<const std::string_view> pieces) noexcept {
  static constexpr char line_feed = '\n';
  std::uint64_t told = 0;
  if (stalled_) {
    if (!has_room(fd_)) {
      ++lost_;
      return 0;
    }
    stalled_ = false;
    told = lost_;
    lost_ = 0;
    if (std::exchange(line_cut_, false)) {
      iovec end{const_cast<char*>(&line_feed), 1};
      pacing pace{bounded_, stall_limit_};
      if (write_all(fd_, std::span(&end, 1), pace) == write_end::stalled) {
        stalled_ = line_cut_ = true;
        lost_ = told + 1;
        return 0;
      }
    }
  }
  // Trace lines have a handful of pieces: no allocation on the common path.
  constexpr std::size_t inline_pieces = 8;
  std::array<iovec, inline_pieces + 1> inline_parts{};
  std::vector<iovec> heap_parts;
  std::span<iovec> parts(inline_parts);
  if (pieces.size() > inline_pieces) {
    try {
      heap_parts.resize(pieces.size() + 1);
    } catch (...) {
      return told;
    }
    parts = heap_parts;
  }
  std::size_t used = 0;
  for (const auto piece : pieces) {
    if (!piece.empty()) parts[used++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  parts[used++] = {const_cast<char*>(&line_feed), 1};
  pacing pace{bounded_, stall_limit_};
  if (write_all(fd_, parts.first(used), pace) == write_end::stalled) {
    stalled_ = true;
    line_cut_ = pace.took_some;
    ++lost_;
  }
  return told;
}

}  // namespace quarrow
