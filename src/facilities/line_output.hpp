#pragma once
// Whole lines written to an output descriptor whose reader may be slow, or
// may stop reading altogether: a pager whose user has stopped scrolling, a
// log collector that hangs. Standard output (the trace) and standard error
// (the reports) are written through one each.
//
// A line is given in pieces and leaves with its line feed in one writev,
// continued where the kernel took less, so that it never runs into the next;
// a descriptor opened non-blocking is waited on like a blocking one. Lines
// gathered beforehand (whole, each with its line feed) may go out in the same
// writev, ahead of it, or alone.
//
// Once bound (process start-up binds standard output and error), an output
// that a reader drains (a pipe, a FIFO, a socket, a terminal) never makes a
// writer wait for ever. Such an output is written without blocking: through
// a non-blocking open file description of its own (opened on
// /proc/self/fd/N, so that the one the server was given, which a shell
// shares, stays as it is; with O_NOCTTY, so that a terminal never becomes
// the server's controlling one), or, for a socket, with MSG_DONTWAIT. A
// write that finds no room waits for it with poll, in short steps (a
// terminal can gain room without waking a poll), at most `stall_limit` since
// the reader last took anything. Where no such description can be had (no
// /proc), each write follows a poll that says there is room and takes at
// most PIPE_BUF bytes, which a pipe then takes without blocking. A reader
// that reads slowly but steadily loses nothing.
// When the limit passes, the output is stalled: the line is cut where it
// stands, and every later line is dropped at once, after a poll that does not
// wait, until the reader takes bytes again. Then a line feed first ends the
// cut line, and the first line that goes out tells its writer how many were
// lost meanwhile, for the owner to report. Lost lines are counted as lines:
// a write of N lines that is dropped counts N, and one cut in its middle
// counts the cut line and those after it. Regular files and other devices
// never stall and are written as they come, as is an output that was never
// bound.
//
// A piece may lie in a mapping of a file that shrinks while the line is
// written (a large file's contents): the part past the file's new end is then
// gone, and writev fails with EFAULT. From the first page that is gone, the
// rest of the piece is written as zero bytes, so that the line keeps its
// length and a reader who counts the bytes announced before it still finds
// the next line where it begins.
//
// A write that fails (the reader has gone: EPIPE; past the file-size limit:
// EFBIG) loses its line without a word: the work the line describes goes on.
//
// Not thread-safe: the owner serialises the writes.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "facilities/unique_fd.hpp"

namespace quarrow {

// How long a bound output waits for a reader that takes nothing.
inline constexpr std::chrono::milliseconds output_stall_limit{2000};

class line_output {
 public:
  explicit line_output(int fd) noexcept : fd_(fd) {}

  // From now on, waits at most `stall_limit` for a reader that takes
  // nothing, if the descriptor is one that a reader drains.
  void bind(std::chrono::milliseconds stall_limit = output_stall_limit) noexcept;

  // Writes `pieces` and a line feed. Returns how many lines a stall that
  // this line ends cost (it is the first to go out since); zero otherwise.
  std::uint64_t write(std::span<const std::string_view> pieces) noexcept {
    return write(gathered_lines{}, pieces);
  }

  // Lines gathered for one write: `bytes` holds them whole, each with its
  // line feed, and `ends` the offset in `bytes` just past each line feed, in
  // order (the last is the size of `bytes`; none when `bytes` is empty).
  struct gathered_lines {
    std::string_view bytes;
    std::span<const std::size_t> ends;
  };
  // Writes `gathered` and then `pieces` with a line feed, in one writev.
  // Returns as write(pieces) does.
  std::uint64_t write(gathered_lines gathered, std::span<const std::string_view> pieces) noexcept;
  // Writes `gathered` alone.
  std::uint64_t write(gathered_lines gathered) noexcept;

  // Lines dropped or cut in a stall that no line has ended yet.
  [[nodiscard]] std::uint64_t lost_in_stall() const noexcept { return stalled_ ? lost_ : 0; }

  // How the writes go out.
  enum class way {
    as_they_come,  // blocking, waited on for as long as it takes
    nonblocking,   // through own_, or with MSG_DONTWAIT on a socket
    paced,         // a poll for room, then at most PIPE_BUF bytes
  };

 private:
  [[nodiscard]] int written_fd() const noexcept { return own_ ? own_.get() : fd_; }
  // `gathered`, and a line of `pieces` when `with_line`.
  std::uint64_t write_batch(gathered_lines gathered, std::span<const std::string_view> pieces,
                            bool with_line) noexcept;
  // After a stall, whether the reader is back: then the cut line is ended.
  // Otherwise the `lines` of this write are counted lost.
  bool end_stall(std::uint64_t& told, std::uint64_t lines) noexcept;

  int fd_;         // the output as the server was given it
  unique_fd own_;  // bound: a non-blocking open file description of it
  way way_ = way::as_they_come;
  bool socket_ = false;
  std::chrono::milliseconds stall_limit_{0};
  bool stalled_ = false;
  bool line_cut_ = false;  // the last line stopped short of its line feed
  std::uint64_t lost_ = 0;
};

}  // namespace quarrow
