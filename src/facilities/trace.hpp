#pragma once
// The trace: one fixed line per step of every thread, on standard output.
//
// Each thread gathers its lines and writes them in one writev when it next
// blocks or does something that another thread or a client can see: before
// an entry call hands its body to another thread, the end of an entry's body
// that the owner ran (its caller goes on), the reopening of an owner's wait
// by a caller that ran the body itself, a selector, poll or entry wait, an
// abort of a selector, a send, sendfile, shutdown or close of a client
// socket, an accept, a sleep, a join, a report on standard error and the end
// of its thread or of the process. Each of those places calls flush_trace()
// (the end of a thread writes by itself). Lines also go out when the next
// one would take the gathered ones past `trace_gather_bytes` or
// `trace_gather_lines`. So every line reaches the reader whole, in its
// thread's order, before whatever follows it in that thread's work that
// someone else can see; lines of different threads interleave as whole
// lines only, in no fixed order. The writes of different threads are
// serialised. A standard output opened non-blocking is waited on
// until it takes the whole write. A failed write of the trace is ignored and
// its lines dropped. (For a reader that has gone away that needs SIGPIPE
// ignored, and for a file past its size limit SIGXFSZ, which process
// start-up sees to.)
//
// A thread's lines are those of its steps, whoever carries them out. The
// lines of a body, tail or last step that a caller runs for an owner
// (entries.hpp) are gathered with the caller's, and go out before the
// owner's wait reopens: before another caller can run the owner's next
// body, and so before the tail's act (which follows the reopen) shows.
//
// With the build setting QUARROW_TRACE_GATHER off (or set_trace_gathering
// (false)) nothing is gathered: each line leaves in a write of its own at the
// moment it is traced, and flush_trace() has nothing to do.
//
// A line may be given in pieces (a text, a number, a text). A piece that may
// lie in a mapping of a file (the contents of a large file) is a
// `mapped_piece`: its pages go away where the file shrinks meanwhile, and user
// space that touches them gets SIGBUS. Such a line is never gathered, so never
// copied: it is written at once, from where its pieces lie, in one writev
// with the lines this thread had gathered before it.
//
// The trace delays the work it describes only for as long as its reader
// takes to read: once process start-up has bound it (bind_trace_output), a
// reader that takes nothing for `output_stall_limit` (2 s) stalls it, and its
// lines are then lost at once, without waiting, until the reader takes bytes
// again (line_output.hpp). How many lines were lost is reported on standard
// error when the reader is back, and at the end of the process
// (report_lost_trace). So a stopped reader costs every thread at most one
// wait of that limit, and SIGINT still stops the server in order.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace quarrow {

// What one thread gathers at most before it writes. 16 KiB holds the lines
// that a handler traces before an answer's first row even for a request of
// 4 KiB, whose text and path show in three of them, and copying more would
// cost about what the writev it saves does; a line that does not fit goes
// out at once, with the gathered ones, from where it lies. No step traces
// anywhere near 64 lines between two of the places above.
inline constexpr std::size_t trace_gather_bytes = std::size_t{16} << 10;
inline constexpr std::size_t trace_gather_lines = 64;

// Where trace lines go. The default writes to standard output, gathering as
// above; tests install their own to look at what the threads printed, which
// get each line at once, in each thread's order.
class trace_sink {
 public:
  virtual ~trace_sink() = default;
  // `pieces` are the parts of one line, without its line feed.
  virtual void write_line(std::span<const std::string_view> pieces) noexcept = 0;
  // The same for a line with a mapped_piece among `pieces`. A sink that must
  // stand a file that shrinks hands them to system calls only, as
  // write_line_to does; one that copies them (a test's) is safe only where no
  // file shrinks under it.
  virtual void write_mapped_line(std::span<const std::string_view> pieces) noexcept {
    write_line(pieces);
  }
};

// Installs `sink` (nullptr: standard output) and returns the previous one.
// The caller keeps `sink` alive while it is installed. Lines gathered for
// standard output stay gathered for it.
trace_sink* set_trace_sink(trace_sink* sink) noexcept;

void trace(std::string_view line) noexcept;
void trace(std::initializer_list<std::string_view> pieces) noexcept;

// Bytes that may lie in a mapping of a file that can shrink: handed to system
// calls only, never copied or read here.
struct mapped_piece {
  std::string_view bytes;
};
// The line `before`, `mapped`, `after`, written at once as above.
void trace(std::string_view before, mapped_piece mapped, std::string_view after) noexcept;

// Writes the lines this thread has gathered, in one writev; nothing when it
// has none. Called before each of the places named above.
void flush_trace() noexcept;
// Whether this thread has lines gathered that flush_trace would write.
[[nodiscard]] bool trace_gathered() noexcept;

// Whether lines are gathered: the build's QUARROW_TRACE_GATHER until set.
// Setting it off writes this thread's gathered lines with its next line; the
// others' go with theirs.
[[nodiscard]] bool trace_gathering() noexcept;
void set_trace_gathering(bool on) noexcept;

// Writes `pieces` and a line feed to `fd` in one writev, continued if the
// kernel takes less, waiting for room for as long as it takes. A piece whose
// memory is gone (EFAULT: a mapped file shrank) is written on as zero bytes
// from where it went missing, so that the line keeps its length.
void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept;

// Makes the trace on standard output wait at most `output_stall_limit` for a
// reader that has stopped, when standard output is one a reader drains.
void bind_trace_output() noexcept;
// Writes this thread's gathered lines, then reports on standard error how
// many lines a stall that is not over has cost. For the end of the process,
// once the other threads have ended.
void report_lost_trace() noexcept;

}  // namespace quarrow
