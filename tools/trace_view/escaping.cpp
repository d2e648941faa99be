/*
 * Turns arbitrary bytes into text that a terminal shows without obeying, and measures such text in
 * columns. append_escaped() copies runs of plain ASCII and sends the rest to append_control() or,
 * from 128 up, append_high(). The latter decodes UTF-8 and asks how_shown() for the character's
 * class. display_width() and bytes_within() walk the escaped result with the same decoder and
 * classes. No state passes between calls, so a sequence split over two calls is escaped as
 * invalid.
 */
#include "trace_view/escaping.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "trace_view/unicode_table.hpp"

namespace quarrow::trace_view {
namespace {

constexpr std::string_view hex_digits = "0123456789ABCDEF";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += hex_digits[byte >> 4U];
  out += hex_digits[byte & 0xFU];
}

void append_code_point_escape(std::string& out, char32_t code) {
  out += "\\u{";
  std::array<char, 6> digits{};
  std::size_t used = 0;
  do {
    digits[used++] = hex_digits[code & 0xFU];
    code >>= 4U;
  } while (code != 0 || used < 4);
  while (used > 0) out += digits[--used];
  out += '}';
}

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// The code point of the valid UTF-8 sequence at the start of `bytes` and its
// length; a length of 0 when the sequence is not valid.
struct decoded {
  char32_t code;
  std::size_t length;
};

// The length of a sequence by its lead byte, the bits the lead byte
// carries, and the least code point that needs that length.
struct sequence_form {
  std::size_t length;
  char32_t lead_bits;
  char32_t least;
};

// Continuation bytes, C0 and C1 (which could start nothing but overlong forms) and F5 upwards
// match no range and get length 0.
sequence_form form_of(unsigned char lead) noexcept {
  if (lead >= 0xC2U && lead <= 0xDFU) return {2, lead & 0x1FU, 0x80};
  if (lead >= 0xE0U && lead <= 0xEFU) return {3, lead & 0x0FU, 0x800};
  if (lead >= 0xF0U && lead <= 0xF4U) return {4, lead & 0x07U, 0x10000};
  return {0, 0, 0};
}

// `bytes` must not be empty. E2 82 AC starts with the lead bits 2, becomes 0x82 after the second
// byte and 0x20AC after the third.
decoded decode(std::string_view bytes) noexcept {
  const auto [length, lead_bits, least] = form_of(static_cast<unsigned char>(bytes[0]));
  if (length == 0) return {0, 0};
  char32_t code = lead_bits;
  if (bytes.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(next)) return {0, 0};
    code = (code << 6U) | (next & 0x3FU);
  }
  // The bit patterns alone still admit overlong forms, surrogates and values past the end of
  // Unicode: E0 9F BF comes to 0x7FF, below the 0x800 that needs three bytes, and is refused.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, length};
}

// Valid, yet able to steer a terminal or reorder what it shows.
bool is_unsafe_character(char32_t code) noexcept { return how_shown(code) == shown_as::escaped; }

bool shown_as_is(unsigned char byte) noexcept {
  return byte >= 0x20 && byte < 0x7F && byte != '\\';
}

void append_control(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      append_byte_escape(out, byte);
  }
}

// Appends the sequence at the start of `bytes` (a byte of 128 or more);
// returns how many bytes it took.
std::size_t append_high(std::string& out, std::string_view bytes, bool utf8) {
  const decoded found = decode(bytes);
  if (found.length == 0) {
    append_byte_escape(out, static_cast<unsigned char>(bytes[0]));
    // Taking a single byte lets decoding resume at the next: E2 82 41 gives \xE2, \x82 and then a
    // plain A.
    return 1;
  }
  // Tested before `utf8`, so such a character gets the same code point escape whatever the
  // terminal's character set.
  if (is_unsafe_character(found.code)) {
    append_code_point_escape(out, found.code);
  } else if (utf8) {
    out.append(bytes.substr(0, found.length));
  } else {
    for (std::size_t i = 0; i < found.length; ++i)
      append_byte_escape(out, static_cast<unsigned char>(bytes[i]));
  }
  return found.length;
}

struct character {
  std::size_t length;
  std::size_t columns;
};

character next_character(std::string_view shown) noexcept {
  if (static_cast<unsigned char>(shown[0]) < 0x80) return {1, 1};
  const decoded found = decode(shown);
  // An invalid byte still counts as one byte and one column, so the loops of the callers always
  // advance.
  if (found.length == 0) return {1, 1};
  switch (how_shown(found.code)) {
    case shown_as::zero_width:
      return {found.length, 0};
    case shown_as::wide:
      return {found.length, 2};
    case shown_as::narrow:
    case shown_as::escaped:
      break;
  }
  return {found.length, 1};
}

}  // namespace

shown_as how_shown(char32_t code) noexcept {
  const std::span<const code_range> ranges = unicode_ranges();
  // The search needs ranges sorted by `first` and not overlapping. It finds the first range that
  // starts after `code`, so the one before it is the sole candidate. Given ranges 0x300 to 0x36F
  // and 0x483 to 0x489, 0x301 lies in the first, while 0x400 is past its end and so narrow.
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), code,
      [](char32_t wanted, const code_range& range) { return wanted < range.first; });
  if (after == ranges.begin()) return shown_as::narrow;
  const code_range& range = *(after - 1);
  return code <= range.last ? range.as : shown_as::narrow;
}

void append_escaped(std::string& out, std::string_view bytes, bool utf8) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t plain = i;
    while (plain < bytes.size() && shown_as_is(static_cast<unsigned char>(bytes[plain]))) ++plain;
    out.append(bytes.substr(i, plain - i));
    i = plain;
    if (i == bytes.size()) break;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      append_control(out, byte);
      ++i;
    } else {
      i += append_high(out, bytes.substr(i), utf8);
    }
  }
}

std::size_t display_width(std::string_view shown) noexcept {
  std::size_t columns = 0;
  while (!shown.empty()) {
    const character next = next_character(shown);
    columns += next.columns;
    shown.remove_prefix(next.length);
  }
  return columns;
}

std::size_t bytes_within(std::string_view shown, std::size_t columns) noexcept {
  std::size_t used = 0;
  std::size_t taken = 0;
  while (taken < shown.size()) {
    const character next = next_character(shown.substr(taken));
    // A wide character is never split: with 2 columns, an "a" followed by one stops after the "a",
    // at 1 byte. Zero-width marks still pass when the columns are full, so they stay with their
    // base character.
    if (used + next.columns > columns) break;
    used += next.columns;
    taken += next.length;
  }
  return taken;
}

}  // namespace quarrow::trace_view
