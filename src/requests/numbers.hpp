#pragma once
// The numbers of the trace, written into a buffer of the caller's: no
// allocation on the way of a request.

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace quarrow::requests {

// Room for the signed image of any 64-bit number.
using number_text = std::array<char, 24>;

// In decimal, as few digits as needed, a minus sign when negative.
inline std::string_view decimal(std::int64_t value, number_text& text) noexcept {
  auto* const end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return {text.data(), static_cast<std::size_t>(end - text.data())};
}

// A signed image: a blank stands where a minus sign would.
inline std::string_view signed_image(std::int64_t value, number_text& text) noexcept {
  if (value < 0) return decimal(value, text);
  text[0] = ' ';
  auto* const end = std::to_chars(text.data() + 1, text.data() + text.size(), value).ptr;
  return {text.data(), static_cast<std::size_t>(end - text.data())};
}

}  // namespace quarrow::requests
