#pragma once
// The command that the view starts (`quarrow-trace -- COMMAND [ARG...]`): a
// child process whose standard output is the trace, on a pipe of its own,
// and whose standard error comes on a second pipe, so that its error lines
// never land among the rows or on the status line.
//
// The child stays in the view's process group, so a terminal's Ctrl-C
// reaches it as it reaches the view. Its signal mask and the dispositions
// the view changed are put back before the exec: it starts as it would from
// a shell. A command that cannot be started raises command_error, with
// the exit status a shell would give (127 not found, 126 not executable).
//
// The destructor of a command that has not been waited for stops it as
// Ctrl-C would (SIGINT) and waits for it, so the view never leaves it behind.

#include <sys/types.h>

#include <string>
#include <vector>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::trace_view {

class command_error : public error {
 public:
  command_error(const std::string& message, int status) : error(message), status_(status) {}
  [[nodiscard]] const char* kind() const noexcept override { return "command_error"; }
  // The exit status the view then ends with.
  [[nodiscard]] int status() const noexcept { return status_; }

 private:
  int status_;
};

class command {
 public:
  // Starts `argv` (argv[0] looked up in PATH as a shell would).
  explicit command(const std::vector<std::string>& argv);
  ~command();
  command(const command&) = delete;
  command& operator=(const command&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // The read ends of the child's standard output and standard error; the
  // caller may take them (and so close them when it is done).
  unique_fd& trace() noexcept { return trace_; }
  unique_fd& errors() noexcept { return errors_; }

  void interrupt() const noexcept;
  // Waits for the child to end: its exit status, or 128 + the number of the
  // signal that killed it, as a shell gives it.
  int wait();
  // How the child ended, for the summary ("exited with status 0").
  [[nodiscard]] const std::string& ending() const noexcept { return ending_; }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  unique_fd trace_;
  unique_fd errors_;
  std::string ending_;
};

}  // namespace quarrow::trace_view
