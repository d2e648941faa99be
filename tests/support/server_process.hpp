#pragma once
// The real executable as a child process, for end-to-end tests: its standard
// output and error are drained by a reader thread as they come, so a test can
// wait for a trace line, signal the process and collect its exit status.

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "facilities/unique_fd.hpp"

namespace quarrow::testing {

// How the child's standard output is taken.
enum class output_mode {
  drained,    // read as it comes, into lines()
  discarded,  // /dev/null, for runs whose trace is not looked at
  held,       // a pipe whose read end the test takes with take_output()
  terminal,   // a pseudo-terminal in raw mode, not the server's controlling
              // terminal (it runs in a session of its own); take_output()
              // gives its master end
  file,       // appended to `output_path`
  closed,     // not open at all, and neither is standard input
};

struct process_options {
  output_mode output = output_mode::drained;
  // The pipe of standard output is non-blocking on the server's side.
  bool nonblocking_output = false;
  // The soft RLIMIT_NOFILE of the child, if set.
  std::optional<rlim_t> descriptor_limit{};
  // output_mode::file: where standard output goes.
  std::string output_path{};
  // The soft RLIMIT_FSIZE of the child, in bytes, if set.
  std::optional<rlim_t> file_size_limit{};
  // The processors the child may use (as `taskset` sets them), if set.
  std::optional<cpu_set_t> processors{};
  // The command line after the program's name; none by default.
  std::vector<std::string> arguments{};
};

class server_process {
 public:
  // Starts `executable` with `options.arguments`.
  explicit server_process(std::string executable, process_options options = {});
  // Standard output to /dev/null unless `keep_stdout`.
  server_process(std::string executable, bool keep_stdout)
      : server_process(std::move(executable),
                       process_options{.output = keep_stdout ? output_mode::drained
                                                             : output_mode::discarded}) {}
  ~server_process();  // kills (SIGKILL) and reaps a process still running
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // The read end of standard output (output_mode::held), once.
  unique_fd take_output() { return std::move(held_output_); }

  // Waits until standard output has shown `line` at least `times` times.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds limit,
                     std::size_t times = 1) const;
  [[nodiscard]] std::size_t count(std::string_view line) const;
  // Lines of standard output so far; a very long line is kept cut to 4096 bytes.
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string error_text() const;

  void signal(int number) const;
  // The raw wait status, or nullopt when the process still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  void drain(unique_fd out, unique_fd err);
  void take_lines(std::string_view chunk);  // under mutex_

  pid_t pid_ = -1;
  unique_fd held_output_;
  bool reaped_ = false;
  int exit_status_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::string partial_;             // guarded: the line being read
  std::string errors_;              // guarded
  std::thread reader_;
};

// A blocking TCP connection to 127.0.0.1:port.
unique_fd connect_loopback(std::uint16_t port = 6666);

// Sends `request` on a new connection and reads to the close. Raises
// std::runtime_error when the answer has not ended within `limit`.
std::string http_exchange(std::uint16_t port, std::string_view request,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quarrow::testing
