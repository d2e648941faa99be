/*
 * Installs itself as the trace sink and keeps each traced line whole in lines_, under mutex_, for
 * tests to query or wait on.
 */
#include "support/trace_capture.hpp"

#include <algorithm>

namespace quarrow::testing {

trace_capture::trace_capture() : previous_(set_trace_sink(this)) {}

// Puts back the sink found at construction, so nested sinks must be destroyed in reverse order.
trace_capture::~trace_capture() { set_trace_sink(previous_); }

void trace_capture::write_line(std::span<const std::string_view> pieces) noexcept {
  std::string line;
  for (const auto piece : pieces) line += piece;
  {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

std::vector<std::string> trace_capture::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t trace_capture::count(std::string_view line) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void trace_capture::clear() {
  const std::lock_guard lock(mutex_);
  lines_.clear();
}

// Counts whole-line matches over all of lines_, so lines traced before the call count too unless
// clear() dropped them.
bool trace_capture::wait_for(std::string_view line, std::size_t times,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
  });
}

}  // namespace quarrow::testing
