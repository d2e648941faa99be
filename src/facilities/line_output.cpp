#include "facilities/line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facilities/retry.hpp"

namespace quarrow {
namespace {

using clock_type = std::chrono::steady_clock;
using way = line_output::way;

// A poll for room on a terminal may sleep through the room it gains: a bound
// output looks again at least this often.
constexpr std::chrono::milliseconds room_poll_step{10};

enum class write_end { done, failed, piece_lost, stalled };

// How the writes of one line go out and wait for room: as long as it takes,
// or (bound) at most `limit` since the reader last took a byte.
struct pacing {
  int fd;
  way how;
  bool socket;
  std::chrono::milliseconds limit;
  std::size_t taken = 0;  // bytes of this write that have gone out

  [[nodiscard]] bool bound() const noexcept { return how != way::as_they_come; }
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

// Sleeps until `fd` takes more bytes, until `give_up` at the latest, looking
// again every room_poll_step. A reader that has gone away also ends the wait:
// the next write then fails.
room wait_for_room(int fd, clock_type::time_point give_up) noexcept {
  for (;;) {
    int left = -1;
    if (give_up != clock_type::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(give_up - clock_type::now());
      left = static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, room_poll_step.count()));
    }
    pollfd watched{fd, POLLOUT, 0};
    const int ready = retry_interrupted([&] { return ::poll(&watched, 1, left); });
    if (ready > 0) return room::ready;
    if (ready < 0) return room::failed;
    if (left == 0) return room::stalled;
  }
}

ssize_t write_vector(const pacing& pace, std::span<iovec> left) noexcept {
  const auto batch = std::min<std::size_t>(left.size(), IOV_MAX);
  if (!pace.socket || pace.how != way::nonblocking)
    return retry_interrupted(
        [&] { return ::writev(pace.fd, left.data(), static_cast<int>(batch)); });
  msghdr message{};
  message.msg_iov = left.data();
  message.msg_iovlen = batch;
  return retry_interrupted(
      [&] { return ::sendmsg(pace.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

// One write of what is left; a paced one takes at most PIPE_BUF bytes.
ssize_t write_some(const pacing& pace, std::span<iovec> left) noexcept {
  if (pace.how != way::paced) return write_vector(pace, left);
  std::array<iovec, 16> some{};
  std::size_t used = 0;
  for (std::size_t bytes = 0; used < left.size() && used < some.size() && bytes < PIPE_BUF;
       ++used) {
    some[used] = left[used];
    some[used].iov_len = std::min(some[used].iov_len, PIPE_BUF - bytes);
    bytes += some[used].iov_len;
  }
  return write_vector(pace, std::span(some).first(used));
}

// A poll may promise room that a write cannot use (a terminal with one byte
// free, where a line feed takes two): a write after such a promise that found
// none waits one step before the next poll, rather than spin.
void pause_after_broken_promise(clock_type::time_point give_up) noexcept {
  const auto left = give_up - clock_type::now();
  if (left > clock_type::duration::zero())
    std::this_thread::sleep_for(std::min<clock_type::duration>(left, room_poll_step));
}

// Writes parts[first...] in order: a paced output after a poll that says
// there is room, any other as it comes, waiting for room where a write finds
// none. Stops with failed when the reader is gone or the descriptor broken,
// with stalled when a bound output took nothing for its limit, and with
// piece_lost, `first` on the piece, when the kernel finds no memory under the
// piece's next byte.
write_end write_parts(std::span<iovec> parts, std::size_t& first, pacing& pace) noexcept {
  auto give_up = pace.bound() ? clock_type::now() + pace.limit : clock_type::time_point::max();
  bool must_wait = pace.how == way::paced;
  bool promised = false;  // a poll said there is room, and no write has used it yet
  while (first < parts.size()) {
    if (must_wait) {
      if (promised) pause_after_broken_promise(give_up);
      const room found = wait_for_room(pace.fd, give_up);
      if (found == room::stalled) return write_end::stalled;
      if (found == room::failed) return write_end::failed;
      promised = true;
    }
    const ssize_t n = write_some(pace, parts.subspan(first));
    if (n > 0) {
      advance(parts, first, static_cast<std::size_t>(n));
      pace.taken += static_cast<std::size_t>(n);
      if (pace.bound()) give_up = clock_type::now() + pace.limit;
      must_wait = pace.how == way::paced;
      promised = false;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      must_wait = true;
    } else if (n < 0 && errno == EFAULT) {
      return write_end::piece_lost;
    } else {
      return write_end::failed;
    }
  }
  return write_end::done;
}

write_end write_zeros(std::size_t count, pacing& pace) noexcept {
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
    if (const write_end end = write_parts(std::span(parts).first(used), first, pace);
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
write_end write_head(iovec& piece, std::size_t count, pacing& pace) noexcept {
  iovec head{piece.iov_base, count};
  std::size_t first = 0;
  const write_end end = write_parts(std::span(&head, 1), first, pace);
  if (end != write_end::done) return end;
  piece.iov_base = static_cast<char*>(piece.iov_base) + count;
  piece.iov_len -= count;
  return write_end::done;
}

// A pipe takes bytes a page at a time and drops a page it could not fill, so
// the fault may show a little before the bytes end, even in a piece before
// the one that is gone: a piece goes out alone first (a whole one then goes
// out), then what is left of the page under it; from the first page that is
// gone, zeros.
write_end write_all(std::span<iovec> parts, pacing& pace) noexcept {
  std::size_t first = 0;
  for (;;) {
    const write_end end = write_parts(parts, first, pace);
    if (end != write_end::piece_lost) return end;
    iovec& lost = parts[first];
    if (first + 1 < parts.size()) {
      std::size_t alone = 0;
      const write_end alone_end = write_parts(std::span(&lost, 1), alone, pace);
      if (alone_end == write_end::done) {
        ++first;
        continue;
      }
      if (alone_end != write_end::piece_lost) return alone_end;
    }
    if (const std::size_t head = rest_of_page(lost); head < lost.iov_len) {
      const write_end head_end = write_head(lost, head, pace);
      if (head_end == write_end::done) continue;
      if (head_end != write_end::piece_lost) return head_end;
    }
    if (const write_end zeros_end = write_zeros(lost.iov_len, pace); zeros_end != write_end::done)
      return zeros_end;
    ++first;
  }
}

enum class output_kind { drained_pipe, drained_socket, other };

// A pipe, a FIFO, a socket or a terminal: a reader drains it, and may stop.
output_kind kind_of(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return output_kind::other;
  if (S_ISSOCK(info.st_mode)) return output_kind::drained_socket;
  if (S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd) == 1))
    return output_kind::drained_pipe;
  return output_kind::other;
}

// A non-blocking open file description of the output on `fd`; none where
// /proc is not there or the output cannot be opened again.
unique_fd reopen_nonblocking(int fd) noexcept {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return unique_fd(retry_interrupted(
      [&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
}

// Whether a stalled output takes bytes again, without waiting.
bool has_room(int fd) noexcept {
  pollfd watched{fd, POLLOUT, 0};
  return retry_interrupted([&] { return ::poll(&watched, 1, 0); }) > 0;
}

constexpr char line_feed = '\n';

// The lines of one write: those gathered, which end at `ends`, and the line
// written after them, if any, which ends with the write.
struct batch_lines {
  std::span<const std::size_t> ends;
  bool with_line;

  [[nodiscard]] std::uint64_t count() const noexcept { return ends.size() + (with_line ? 1 : 0); }
  // Of those, the lines whose line feed is not among the first `taken` bytes.
  [[nodiscard]] std::uint64_t unfinished(std::size_t taken) const noexcept {
    return count() - whole(taken);
  }
  // Whether the first of those has begun to go out: the reader has a cut line.
  [[nodiscard]] bool begun_unfinished(std::size_t taken) const noexcept {
    const std::size_t done = whole(taken);
    if (done == count()) return false;
    return taken > (done == 0 ? 0 : ends[done - 1]);
  }

 private:
  [[nodiscard]] std::size_t whole(std::size_t taken) const noexcept {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), taken) -
                                    ends.begin());
  }
};

}  // namespace

void line_output::bind(std::chrono::milliseconds stall_limit) noexcept {
  stall_limit_ = stall_limit;
  const output_kind kind = kind_of(fd_);
  socket_ = kind == output_kind::drained_socket;
  if (kind == output_kind::drained_pipe) {
    try {
      own_ = reopen_nonblocking(fd_);
    } catch (...) {
      // Short of memory for the path: paced writes do as well, but slower.
    }
  }
  if (kind == output_kind::other) {
    way_ = way::as_they_come;
  } else {
    way_ = socket_ || own_ ? way::nonblocking : way::paced;
  }
}

bool line_output::end_stall(std::uint64_t& told, std::uint64_t lines) noexcept {
  if (!has_room(written_fd())) {
    lost_ += lines;
    return false;
  }
  stalled_ = false;
  told = std::exchange(lost_, 0);
  if (!std::exchange(line_cut_, false)) return true;
  iovec end{const_cast<char*>(&line_feed), 1};
  pacing pace{written_fd(), way_, socket_, stall_limit_};
  if (write_all(std::span(&end, 1), pace) != write_end::stalled) return true;
  stalled_ = line_cut_ = true;
  lost_ = told + lines;
  told = 0;
  return false;
}

std::uint64_t line_output::write(gathered_lines gathered,
                                 std::span<const std::string_view> pieces) noexcept {
  return write_batch(gathered, pieces, true);
}

std::uint64_t line_output::write(gathered_lines gathered) noexcept {
  if (gathered.ends.empty()) return 0;
  return write_batch(gathered, {}, false);
}

std::uint64_t line_output::write_batch(gathered_lines gathered,
                                       std::span<const std::string_view> pieces,
                                       bool with_line) noexcept {
  const batch_lines lines{gathered.ends, with_line};
  std::uint64_t told = 0;
  if (stalled_ && !end_stall(told, lines.count())) return 0;
  // A handful of pieces: no allocation on the common path.
  constexpr std::size_t inline_pieces = 8;
  std::array<iovec, inline_pieces + 2> inline_parts{};
  std::vector<iovec> heap_parts;
  std::span<iovec> parts(inline_parts);
  if (pieces.size() > inline_pieces) {
    try {
      heap_parts.resize(pieces.size() + 2);
    } catch (...) {
      return told;
    }
    parts = heap_parts;
  }
  std::size_t used = 0;
  if (!gathered.bytes.empty())
    parts[used++] = {const_cast<char*>(gathered.bytes.data()), gathered.bytes.size()};
  for (const auto piece : pieces) {
    if (!piece.empty()) parts[used++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (with_line) parts[used++] = {const_cast<char*>(&line_feed), 1};
  pacing pace{written_fd(), way_, socket_, stall_limit_};
  if (write_all(parts.first(used), pace) == write_end::stalled) {
    stalled_ = true;
    line_cut_ = lines.begun_unfinished(pace.taken);
    lost_ += lines.unfinished(pace.taken);
  }
  return told;
}

}  // namespace quarrow
