#pragma once
// Collects what the process writes on standard error while installed, for
// tests of the failures that the threads report there. Everything is passed
// on to the real standard error as well, so that a sanitizer's report is
// never swallowed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "facilities/unique_fd.hpp"

namespace quarrow::testing {

class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();  // puts the real standard error back
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  [[nodiscard]] std::string text() const;
  // Waits until the text holds `part`, at most `limit`.
  bool wait_for(std::string_view part,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void drain() noexcept;

  unique_fd saved_;  // the real standard error
  unique_fd read_end_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace quarrow::testing
