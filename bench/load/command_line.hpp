#pragma once
// The command line of quarrow_load: its options with their defaults, and the
// usage text. A malformed or contradictory command line ends the process with
// the complaint and the usage text on standard error and status 1; --help
// prints the usage text on standard output and ends it with status 0.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quarrow::load {

struct options {
  std::string host = "127.0.0.1";
  std::optional<unsigned> port;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  unsigned concurrency = 1;
  std::optional<unsigned> threads;
  std::optional<double> duration;  // always set when --requests is absent
  std::optional<std::uint64_t> requests;
  double warmup = 0;
  double timeout = 10;
  double slow = 0.4;
  std::uint64_t max_errors = 1000;
  unsigned idle = 0;
  double idle_settle = 0.5;
  std::optional<pid_t> watch;
  unsigned sample_ms = 5;
  std::string label = "-";
};

// Reads the options; does not return when they are unusable.
[[nodiscard]] options parse_options(int argc, char** argv);

// Ends the process for a command line that cannot be run.
[[noreturn]] void usage(const std::string& complaint);

}  // namespace quarrow::load
