// quarrow-trace: process start-up and the exit status; the view lives in
// the library.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "facilities/errors.hpp"
#include "trace_view/options.hpp"
#include "trace_view/view.hpp"

int main(int argc, char** argv) {
  // The program's name is left out, so parse_options sees arguments alone.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  quarrow::trace_view::options chosen;
  try {
    chosen = quarrow::trace_view::parse_options(arguments);
  } catch (const quarrow::usage_error& failure) {
    std::fprintf(stderr, "quarrow-trace: %s\n%s", failure.what(),
                 quarrow::trace_view::usage_text());
    // Status 2 marks a command line that was not accepted.
    return 2;
  }
  // Help is reached only after the whole command line has parsed, so an unknown option beside
  // --help still ends in status 2.
  if (chosen.help) {
    std::fputs(quarrow::trace_view::usage_text(), stdout);
    return EXIT_SUCCESS;
  }
  return quarrow::trace_view::run(chosen);
}
