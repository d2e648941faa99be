// Nothing of what the server traces reaches the terminal raw: every byte
// value in a file's contents and in a request echo, and the UTF-8 sequences
// that are invalid or could steer a terminal.

#include "trace_view/escaping.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace_view/rows.hpp"
#include "trace_view/trace_reader.hpp"

namespace quarrow::trace_view {
namespace {

std::string every_byte() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

// How the view shows each byte when it stands alone (no valid UTF-8
// sequence is in every_byte(): each lead byte is followed by another lead).
std::string shown_alone(unsigned char byte) {
  switch (byte) {
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (byte >= 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
  constexpr const char* hex = "0123456789ABCDEF";
  return std::string("\\x") + hex[byte >> 4U] + hex[byte & 0xFU];
}

// The rows of a trace, in lanes with a prefix, no colour, no width.
class shown_rows final : public line_sink {
 public:
  void take(const traced_line& line) override { maker.row(rows, line, 0); }
  row_maker maker{look{}};
  std::string rows;
};

std::string rows_of(const std::string& trace) {
  shown_rows shown;
  trace_reader reader(shown, 256);
  reader.feed(trace);
  reader.finish();
  return shown.rows;
}

// Only printable ASCII, the lane's guide and the line feeds of the rows.
void expect_safe(const std::string& rows) {
  const std::string guide = "\u2502";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows.compare(i, guide.size(), guide) == 0) {
      i += guide.size() - 1;
      continue;
    }
    const auto byte = static_cast<unsigned char>(rows[i]);
    EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\n')
        << "byte " << int{byte} << " at " << i;
  }
}

TEST(escaping, every_byte_value_in_contents_and_request_echo_is_shown_escaped) {
  std::string expected;
  for (int value = 0; value < 256; ++value)
    expected += shown_alone(static_cast<unsigned char>(value));

  const std::string contents = "File size:  256\nContents: " + every_byte() + "\r\n\nClosed file\n";
  const std::string contents_rows = rows_of(contents);
  EXPECT_EQ(contents_rows,
            "handler    \u2502 File size:  256\n"
            "handler    \u2502 Contents: [256 bytes] " +
                expected +
                "\n"
                "handler    \u2502 Closed file\n");
  expect_safe(contents_rows);

  const std::string request = "GET " + every_byte();
  const std::string echo = "Odczytano: 260 znakow\nGET Command: " + request + "\nClosing socket\n";
  const std::string echo_rows = rows_of(echo);
  EXPECT_EQ(echo_rows,
            "handler    \u2502 Odczytano: 260 znakow\n"
            "handler    \u2502 GET Command: GET " +
                expected +
                "\n"
                "handler    \u2502 Closing socket\n");
  expect_safe(echo_rows);

  // A path traced by another line is escaped as well.
  const std::string path_rows = rows_of("Path:   /var/www/\x1b]0;title\x07\n");
  EXPECT_EQ(path_rows, "handler    \u2502 Path:   /var/www/\\x1B]0;title\\x07\n");
}

struct escape_case {
  std::string bytes;
  std::string on_utf8;
  std::string on_other;
};

TEST(escaping, utf8_is_shown_only_when_valid_and_harmless) {
  const std::vector<escape_case> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\\xC3\\xA9"},
      {"\xE6\x97\xA5", "\xE6\x97\xA5", "\\xE6\\x97\\xA5"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\\xF0\\x9F\\x98\\x80"},
      // C1 controls, and marks that reorder the text.
      {"\xC2\x85", "\\u{0085}", "\\u{0085}"},
      {"\xC2\x9B"
       "2J",
       "\\u{009B}2J", "\\u{009B}2J"},
      {"\xE2\x80\xAE", "\\u{202E}", "\\u{202E}"},
      {"\xE2\x81\xA6", "\\u{2066}", "\\u{2066}"},
      // Every other character of bidirectional or formatting effect: the
      // Arabic letter mark, a soft hyphen, a zero-width joiner, a tag, the
      // byte order mark, the paragraph separator.
      {"\xD8\x9C", "\\u{061C}", "\\u{061C}"},
      {"\xC2\xAD", "\\u{00AD}", "\\u{00AD}"},
      {"\xE2\x80\x8D", "\\u{200D}", "\\u{200D}"},
      {"\xF3\xA0\x81\x81", "\\u{E0041}", "\\u{E0041}"},
      {"\xEF\xBB\xBF", "\\u{FEFF}", "\\u{FEFF}"},
      {"\xE2\x80\xA9", "\\u{2029}", "\\u{2029}"},
      // Not valid: cut short, stray, overlong, a surrogate, past U+10FFFF.
      {"\xC3", "\\xC3", "\\xC3"},
      {"\xE6\x97", "\\xE6\\x97", "\\xE6\\x97"},
      {"\xA9x", "\\xA9x", "\\xA9x"},
      {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF", "\\xE0\\x80\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const auto& [bytes, on_utf8, on_other] : cases) {
    std::string shown;
    append_escaped(shown, bytes, true);
    EXPECT_EQ(shown, on_utf8) << ::testing::PrintToString(bytes);
    shown.clear();
    append_escaped(shown, bytes, false);
    EXPECT_EQ(shown, on_other) << ::testing::PrintToString(bytes);
  }
}

TEST(escaping, rows_are_cut_at_the_width_of_the_output) {
  // Widths by the Unicode data: wide CJK and emoji (the rocket, which a
  // hand-kept list missed), a combining accent of none.
  const std::vector<std::pair<std::string, std::size_t>> widths = {
      {"caf\xC3\xA9 \xE6\x97\xA5", 7},
      {"\xF0\x9F\x9A\x80", 2},
      {"e\xCC\x81", 1},
      {"\xEF\xBC\xA1", 2},
  };
  for (const auto& [text, columns] : widths)
    EXPECT_EQ(display_width(text), columns) << ::testing::PrintToString(text);
  EXPECT_EQ(bytes_within("ab\xE6\x97\xA5"
                         "c",
                         3),
            2U);
  shown_rows shown;
  shown.maker = row_maker(look{.width = 24});
  trace_reader reader(shown);
  reader.feed("Path:   /var/www/a/long/path\n");
  reader.finish();
  EXPECT_EQ(shown.rows, "handler    \u2502 Path:   /v\u2026\n");
}

// The columns where a row (or the header) has its guides.
std::vector<std::size_t> guide_columns(const std::string& row) {
  const std::string guide = "\u2502";
  std::vector<std::size_t> columns;
  for (std::size_t at = row.find(guide); at != std::string::npos; at = row.find(guide, at + 1))
    columns.push_back(display_width(row.substr(0, at)));
  return columns;
}

// In columns, a long text is cut within its lane's column: every row keeps
// the guides where the header has them, and none runs past the width.
TEST(escaping, lanes_cut_long_texts_within_their_columns) {
  for (const std::size_t width : {std::size_t{120}, std::size_t{160}, std::size_t{220}}) {
    shown_rows shown;
    shown.maker = row_maker(look{.lanes = lanes_form::columns, .width = width});
    std::string header;
    shown.maker.header(header);
    const std::vector<std::size_t> guides = guide_columns(header);
    ASSERT_EQ(guides.size(), lane_count);
    trace_reader reader(shown);
    reader.feed(
        "stop command, stopping dispatcher\nSending command to client handler\n"
        "start client handler with id: 1234567890123456789\n"
        "Odczytano: 100 znakow\nGET Command: GET /" +
        std::string(78, 'a') + " HTTP/1.0\r\n\r\n\n" + std::string(300, 'o') +
        "\nSIGINT handled\n");
    reader.finish();
    for (const std::string& row : [&] {
           std::vector<std::string> rows;
           std::istringstream lines(shown.rows);
           for (std::string row; std::getline(lines, row);) rows.push_back(row);
           return rows;
         }()) {
      EXPECT_EQ(guide_columns(row), guides) << width << ": " << row;
      EXPECT_LE(display_width(row), width) << width << ": " << row;
    }
  }
}

}  // namespace
}  // namespace quarrow::trace_view
