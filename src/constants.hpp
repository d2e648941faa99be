#pragma once
// Characters of the wire format.

#include <string_view>

namespace quarrow::constants {

inline constexpr char cr = '\r';
inline constexpr char lf = '\n';
// Ends every line the server writes on a connection.
inline constexpr std::string_view newline = "\r\n";

}  // namespace quarrow::constants
