/*
 * Lays out and writes the view's rows as text appended to a caller's string, with terminal colour
 * codes where the look asks for them. The constructor fixes the lanes' starting columns once from
 * the look, and header and column_row both rely on them, so names and texts line up. For a trace
 * line, row first builds the escaped text in text_, then writes the time stamp, then the row in
 * one of the two forms. Escaping comes before cutting, so that widths are measured on what is
 * really shown. error_row reuses text_, which holds nothing of use between calls.
 */
#include "trace_view/rows.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "trace_view/counts.hpp"
#include "trace_view/escaping.hpp"

namespace quarrow::trace_view {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
// Ends dim (and bold) alone, where reset would end the colour as well.
constexpr std::string_view undim = "\x1b[22m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view reverse = "\x1b[7m";

// Indexed by the value of `lane`, so the order must stay that of the enum, as in the span tables
// below.
constexpr std::array<std::string_view, lane_count> colours = {
    "\x1b[34m",  // listener: blue
    "\x1b[31m",  // SIGINT monitor: red
    "\x1b[35m",  // dispatcher: magenta
    "\x1b[36m",  // watcher: cyan
    "\x1b[32m",  // handler: green
    "\x1b[33m",  // other: yellow
};

// Widths of the lanes' columns, guides included: the least, where columns
// begin (the listener's and the SIGINT monitor's texts whole already), and
// where every fixed text of a lane fits ("stop command, stopping
// dispatcher", "Sending command to client handler"). A wider output gives
// the difference in proportion, then the rest to the handler, whose
// requests and paths are long; the last lane runs to the edge.
constexpr std::array<std::size_t, lane_count> least_span = {20, 15, 22, 25, 26, 12};
// No entry may be below its least_span, and at least one must be above it: the constructor
// subtracts the two unsigned, and divides by the difference of their sums, 149 - 120 = 29.
constexpr std::array<std::size_t, lane_count> wanted_span = {20, 15, 34, 34, 34, 12};
constexpr std::size_t handler_lane = 4;
static_assert([] {
  std::size_t total = 0;
  for (const std::size_t span : least_span) total += span;
  return total == columns_from;
}());

// No lane name may be longer than this: the padding is an unsigned subtraction, which would wrap.
constexpr std::size_t prefix_name_width = 11;
// The rows of the command's standard error.
constexpr std::string_view error_lane = "stderr";
constexpr std::string_view error_colour = "\x1b[1;31m";
constexpr std::size_t time_width = 17;  // "[view  1234.567] "

std::size_t index_of(lane kind) noexcept { return static_cast<std::size_t>(kind); }

}  // namespace

// 120 columns are enough without the time stamp, 137 with it.
bool columns_fit(std::size_t width, bool times) noexcept {
  return width >= columns_from + (times ? time_width : 0);
}

row_maker::row_maker(look shown) : look_(shown) {
  std::size_t least = 0;
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < lane_count; ++i) {
    least += least_span[i];
    wanted += wanted_span[i];
  }
  // A width of 0 or a narrow one counts as 120, so taking off the time stamp cannot wrap. With the
  // stamp, room may still fall below `least`; spare is then 0 and the lanes keep their least
  // spans.
  const std::size_t room = std::max(look_.width, least) - (look_.times ? time_width : 0);
  const std::size_t spare = room > least ? room - least : 0;
  const std::size_t shared = std::min(spare, wanted - least);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lane_count; ++i) {
    start_[i] = at;
    // Multiplied before it is divided, as whole numbers would otherwise lose the share. At width
    // 130 without times, shared is 10 and the dispatcher's lane gets 22 + 12 * 10 / 29 = 26
    // columns. At width 200, shared stops at 29, each lane has its wanted span, and the handler
    // gets the other 51.
    at += least_span[i] + (wanted_span[i] - least_span[i]) * shared / (wanted - least);
    if (i == handler_lane) at += spare - shared;
  }
  // The divisions round down, so the lanes may end short of the edge: at width 130 they add up to
  // 129, and the last lane takes the column left over.
  start_[lane_count] = std::max(at, room);
}

void row_maker::header(std::string& out) const {
  if (look_.lanes != lanes_form::columns) return;
  if (look_.times) out.append(time_width, ' ');
  if (look_.colour) out += bold;
  std::size_t used = 0;
  for (std::size_t i = 0; i < lane_count; ++i) {
    // `used` counts columns, not bytes: the guide is one column though it is three bytes in UTF-8.
    // A name must fit its lane beside the guide, or this subtraction wraps.
    out.append(start_[i] - used, ' ');
    out += look_.utf8 ? "\u2502" : "|";
    const std::string_view name = lane_name(static_cast<lane>(i));
    out += name;
    used = start_[i] + 1 + name.size();
  }
  if (look_.colour) out += reset;
  out += '\n';
}

void row_maker::row(std::string& out, const traced_line& line, double read_at) {
  describe(line);
  gutter(out, read_at);
  if (look_.lanes == lanes_form::columns) {
    column_row(out, lane_of(line.text), text_);
  } else {
    prefix_row(out, lane_of(line.text), text_);
  }
}

// Takes the full width, with no time stamp or lane, and writes the text as given, without escaping
// it.
void row_maker::notice(std::string& out, std::string_view text) const {
  if (look_.colour) out += reverse;
  append_cut(out, text, look_.width);
  if (look_.colour) out += reset;
  out += '\n';
}

