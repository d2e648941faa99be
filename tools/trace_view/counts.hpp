#pragma once
// What the view counts of a trace: connections accepted, queued because both
// handlers were busy, handed over later from the queue, answered (each
// "Closing socket" or "Closed socket"), and the lines. The status line shows
// them in all and per second over the last second; the summary at the end of
// the input in all and per second over the time the input lasted.
//
// Times are the view's own: when it read the lines, not when the server
// wrote them (the trace has no times). Not thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "trace_view/trace_texts.hpp"

namespace quarrow::trace_view {

using view_clock = std::chrono::steady_clock;

class counts {
 public:
  explicit counts(view_clock::time_point start) : start_(start) {}

  void add(const trace_text* text, view_clock::time_point now) noexcept;
  // Lines left out of the display because the terminal was behind.
  void not_shown(std::uint64_t lines) noexcept { not_shown_ += lines; }

  [[nodiscard]] std::uint64_t total(counted what) const noexcept {
    return totals_[static_cast<std::size_t>(what)];
  }
  [[nodiscard]] std::uint64_t lines() const noexcept { return lines_; }
  [[nodiscard]] std::uint64_t unknown_lines() const noexcept { return unknown_; }

  // One line, for the bottom of a terminal, with the rates of the last
  // second; `now` also moves the window of the rates on.
  [[nodiscard]] std::string status(view_clock::time_point now);
  // The closing summary, several lines, each ending in a line feed.
  [[nodiscard]] std::string summary() const;

 private:
  struct snapshot {
    view_clock::time_point when;
    std::array<std::uint64_t, counted_kinds> totals{};
  };

  view_clock::time_point start_;
  std::array<std::uint64_t, counted_kinds> totals_{};
  std::uint64_t lines_ = 0;
  std::uint64_t unknown_ = 0;
  std::uint64_t not_shown_ = 0;
  view_clock::time_point first_line_{};
  view_clock::time_point last_line_{};
  // Totals as they stood a while ago, the oldest first, for the rates.
  std::array<snapshot, 8> history_{};
  std::size_t kept_ = 0;
};

// 1234567 as "1,234,567".
[[nodiscard]] std::string grouped(std::uint64_t number);

}  // namespace quarrow::trace_view
