#pragma once
// Turns the lines of a trace into the view's rows and counts: each line
// becomes a row in its lane, batched and handed to the display; the counts
// go to the status line and, at the end, the summary. Rows that the display
// leaves out (its terminal was behind) are counted, and the first batch that
// goes out after them starts with a row that says how many. The lines of a
// command's standard error are rows of their own, which the display never
// leaves out, and the summary repeats them with how the command ended.
//
// Runs on the thread that reads the trace. Not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trace_view/counts.hpp"
#include "trace_view/display.hpp"
#include "trace_view/error_lines.hpp"
#include "trace_view/rows.hpp"
#include "trace_view/trace_reader.hpp"

namespace quarrow::trace_view {

class presenter final : public line_sink {
 public:
  presenter(look shown, display& out, view_clock::time_point start);

  // The time of the lines that come next: when the view read them.
  void read_at(view_clock::time_point now) noexcept { now_ = now; }
  void take(const traced_line& line) override;
  void uncertain(uncertainty why) override { tally_.uncertain(why); }
  // From `now` on, the trace is read as the server writes it: rates mean
  // something.
  void live_from(view_clock::time_point now) noexcept { tally_.live_from(now); }
  // Hands the rows made so far to the display.
  void hand_over();
  // Puts the counts on the status line.
  void refresh(view_clock::time_point now);
  // A row of the view's own.
  void notice(std::string_view text);
  // Bytes of the command's standard error, and their end: each line a row
  // that the display never leaves out, and kept for the summary.
  void error_bytes(std::string_view chunk);
  void errors_end();
  // How the command ended, for the summary.
  void command_ended(std::string text) { ending_ = std::move(text); }
  // Shows the rows with a new look from now on (the terminal was resized).
  void change_look(look shown);
  [[nodiscard]] const look& shown() const noexcept { return maker_.shown(); }
  [[nodiscard]] const counts& tally() const noexcept { return tally_; }
  // The closing summary, after the last rows.
  void end();

 private:
  void show_errors();
  [[nodiscard]] std::string error_summary() const;

  display& out_;
  row_maker maker_;
  counts tally_;
  view_clock::time_point start_;
  view_clock::time_point now_;
  std::string batch_;
  std::uint64_t batch_lines_ = 0;
  std::uint64_t left_out_ = 0;  // lines not shown since the last batch that went out
  error_lines errors_;
  std::vector<error_lines::line> error_batch_;
  std::string ending_;
};

}  // namespace quarrow::trace_view
