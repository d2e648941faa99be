#pragma once
// The program: reads a trace from standard input or a file, or follows a
// file, and shows it on standard output until the input ends.
//
// SIGINT does not end the view while it reads a stream: in `quarrow |
// quarrow-trace` the terminal's Ctrl-C reaches both, and the server's
// orderly stop is what a person wants to see, up to its last line and the
// summary. A second SIGINT ends the view at once (with its summary), as does
// the first while it follows a file, which has no end of its own.

#include "trace_view/options.hpp"

namespace quarrow::trace_view {

// Returns the exit status: 0, or 1 after an error (reported on standard
// error).
int run(const options& chosen);

}  // namespace quarrow::trace_view
