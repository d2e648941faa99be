#pragma once
// The trace: one fixed line per step of every thread, on standard output.
//
// A line may be given in pieces (a text, a number, a text); it still leaves
// in one write, flushed at once, and writes of different threads are
// serialised, so lines never mix and a reader of a pipe sees each line as it
// happens. A standard output opened non-blocking is waited on until it takes
// the whole line. A failed write of the trace is ignored and its line dropped:
// the trace never stops the work it describes. (For a reader that has gone
// away that needs SIGPIPE ignored, which process start-up sees to; the write
// then fails with EPIPE.)

#include <initializer_list>
#include <span>
#include <string_view>

namespace quarrow {

// Where trace lines go. The default writes to standard output; tests install
// their own to look at what the threads printed.
//
// A piece may lie in a read-only mapping of a file (the contents of a large
// file), whose pages go away where the file shrinks meanwhile: user space
// that touches them gets SIGBUS. A sink that must stand that hands pieces to
// system calls only, as write_line_to does; one that copies them (a test's)
// is safe only where no file shrinks under it.
class trace_sink {
 public:
  virtual ~trace_sink() = default;
  // `pieces` are the parts of one line, without its line feed.
  virtual void write_line(std::span<const std::string_view> pieces) noexcept = 0;
};

// Installs `sink` (nullptr: standard output) and returns the previous one.
// The caller keeps `sink` alive while it is installed.
trace_sink* set_trace_sink(trace_sink* sink) noexcept;

void trace(std::string_view line) noexcept;
void trace(std::initializer_list<std::string_view> pieces) noexcept;

// Writes `pieces` and a line feed to `fd` in one writev, continued if the
// kernel takes less. Used by the standard output sink. A piece whose memory
// is gone (EFAULT: a mapped file shrank) is written on as zero bytes from
// where it went missing, so that the line keeps its length.
void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept;

}  // namespace quarrow
