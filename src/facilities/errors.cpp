#include "facilities/errors.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "facilities/retry.hpp"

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

void report(const std::exception& failure) noexcept {
  try {
    const std::string line = describe(failure) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = retry_interrupted(
          [&] { return ::write(STDERR_FILENO, line.data() + done, line.size() - done); });
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Nothing sensible is left to do when the report itself cannot be made.
  }
}

void exit_on(const std::exception& failure) noexcept {
  report(failure);
  // The trace and the report are written straight to their descriptors, so
  // nothing is left in a buffer.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace quarrow
