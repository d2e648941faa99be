/*
 * Tallies trace lines by kind and words the tallies as a one-line status and a closing summary.
 * add() raises the totals; live_from() marks the moment from which rates make sense and saves the
 * totals of that moment as their base. status() measures its rates against a recent snapshot
 * chosen by window(), which also records a new one, so each call moves the rates on. summary()
 * changes nothing and measures from the live start to the last line.
 */
#include "trace_view/counts.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quarrow::trace_view {
namespace {

using seconds = std::chrono::duration<double>;

struct counted_name {
  counted what;
  const char* status;   // for the status line
  const char* shorter;  // for a narrower one
  const char* brief;    // for the narrowest
  const char* summary;  // for the summary
  int worth;            // the narrowest status line keeps the worthiest
  bool rated;           // its rate stays where others' go
};

// The order here is the order on the status line and in the summary. The worths differ from one
// another and from those given in status() (3 for lines, 7 for stderr, 10 for uncertain), so which
// figure goes next is never a tie.
constexpr std::array<counted_name, 4> shown{{
    {counted::accepted, "accepted", "accepted", "acc", "accepted", 9, true},
    {counted::queued, "queued", "queued", "q", "queued, both handlers busy", 5, false},
    {counted::handed_over, "handed over later", "later", "later", "handed over later", 4, false},
    {counted::answered, "answered", "answered", "ans", "answered", 8, true},
}};

std::string rate_text(double per_second) {
  std::array<char, 32> text{};
  // One decimal below 10, none from there on: 3.25 a second keeps a decimal, 412.6 gives "413/s".
  std::snprintf(text.data(), text.size(), per_second < 10 ? "%.1f/s" : "%.0f/s", per_second);
  return text.data();
}

// One figure of the status line in its forms, the richest first: with its
// rate, with the rates of the worthiest only, plain, shorter, brief.
constexpr std::size_t form_count = 5;
struct status_field {
  std::array<std::string, form_count> forms;
  int worth;
};

std::string joined(const std::vector<status_field>& fields, std::size_t form,
                   std::string_view gap) {
  std::string text;
  for (const status_field& field : fields) {
    if (!text.empty()) text += gap;
    text += field.forms[form];
  }
  return text;
}

// A figure whose every form is `text`.
status_field plain_field(const std::string& text, const std::string& brief, int worth) {
  return {{text, text, text, text, brief}, worth};
}

constexpr std::size_t least_useful_span_ms = 1;

}  // namespace

std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so the places still to come are not shifted: 1234567 becomes 1234,567
  // with `at` 7, then 1,234,567 with `at` 4, and stops at 1.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

void counts::add(const trace_text* text, view_clock::time_point now) noexcept {
  last_line_ = now;
  ++lines_;
  // A null `text` is a line of no known kind: it counts among the lines and the unknown ones, but
  // in no total.
  if (text == nullptr) {
    ++unknown_;
    return;
  }
  ++totals_[static_cast<std::size_t>(text->counts)];
}

void counts::live_from(view_clock::time_point now) noexcept {
  // The first call wins; a later one would move the base of the summary's rates.
  if (live_) return;
  live_ = true;
  live_start_ = snapshot{now, totals_};
  // Snapshots from before the live start would let lines read in bulk from a backlog into the
  // first rates, so they are dropped and window() falls back on live_start_.
  kept_ = 0;
}

counts::snapshot counts::window(view_clock::time_point now) {
  // The oldest snapshot that is at most about a second old.
  const auto horizon = now - std::chrono::milliseconds(1000);
  // Drops the oldest while the next one is already a second old. With now at 5000 ms and snapshots
  // at 3800, 3950 and 4200, 3800 goes and 3950 stays as the base, a span of 1050 ms.
  while (kept_ > 1 && history_[1].when <= horizon) {
    std::move(history_.begin() + 1, history_.begin() + static_cast<std::ptrdiff_t>(kept_),
              history_.begin());
    --kept_;
  }
  const snapshot then = kept_ > 0 ? history_[0] : live_start_;
  // The base has been copied out by now, so the oldest can make room when all the slots are taken.
  if (kept_ == history_.size()) {
    std::move(history_.begin() + 1, history_.end(), history_.begin());
    --kept_;
  }
  history_[kept_++] = snapshot{now, totals_};
  return then;
}

