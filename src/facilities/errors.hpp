#pragma once
// The error kinds of the server. Each carries its message; a failure of the
// platform carries "[errno] system text". main() reports whatever reaches it
// as "kind: message" on standard error.

#include <stdexcept>
#include <string>

namespace quarrow {

class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  [[nodiscard]] virtual const char* kind() const noexcept = 0;
};

// A socket, pipe, select or host lookup call failed. `error_number()` is the
// errno of a failed system call, 0 when the failure has no errno.
class socket_error : public error {
 public:
  explicit socket_error(const std::string& message, int error_number = 0)
      : error(message), error_number_(error_number) {}
  [[nodiscard]] const char* kind() const noexcept override { return "socket_error"; }
  [[nodiscard]] int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// stat, open, read or close of a served file failed, or the path is unusable.
class file_error : public error {
 public:
  using error::error;
  [[nodiscard]] const char* kind() const noexcept override { return "file_error"; }
};

// An entry call reached a thread that no longer accepts calls.
class entry_error : public error {
 public:
  using error::error;
  [[nodiscard]] const char* kind() const noexcept override { return "entry_error"; }
};

// Raised in an owner thread's wait after another thread cancelled it.
class cancelled_error : public error {
 public:
  using error::error;
  [[nodiscard]] const char* kind() const noexcept override { return "cancelled_error"; }
};

// A fixed capacity would be exceeded, or an object was used in the wrong state.
class usage_error : public error {
 public:
  using error::error;
  [[nodiscard]] const char* kind() const noexcept override { return "usage_error"; }
};

// A part of the server can no longer do its work: a handler whose watcher
// cannot wait any more, or a pool with no handler left that can serve.
class service_error : public error {
 public:
  using error::error;
  [[nodiscard]] const char* kind() const noexcept override { return "service_error"; }
};

// "[errno] system text" for an error number.
[[nodiscard]] std::string system_text(int error_number);

[[noreturn]] void throw_socket_error(int error_number);
[[noreturn]] void throw_file_error(int error_number, const std::string& what);

// "kind: message", for standard error.
[[nodiscard]] std::string describe(const std::exception& failure);

// Writes describe(failure) and a line feed on standard error in one write;
// reports of different threads never mix. The trace lines that this thread
// has gathered are written first (trace.hpp), so that the report comes after
// them.
void report(const std::exception& failure) noexcept;
// Makes the reports wait at most `output_stall_limit` for a reader of
// standard error that has stopped (line_output.hpp); a report lost so is lost
// without a word.
void bind_report_output() noexcept;

// Reports `failure` and ends the process at once with status 1, without
// waiting for any thread: the way out of a server that cannot go on.
[[noreturn]] void exit_on(const std::exception& failure) noexcept;

}  // namespace quarrow
