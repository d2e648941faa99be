#pragma once
// Collects the trace lines of every thread while installed, so a test can
// look at them or wait (with a time limit) for one to appear; and a sink that
// acts at a chosen line.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// Runs `action` on the tracing thread when a traced line begins with
// `prefix`, before anything after that step happens; lines still reach the
// capture installed underneath.
class hooked_trace final : public trace_sink {
 public:
  hooked_trace(std::string prefix, std::function<void()> action)
      : prefix_(std::move(prefix)), action_(std::move(action)), below_(set_trace_sink(this)) {}
  ~hooked_trace() override { set_trace_sink(below_); }
  hooked_trace(const hooked_trace&) = delete;
  hooked_trace& operator=(const hooked_trace&) = delete;

  void write_line(std::span<const std::string_view> pieces) noexcept override {
    below_->write_line(pieces);
    act_on(pieces);
  }
  void write_mapped_line(std::span<const std::string_view> pieces) noexcept override {
    below_->write_mapped_line(pieces);
    act_on(pieces);
  }

 private:
  // Only the first piece is looked at: the contents of a large file, mapped,
  // are not for user space to touch once the file may have shrunk.
  void act_on(std::span<const std::string_view> pieces) {
    if (action_ && !pieces.empty() && pieces.front().starts_with(prefix_))
      std::exchange(action_, nullptr)();
  }

  std::string prefix_;
  std::function<void()> action_;
  trace_sink* below_;
};

}  // namespace quarrow::testing