std::string counts::status(view_clock::time_point now, std::size_t width) {
  const snapshot then = window(now);
  // Two calls at the same instant would divide by zero; the floor is a millisecond.
  const double span = std::max(seconds(now - then.when).count(), 0.001);
  std::vector<status_field> fields;
  for (const auto& [what, status_name, shorter, brief, summary_name, worth, rated] : shown) {
    const auto index = static_cast<std::size_t>(what);
    const std::string total = ' ' + grouped(totals_[index]);
    const std::string plain = status_name + total;
    std::string rich = plain;
    if (live_)
      rich +=
          " (" + rate_text(static_cast<double>(totals_[index] - then.totals[index]) / span) + ')';
    // The five forms, in the order that form_count counts them. In the second, the unrated figures
    // lose their rate and take the shorter name. Before the input is live, `rich` equals `plain`.
    fields.push_back(
        {{rich, rated ? rich : shorter + total, plain, shorter + total, brief + total}, worth});
  }
  const std::string lines = "lines " + grouped(lines_);
  status_field lines_field = plain_field(lines, "l " + grouped(lines_), 3);
  // The count of lines not shown stands in the richest form alone, so it is the first thing a
  // narrow terminal loses.
  if (not_shown_ > 0) lines_field.forms[0] += " (" + grouped(not_shown_) + " not shown)";
  fields.push_back(lines_field);
  if (errors_ > 0)
    fields.push_back(plain_field("stderr " + grouped(errors_), "err " + grouped(errors_), 7));
  if (is_uncertain()) fields.push_back(plain_field("uncertain", "?", 10));

  // Richer forms first; then the least worthy figures go, one at a time.
  for (std::size_t form = 0; form < form_count; ++form) {
    std::string text = joined(fields, form, "  ");
    if (width == 0 || text.size() <= width) return text;
  }
  for (;;) {
    // Reached with a width other than 0, since 0 returned at the first form. The brief forms now
    // stand one space apart, and the lines figure (worth 3) goes first, then those of worth 4 and
    // 5.
    std::string text = joined(fields, form_count - 1, " ");
    if (text.size() <= width) return text;
    if (fields.size() == 1) return {};  // nothing rather than a part of a figure
    fields.erase(std::min_element(fields.begin(), fields.end(),
                                  [](const status_field& one, const status_field& other) {
                                    return one.worth < other.worth;
                                  }));
  }
}

std::string counts::summary() const {
  const double span = seconds(last_line_ - live_start_.when).count();
  // The span ends at the last line, not at the call, so idle time after it does not lower the
  // rates. It is negative when no line came after the live start, and this test then leaves the
  // rates out.
  const bool rates = live_ && span * 1000 >= least_useful_span_ms;
  std::string text = "quarrow-trace: end of input: " + grouped(lines_) + " lines";
  if (rates) {
    std::array<char, 64> took{};
    std::snprintf(took.data(), took.size(), " read over %.3f s", span);
    text += took.data();
  }
  text += '\n';
  for (const auto& [what, status_name, shorter, brief, summary_name, worth, rated] : shown) {
    const auto index = static_cast<std::size_t>(what);
    std::array<char, 96> row{};
    std::snprintf(row.data(), row.size(), "  %-28s %12s", summary_name,
                  grouped(totals_[index]).c_str());
    text += row.data();
    if (rates)
      text +=
          "  " + rate_text(static_cast<double>(totals_[index] - live_start_.totals[index]) / span);
    text += '\n';
  }
  if (unknown_ > 0) text += "  lines of no thread kind       " + grouped(unknown_) + '\n';
  if (not_shown_ > 0)
    text += "  lines not shown (the terminal was behind) " + grouped(not_shown_) + '\n';
  if (uncertain_[static_cast<std::size_t>(uncertainty::ambiguous)])
    text +=
        "  uncertain: the trace reads two ways that count differently; these are the likelier\n";
  if (uncertain_[static_cast<std::size_t>(uncertainty::guessed)])
    text += "  uncertain: the view began inside an answer, whose line ends it had to guess\n";
  return text;
}

}  // namespace quarrow::trace_view
