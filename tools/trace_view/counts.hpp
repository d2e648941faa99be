#pragma once
// What the view counts of a trace: connections accepted, queued because both
// handlers were busy, handed over later from the queue, answered (each
// "Closing socket" or "Closed socket"), and the lines; the lines of the
// command's standard error; and whether the counts are uncertain. The status
// line shows them, the summary at the end of the input too.
//
// Rates per second are given only once the input is live (live_from): its
// lines are read as the server writes them (a pipe from the server, a
// followed file once what it held has been read), so that the view's time of
// reading is the server's time. A file read from its start gets counts
// alone. The times are the view's own: the trace has none. Not thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "trace_view/trace_reader.hpp"
#include "trace_view/trace_texts.hpp"

namespace quarrow::trace_view {

using view_clock = std::chrono::steady_clock;

class counts {
 public:
  explicit counts(view_clock::time_point start) : start_(start) {}

  void add(const trace_text* text, view_clock::time_point now) noexcept;
  // Lines left out of the display because the terminal was behind.
  void not_shown(std::uint64_t lines) noexcept { not_shown_ += lines; }
  void error_lines(std::uint64_t lines) noexcept { errors_ = lines; }
  void uncertain(uncertainty why) noexcept { uncertain_[static_cast<std::size_t>(why)] = true; }
  // From `now` on, the lines come as the server writes them.
  void live_from(view_clock::time_point now) noexcept;

  [[nodiscard]] std::uint64_t total(counted what) const noexcept {
    return totals_[static_cast<std::size_t>(what)];
  }
  [[nodiscard]] std::uint64_t lines() const noexcept { return lines_; }
  [[nodiscard]] std::uint64_t unknown_lines() const noexcept { return unknown_; }
  [[nodiscard]] bool is_uncertain() const noexcept { return uncertain_[0] || uncertain_[1]; }
  [[nodiscard]] bool live() const noexcept { return live_; }

  // One line within `width` columns (0: any), for the bottom of a terminal:
  // as much as fits of the counts, the rates of the last second, the lines,
  // the error lines and the uncertainty, shortened and then left out in that
  // order of what matters least, never cut inside a figure. `now` also
  // moves the window of the rates on.
  [[nodiscard]] std::string status(view_clock::time_point now, std::size_t width = 0);
  // The closing summary, several lines, each ending in a line feed.
  [[nodiscard]] std::string summary() const;

 private:
  using totals_t = std::array<std::uint64_t, counted_kinds>;
  struct snapshot {
    view_clock::time_point when;
    totals_t totals{};
  };
  // The totals of about a second ago, for the status line's rates.
  snapshot window(view_clock::time_point now);

  view_clock::time_point start_;
  totals_t totals_{};
  std::uint64_t lines_ = 0;
  std::uint64_t unknown_ = 0;
  std::uint64_t not_shown_ = 0;
  std::uint64_t errors_ = 0;
  std::array<bool, 2> uncertain_{};
  bool live_ = false;
  snapshot live_start_{};
  view_clock::time_point last_line_{};
  // Totals as they stood a while ago, the oldest first, for the rates.
  std::array<snapshot, 8> history_{};
  std::size_t kept_ = 0;
};

// 1234567 as "1,234,567".
[[nodiscard]] std::string grouped(std::uint64_t number);

}  // namespace quarrow::trace_view
