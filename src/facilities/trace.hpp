#pragma once
// The trace: one fixed line per step of every thread, on standard output.
//
// A line may be given in pieces (a text, a number, a text); it still leaves
// in one write, flushed at once, and writes of different threads are
// serialised, so lines never mix and a reader of a pipe sees each line as it
// happens. A standard output opened non-blocking is waited on until it takes
// the whole line. A failed write of the trace is ignored and its line dropped.
// (For a reader that has gone away that needs SIGPIPE ignored, and for a file
// past its size limit SIGXFSZ, which process start-up sees to.)
//
// The trace delays the work it describes only for as long as its reader
// takes to read: once process start-up has bound it (bind_trace_output), a
// reader that takes nothing for `output_stall_limit` (2 s) stalls it, and its
// lines are then lost at once, without waiting, until the reader takes bytes
// again (line_output.hpp). How many were lost is reported on standard error
// when the reader is back, and at the end of the process (report_lost_trace).
// So a stopped reader costs every thread at most one wait of that limit, and
// SIGINT still stops the server in order.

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
// kernel takes less, waiting for room for as long as it takes. A piece whose
// memory is gone (EFAULT: a mapped file shrank) is written on as zero bytes
// from where it went missing, so that the line keeps its length.
void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept;

// Makes the trace on standard output wait at most `output_stall_limit` for a
// reader that has stopped, when standard output is one a reader drains.
void bind_trace_output() noexcept;
// Reports on standard error how many lines a stall that is not over has cost.
void report_lost_trace() noexcept;

}  // namespace quarrow
