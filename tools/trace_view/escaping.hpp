#pragma once
// Bytes of the trace made safe for a terminal, and the width they take there.
//
// The trace carries what clients send and what files hold, verbatim: escape
// sequences that set a window's title or clear the screen, bare carriage
// returns, bytes of any value. Nothing of it reaches the terminal raw:
//   - a backslash is shown as \\ , so that every escape below is unambiguous;
//   - tab, line feed and carriage return as \t, \n and \r;
//   - every other byte of 0 to 31, and 127, as \xHH;
//   - a byte of 128 or more that does not belong to a valid UTF-8 sequence
//     (a stray continuation byte, a lead byte without its continuation, an
//     overlong form, a surrogate, beyond U+10FFFF, or a sequence cut short)
//     as \xHH, one escape per byte;
//   - the C1 controls U+0080 to U+009F, which some terminals obey as escape
//     sequences, and every character of bidirectional or formatting effect
//     (general category Cf: the direction marks and U+061C, embeddings,
//     overrides, isolates, joiners, soft hyphen, tags...; and the line and
//     paragraph separators), although valid UTF-8, as \u{HHHH}, by the
//     Unicode data (unicode_table.hpp);
//   - every other valid UTF-8 sequence as it is, on a UTF-8 terminal; where
//     the terminal's character set is not UTF-8, each of its bytes as \xHH.
// Printable ASCII other than the backslash is shown as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarrow::trace_view {

// Appends `bytes`, escaped, to `out`.
void append_escaped(std::string& out, std::string_view bytes, bool utf8);

// The columns that `shown` (text already escaped) takes on a terminal, by
// the Unicode data: two for the wide characters (East Asian Width W or F:
// East Asian scripts, most emoji), none for combining marks, one for the
// rest.
[[nodiscard]] std::size_t display_width(std::string_view shown) noexcept;

// How many bytes of `shown` fit in `columns`, cut between characters.
[[nodiscard]] std::size_t bytes_within(std::string_view shown, std::size_t columns) noexcept;

}  // namespace quarrow::trace_view
