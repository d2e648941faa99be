#include "trace_view/presenter.hpp"

#include <utility>

#include "trace_view/escaping.hpp"

namespace quarrow::trace_view {
namespace {

// A batch goes to the display once it holds this much: small enough that a
// terminal that can take some rows is given some.
constexpr std::size_t batch_bytes = std::size_t{16} * 1024;
constexpr std::size_t status_margin = 3;

}  // namespace

presenter::presenter(look shown, display& out, view_clock::time_point start)
    : out_(out), maker_(shown), tally_(start), start_(start), now_(start) {
  maker_.header(batch_);
}

void presenter::take(const traced_line& line) {
  tally_.add(line.text, now_);
  maker_.row(batch_, line, std::chrono::duration<double>(now_ - start_).count());
  ++batch_lines_;
  if (batch_.size() >= batch_bytes) hand_over();
}

void presenter::hand_over() {
  if (batch_.empty()) return;
  if (left_out_ > 0) {
    std::string with;
    maker_.notice(
        with, "quarrow-trace: " + grouped(left_out_) + " lines not shown: the terminal was behind");
    maker_.header(with);
    with += batch_;
    batch_.swap(with);
  }
  const std::uint64_t lines = batch_lines_;
  batch_lines_ = 0;
  if (out_.rows(batch_)) {
    left_out_ = 0;
  } else {
    left_out_ += lines;
    tally_.not_shown(lines);
  }
}

void presenter::refresh(view_clock::time_point now) {
  tally_.error_lines(errors_.count());
  // Short of the terminal's last columns, where the line would wrap, and
  // where the terminal echoes a ^C.
  const std::size_t width = maker_.shown().width;
  out_.status(tally_.status(now, width > status_margin ? width - status_margin : width));
}

void presenter::notice(std::string_view text) {
  maker_.notice(batch_, text);
  hand_over();
}

void presenter::error_bytes(std::string_view chunk) {
  errors_.take(chunk, error_batch_);
  show_errors();
}

void presenter::errors_end() {
  errors_.finish(error_batch_);
  show_errors();
}

// Rows of the trace made so far go first, so that the error rows stand
// where they came.
void presenter::show_errors() {
  if (error_batch_.empty()) return;
  hand_over();
  std::string rows;
  const double at = std::chrono::duration<double>(now_ - start_).count();
  for (const error_lines::line& line : error_batch_)
    maker_.error_row(rows, line.bytes, line.cut, at);
  out_.rows(rows, true);
}

std::string presenter::error_summary() const {
  std::string text;
  if (errors_.count() > 0) {
    text += "quarrow-trace: the command wrote " + grouped(errors_.count()) +
            (errors_.count() == 1 ? " line" : " lines") + " on standard error:\n";
    const auto add = [&](const std::string& line) {
      text += "  ";
      append_escaped(text, line, maker_.shown().utf8);
      text += '\n';
    };
    for (const std::string& line : errors_.first()) add(line);
    if (errors_.left_out() > 0)
      text += "  ... " + grouped(errors_.left_out()) + " more, shown above as they came\n";
    for (const std::string& line : errors_.last()) add(line);
  }
  if (!ending_.empty()) text += "quarrow-trace: the command " + ending_ + '\n';
  return text;
}

void presenter::change_look(look shown) {
  maker_ = row_maker(shown);
  maker_.header(batch_);
}

void presenter::end() {
  hand_over();
  tally_.error_lines(errors_.count());
  out_.close(tally_.summary() + error_summary());
}

}  // namespace quarrow::trace_view
