#pragma once
// Collects the trace lines of every thread while installed, so a test can
// look at them or wait (with a time limit) for one to appear.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/trace.hpp"

namespace quarrow::testing {

class trace_capture final : public trace_sink {
 public:
  trace_capture();
  ~trace_capture() override;
  trace_capture(const trace_capture&) = delete;
  trace_capture& operator=(const trace_capture&) = delete;

  void write_line(std::span<const std::string_view> pieces) noexcept override;

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::size_t count(std::string_view line) const;
  void clear();
  // Waits until `line` has been traced at least `times` times.
  bool wait_for(std::string_view line, std::size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  trace_sink* previous_;
};

}  // namespace quarrow::testing
