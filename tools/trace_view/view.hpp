#pragma once
// The program: starts the server and reads its trace (-- COMMAND), reads a
// trace from standard input or a file, or follows a file, and shows it on
// standard output until the input ends.
//
// What a SIGINT does depends on where the trace comes from:
//   - a command the view started: nothing of the view's own. The terminal's
//     Ctrl-C reaches the command too (it is in the view's process group);
//     one sent to the view alone is passed on to it. The view ends when the
//     command's output does, and returns the command's status.
//   - a pipe or a FIFO: in `quarrow | quarrow-trace` the terminal's Ctrl-C
//     reaches both, and the server's orderly stop is what a person wants to
//     see, up to its last line and the summary; a second SIGINT ends the
//     view at once, with its summary.
//   - a followed file, a regular file, a terminal: the first SIGINT ends the
//     view, with its summary. A terminal as standard input is told first
//     what the view waits for.

#include "trace_view/options.hpp"

namespace quarrow::trace_view {

// Returns the exit status: the command's, with one; otherwise 0, or 1 after
// an error (reported on standard error).
int run(const options& chosen);

}  // namespace quarrow::trace_view
