#pragma once
// How the view shows each Unicode character, from the Unicode Character
// Database: a table that tools/unicode_table.py generates from Debian's
// unicode-data package, committed, so that building the view needs neither
// the package nor Python. The classes are the script's; a code point in no
// range of the table is `narrow`.

#include <cstdint>
#include <span>
#include <string_view>

namespace quarrow::trace_view {

enum class shown_as : std::uint8_t {
  narrow,      // one column
  escaped,     // a control, or a character of bidirectional or formatting effect
  zero_width,  // a combining mark: no column of its own
  wide,        // two columns
};

struct code_range {
  char32_t first;
  char32_t last;
  shown_as as;
};

// The Unicode version the table was made from.
extern const std::string_view unicode_version;

// The table's ranges, in order, none of them `narrow`.
[[nodiscard]] std::span<const code_range> unicode_ranges() noexcept;

[[nodiscard]] shown_as how_shown(char32_t code) noexcept;

}  // namespace quarrow::trace_view
