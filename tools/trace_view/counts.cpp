/*
 * Keeps running totals of a trace's lines and turns them into text. add() files each line under
 * the kind of its text; status() and summary() both walk the table of shown counts, so they print
 * the same ones in the same order. status() also moves on the snapshots its rates rest on, while
 * summary() changes nothing and takes its rates from the times of the first and last line.
 */
#include "trace_view/counts.hpp"

#include <algorithm>
#include <cstdio>

namespace quarrow::trace_view {
namespace {

using seconds = std::chrono::duration<double>;

struct counted_name {
  counted what;
  const char* status;   // short, for the status line
  const char* summary;  // for the summary
};

constexpr std::array<counted_name, 4> shown{{
    {counted::accepted, "accepted", "accepted"},
    {counted::queued, "queued", "queued, both handlers busy"},
    {counted::handed_over, "handed over later", "handed over later"},
    {counted::answered, "answered", "answered"},
}};

std::string rate_text(double per_second) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), per_second < 10 ? "%.1f/s" : "%.0f/s", per_second);
  return text.data();
}

}  // namespace

// Commas go in from the right, so no insertion shifts a place still to come: 1234567 becomes
// 1234,567, then 1,234,567.
std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

void counts::add(const trace_text* text, view_clock::time_point now) noexcept {
  if (lines_ == 0) first_line_ = now;
  last_line_ = now;
  // Raised before the null check, so lines of unknown text are part of this total too.
  ++lines_;
  if (text == nullptr) {
    ++unknown_;
    return;
  }
  ++totals_[static_cast<std::size_t>(text->counts)];
}

std::string counts::status(view_clock::time_point now) {
  // The window: the oldest snapshot that is at most about a second old.
  const auto horizon = now - std::chrono::milliseconds(1000);
  // With a call every 250 ms this leaves the snapshot of 1000 ms ago in front; with one every 100
  // ms the eight places reach back only 800 ms, and the rates are taken over that.
  while (kept_ > 1 && history_[1].when <= horizon) {
    std::move(history_.begin() + 1, history_.begin() + static_cast<std::ptrdiff_t>(kept_),
              history_.begin());
    --kept_;
  }
  // A copy, because the shift below may overwrite the first place.
  const snapshot then = kept_ > 0 ? history_[0] : snapshot{start_, {}};
  if (kept_ == history_.size()) {
    std::move(history_.begin() + 1, history_.end(), history_.begin());
    --kept_;
  }
  history_[kept_++] = snapshot{now, totals_};
  // The floor keeps two calls at the same instant from dividing by zero.
  const double span = std::max(seconds(now - then.when).count(), 0.001);

  std::string text;
  for (const auto& [what, status_name, summary_name] : shown) {
    const auto index = static_cast<std::size_t>(what);
    if (!text.empty()) text += "  ";
    text += status_name;
    text += ' ';
    text += grouped(totals_[index]);
    text += " (";
    text += rate_text(static_cast<double>(totals_[index] - then.totals[index]) / span);
    text += ')';
  }
  text += "  lines " + grouped(lines_);
  if (not_shown_ > 0) text += " (" + grouped(not_shown_) + " not shown)";
  return text;
}

std::string counts::summary() const {
  const double span = lines_ > 1 ? seconds(last_line_ - first_line_).count() : 0.0;
  std::string text = "quarrow-trace: end of input: " + grouped(lines_) + " lines";
  // A single line has a span of zero, so neither the time nor a rate is printed.
  if (span >= 0.001) {
    std::array<char, 64> took{};
    std::snprintf(took.data(), took.size(), " read over %.3f s", span);
    text += took.data();
  }
  text += '\n';
  for (const auto& [what, status_name, summary_name] : shown) {
    const std::uint64_t total = totals_[static_cast<std::size_t>(what)];
    std::array<char, 96> row{};
    std::snprintf(row.data(), row.size(), "  %-28s %12s", summary_name, grouped(total).c_str());
    text += row.data();
    if (span >= 0.001) text += "  " + rate_text(static_cast<double>(total) / span);
    text += '\n';
  }
  if (unknown_ > 0) text += "  lines of no thread kind       " + grouped(unknown_) + '\n';
  if (not_shown_ > 0)
    text += "  lines not shown (the terminal was behind) " + grouped(not_shown_) + '\n';
  return text;
}

}  // namespace quarrow::trace_view
