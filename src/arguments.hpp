#pragma once
// The command line. The server is built to need no arguments: everything it
// serves, and where, is built in. It answers two questions about itself,
// --help and --version, on standard output, and refuses every other
// argument with its usage on standard error. A command line that it answers
// or refuses starts nothing: no thread, no socket, no trace line.

#include <optional>
#include <span>

namespace quarrow {

// Answers or refuses `arguments` (the program's name not among them): the
// exit status then, 0 for an answer that was written, 1 for one that could
// not be, 2 for a refused command line. Nothing for no arguments, when the
// server is to start.
[[nodiscard]] std::optional<int> answer_arguments(std::span<const char* const> arguments) noexcept;

}  // namespace quarrow
