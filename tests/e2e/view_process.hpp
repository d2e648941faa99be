#pragma once
// quarrow-trace as a child process, for the tests of the real view: its
// standard output (and standard error) drained by a thread of the test as
// they come, its standard input a descriptor of the test's or, for a view
// that is to take Ctrl-C from a terminal, a pseudo-terminal that is the
// controlling terminal of a session of its own. The view and whatever it
// starts are then the terminal's foreground process group, as under a
// shell, and a ^C written to the terminal reaches them all.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "facilities/unique_fd.hpp"

namespace quarrow::testing {

struct view_setup {
  std::vector<std::string> arguments;
  // Standard input: this descriptor, or, when below zero, /dev/null; unused
  // with a `terminal`.
  int input = -1;
  // Standard input (and, with `terminal_output`, standard output) a
  // pseudo-terminal, the controlling terminal of the view's session.
  bool terminal = false;
  bool terminal_output = false;
  // The terminal's size, with `terminal`.
  unsigned short columns = 80;
};

class view_process {
 public:
  explicit view_process(const view_setup& setup);
  ~view_process();  // kills (SIGKILL) and reaps a view still running
  view_process(const view_process&) = delete;
  view_process& operator=(const view_process&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  void signal(int number) const;
  // Writes `bytes` to the terminal, as if typed (^C is "\x03").
  void type(std::string_view bytes) const;
  // The first child of the view (the command it started), once it has one.
  [[nodiscard]] std::optional<pid_t> child(std::chrono::milliseconds limit) const;

  // Waits until the output holds `text` `times` times.
  bool wait_for(const std::string& text, std::size_t times, std::chrono::milliseconds limit);
  // The exit status, once the output has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string output();
  std::string errors();

 private:
  void drain(unique_fd out, unique_fd err);

  pid_t pid_ = -1;
  bool reaped_ = false;
  unique_fd terminal_;  // the master end, with `terminal`
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;  // guarded by mutex_
  std::string errors_;  // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread reader_;
};

// The guide between a row's lane and its text.
inline const std::string guide = "\u2502 ";

// The rows of an output, without their line feeds.
std::vector<std::string> rows_of(const std::string& output);
std::size_t rows_equal_to(const std::vector<std::string>& rows, const std::string& row);
std::size_t rows_starting(const std::vector<std::string>& rows, const std::string& start);

// Sends `request` on a connection of its own and reads until the server
// closes or resets it: an answer that fails may end either way.
void exchange_ending_anyhow(std::string_view request);

// The figure of a summary's row "  NAME   1,234 ..." (~0 when there is none).
unsigned long long summary_count(const std::string& output, const std::string& name);

}  // namespace quarrow::testing
