#pragma once
// The command line of quarrow-trace.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quarrow::trace_view {

enum class when : std::uint8_t { automatic, always, never };
enum class lanes_choice : std::uint8_t { automatic, columns, prefix };

struct options {
  std::optional<std::string> file;   // none: standard input
  std::vector<std::string> command;  // after "--": the command to start and read
  bool follow = false;
  bool from_start = false;
  lanes_choice lanes = lanes_choice::automatic;
  when colour = when::automatic;
  bool times = false;
  std::size_t preview = 32;
  std::optional<std::size_t> width;
  bool help = false;
};

// Raises usage_error with a message for a command line it cannot take.
[[nodiscard]] options parse_options(const std::vector<std::string>& arguments);

[[nodiscard]] const char* usage_text() noexcept;

}  // namespace quarrow::trace_view
