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
// kernel takes less. Used by the standard output sink.
void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept;

}  // namespace quarrow