void row_maker::error_row(std::string& out, std::string_view bytes, bool cut, double read_at) {
  text_.clear();
  append_escaped(text_, bytes, look_.utf8);
  if (cut) text_ += " [cut]";
  gutter(out, read_at);
  if (look_.colour) out += error_colour;
  out += error_lane;
  out.append(prefix_name_width - error_lane.size(), ' ');
  out += look_.utf8 ? "\u2502 " : "| ";
  const std::size_t used = prefix_name_width + 2 + (look_.times ? time_width : 0);
  // A room of 0 means no limit to append_cut, so an output too narrow for the lead gets 1 instead.
  // At width 80 with times, 80 - 30 leaves 50 columns.
  const std::size_t room = look_.width == 0 ? 0 : look_.width > used ? look_.width - used : 1;
  append_cut(out, text_, room);
  if (look_.colour) out += reset;
  out += '\n';
}

// line.size is the full size of the contents and line.bytes the part held: 32 bytes held of 500
// give "[500 bytes] ", the 32 escaped, and an ellipsis. The " [cut]" mark comes last, so cutting
// the row to its width may take it off again.
void row_maker::describe(const traced_line& line) {
  text_.clear();
  const answer_step step = line.text != nullptr ? line.text->step : answer_step::none;
  if (step == answer_step::contents) {
    text_ += line.text->before;
    text_ += '[';
    text_ += grouped(line.size);
    text_ += line.size == 1 ? " byte] " : " bytes] ";
    append_escaped(text_, line.bytes, look_.utf8);
    if (line.bytes.size() < line.size) text_ += look_.utf8 ? "\u2026" : "...";
  } else if (step == answer_step::request_echo) {
    text_ += line.text->before;
    append_escaped(text_, line.bytes, look_.utf8);
  } else {
    append_escaped(text_, line.bytes, look_.utf8);
  }
  if (line.cut) text_ += " [cut]";
}

// The stamp fills exactly time_width columns up to 99999.999 seconds: 12.5 gives "[view    12.500]
// ".
void row_maker::gutter(std::string& out, double read_at) const {
  if (!look_.times) return;
  std::array<char, 32> stamp{};
  std::snprintf(stamp.data(), stamp.size(), "[view %9.3f] ", read_at);
  out += stamp.data();
}

// `text` within `room` columns (0: any); cut short, it ends in an ellipsis.
void row_maker::append_cut(std::string& out, std::string_view text, std::size_t room) const {
  if (room == 0 || bytes_within(text, room) == text.size()) {
    out += text;
    return;
  }
  // One column is kept for the ellipsis: "abcdefgh" in 5 columns becomes "abcd" and the mark. room
  // is at least 1 here, as 0 returned above.
  out += text.substr(0, bytes_within(text, room - 1));
  out += look_.utf8 ? "\u2026" : ">";
}

// A row in the columns: guides, the text within its lane's column (cut
// there, so that it never covers the lanes to its right), guides.
void row_maker::column_row(std::string& out, lane kind, std::string_view text) const {
  const std::string_view guide = look_.utf8 ? "\u2502" : "|";
  const std::size_t lane_index = index_of(kind);
  if (look_.colour) out += dim;
  for (std::size_t i = 0; i < lane_index; ++i) {
    out += guide;
    out.append(start_[i + 1] - start_[i] - 1, ' ');
  }
  if (look_.colour) out += undim;
  out += guide;
  if (look_.colour) out += colours[lane_index];
  const std::size_t text_start = start_[lane_index] + 1;
  const bool last = lane_index + 1 == lane_count;
  std::size_t room = start_[lane_index + 1] - text_start;
  if (last && look_.width == 0) room = 0;  // no edge to keep to
  const std::size_t before = out.size();
  append_cut(out, text, room);
  // Measured from what append_cut wrote, since bytes and columns differ outside ASCII. The text
  // stays within its room, so `at` never passes the next lane's start and the padding below cannot
  // wrap.
  const std::size_t at = text_start + display_width(std::string_view(out).substr(before));
  if (look_.colour) out += reset;
  if (!last) {
    if (look_.colour) out += dim;
    out.append(start_[lane_index + 1] - at, ' ');
    for (std::size_t i = lane_index + 1; i < lane_count; ++i) {
      out += guide;
      // The last guide gets no padding, so the row does not end in blanks.
      if (i + 1 < lane_count) out.append(start_[i + 1] - start_[i] - 1, ' ');
    }
    if (look_.colour) out += undim;
  }
  out += '\n';
}

// The name, guide and text share the lane's colour. The room is reckoned as in error_row: at width
// 80 without times, 80 - 13 = 67 columns.
void row_maker::prefix_row(std::string& out, lane kind, std::string_view text) const {
  const std::size_t lane_index = index_of(kind);
  const std::string_view name = lane_name(kind);
  if (look_.colour) out += colours[lane_index];
  out += name;
  out.append(prefix_name_width - name.size(), ' ');
  out += look_.utf8 ? "\u2502 " : "| ";
  const std::size_t used = prefix_name_width + 2 + (look_.times ? time_width : 0);
  const std::size_t room = look_.width == 0 ? 0 : look_.width > used ? look_.width - used : 1;
  append_cut(out, text, room);
  if (look_.colour) out += reset;
  out += '\n';
}

}  // namespace quarrow::trace_view
