#pragma once
// The rows of the view: one per trace line, in the lane of its thread kind.
//
// Two ways to show lanes:
//   - columns: each lane has a column of its own, in the order of `lane`,
//     with a guide at its left edge; a line's text starts in its lane's
//     column and may run on over the lanes to its right, which are empty on
//     its row. Wants a terminal of `columns_from` columns or more.
//   - prefix: each row starts with the lane's name, padded to one width.
// With colour, each lane has a colour of its own. A row never runs past the
// width of the output, when it has one: a longer text is cut, and ends in an
// ellipsis. The text itself is always escaped (escaping.hpp): the contents of
// a file are shown as their size and their first bytes, the request echo
// whole, every other line as it is.

#include <cstddef>
#include <string>
#include <string_view>

#include "trace_view/trace_reader.hpp"
#include "trace_view/trace_texts.hpp"

namespace quarrow::trace_view {

enum class lanes_form : std::uint8_t { columns, prefix };

// The narrowest output that columns are shown on by default.
inline constexpr std::size_t columns_from = 120;

struct look;
// Whether the columns fit an output `width` columns wide.
[[nodiscard]] bool columns_fit(std::size_t width, bool times) noexcept;

struct look {
  lanes_form lanes = lanes_form::prefix;
  bool colour = false;
  bool utf8 = true;       // the output takes UTF-8: guides, ellipses, text
  std::size_t width = 0;  // columns of the output; 0: no limit
  bool times = false;     // each row starts with the time the view read it
};

class row_maker {
 public:
  explicit row_maker(look shown);

  [[nodiscard]] const look& shown() const noexcept { return look_; }
  // Columns: the names of the lanes, as a row; prefix: nothing.
  void header(std::string& out) const;
  // The row of one trace line, read `read_at` seconds after the view began.
  void row(std::string& out, const traced_line& line, double read_at);
  // A row of the view's own, not of the trace.
  void notice(std::string& out, std::string_view text) const;
  // A line of the command's standard error: a row of its own, across the
  // width in either form, so that it stands apart from the lanes.
  void error_row(std::string& out, std::string_view bytes, bool cut, double read_at);

 private:
  void describe(const traced_line& line);
  void gutter(std::string& out, double read_at) const;
  void append_cut(std::string& out, std::string_view text, std::size_t room) const;
  void column_row(std::string& out, lane kind, std::string_view text) const;
  void prefix_row(std::string& out, lane kind, std::string_view text) const;

  look look_;
  std::size_t start_[lane_count + 1]{};  // columns: where each lane begins
  std::string text_;                     // the text being shown, escaped
};

}  // namespace quarrow::trace_view
