// The real executable's command line: --help and --version answer on
// standard output, and every other argument is refused with the usage on
// standard error. None of them starts the server: the process ends by itself
// (a server would run until SIGINT), with nothing traced.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace quarrow::testing {
namespace {

struct finished_run {
  std::optional<int> status;
  std::string output;  // standard output, whole lines
  std::string errors;
};

finished_run run_with(std::vector<std::string> arguments, process_options options = {}) {
  options.arguments = std::move(arguments);
  server_process process(executable, options);
  finished_run run;
  run.status = process.wait_exit(patience);
  for (const std::string& line : process.lines()) run.output += line + "\n";
  run.errors = process.error_text();
  return run;
}

class command_line : public e2e {};

TEST_F(command_line, help_and_version_answer_on_standard_output) {
  const finished_run help = run_with({"--help"});
  EXPECT_TRUE(exited_with(help.status, 0)) << describe_status(help.status);
  EXPECT_EQ(help.errors, "");
  EXPECT_EQ(help.output.rfind("Usage: quarrow [--help | --version]\n", 0), 0U) << help.output;
  // What it serves and where, the trace, how it stops, where to read more.
  for (const char* told : {"/var/www", "port 6666", "127.0.0.1", "standard output",
                           "quarrow-trace -- quarrow", "Ctrl-C", "man quarrow"}) {
    EXPECT_NE(help.output.find(told), std::string::npos) << told << " not in:\n" << help.output;
  }

  const finished_run version = run_with({"--version"});
  EXPECT_TRUE(exited_with(version.status, 0)) << describe_status(version.status);
  EXPECT_EQ(version.output, "quarrow " QUARROW_VERSION "\n");
  EXPECT_EQ(version.errors, "");
}

TEST_F(command_line, other_arguments_are_refused_with_the_usage_and_status_two) {
  const std::string usage = run_with({"--help"}).output;
  ASSERT_FALSE(usage.empty());
  struct refusal {
    std::vector<std::string> arguments;
    std::string shown;  // the argument named, as standard error shows it
  };
  const refusal cases[] = {
      {{"--port"}, "--port"},
      {{"-h"}, "-h"},
      {{""}, ""},
      {{"--"}, "--"},
      {{"--help", "--version"}, "--version"},
      {{"--version", "extra"}, "extra"},
      {{"serve", "--help"}, "serve"},
      // Bytes that would steer a terminal (a title, a C1 CSI) reach it escaped.
      {{"\x1b]0;title\x07\xc2\x9b"
        "2J\\"},
       "\\x1b]0;title\\x07\\xc2\\x9b2J\\x5c"},
  };
  for (const refusal& each : cases) {
    SCOPED_TRACE("refused: '" + each.shown + "'");
    const finished_run run = run_with(each.arguments);
    EXPECT_TRUE(exited_with(run.status, 2)) << describe_status(run.status);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "quarrow: unknown argument '" + each.shown + "'\n" + usage);
  }
}

TEST_F(command_line, an_answer_that_cannot_be_written_ends_with_status_one) {
  const finished_run run =
      run_with({"--version"}, {.output = output_mode::file, .output_path = "/dev/full"});
  EXPECT_TRUE(exited_with(run.status, 1)) << describe_status(run.status);
  EXPECT_EQ(run.errors, "quarrow: cannot write to standard output: [28] No space left on device\n");
}

}  // namespace
}  // namespace quarrow::testing
