#include "facilities/errors.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "facilities/line_output.hpp"
#include "facilities/trace.hpp"

namespace quarrow {

std::string system_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) on a chain of operator+.
  std::string line;
  line.reserve(16 + std::strlen(text));
  line.append("[").append(std::to_string(error_number)).append("] ").append(text);
  return line;
}

void throw_socket_error(int error_number) {
  throw socket_error(system_text(error_number), error_number);
}

void throw_file_error(int error_number, const std::string& what) {
  throw file_error(system_text(error_number) + " (" + what + ")");
}

std::string describe(const std::exception& failure) {
  if (const auto* known = dynamic_cast<const error*>(&failure)) {
    return std::string(known->kind()) + ": " + known->what();
  }
  return std::string("error: ") + failure.what();
}

namespace {

// Standard error: one report at a time, each a whole line.
class report_output {
 public:
  void write(std::string_view line) noexcept {
    const std::string_view pieces[] = {line};
    const std::lock_guard held(mutex_);
    (void)output_.write(pieces);
  }
  void bind() noexcept {
    const std::lock_guard held(mutex_);
    output_.bind();
  }

 private:
  std::mutex mutex_;
  line_output output_{STDERR_FILENO};  // guarded by mutex_
};

report_output standard_error;

}  // namespace

void report(const std::exception& failure) noexcept {
  // The report follows every line that this thread traced before it.
  flush_trace();
  try {
    standard_error.write(describe(failure));
  } catch (...) {
    // Nothing sensible is left to do when the report itself cannot be made.
  }
}

void bind_report_output() noexcept { standard_error.bind(); }

void exit_on(const std::exception& failure) noexcept {
  // The report writes this thread's gathered trace first, and both go
  // straight to their descriptors, so nothing of this thread's is left in a
  // buffer. Other threads' gathered lines go with the process: each thread
  // writes its lines before it blocks, so those are only of steps that the
  // exit cuts short.
  report(failure);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace quarrow
