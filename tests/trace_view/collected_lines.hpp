/*
 * Records what the reader reports, in order of arrival, as copies that tests can compare or print,
 * and tallies known lines by kind and the doubts raised.
 */
#pragma once
// A sink that keeps what the reader gives it, for the tests to look at.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "trace_view/trace_reader.hpp"

namespace quarrow::trace_view::testing {

struct collected_line {
  lane kind;
  std::string bytes;
  std::uint64_t size;
  bool cut;

  bool operator==(const collected_line&) const = default;
};

// Lets a failed comparison print the line readably, with its size and whether it was cut.
inline std::ostream& operator<<(std::ostream& out, const collected_line& line) {
  return out << lane_name(line.kind) << " [" << line.bytes << "] size " << line.size
             << (line.cut ? " cut" : "");
}

class collected_lines final : public line_sink {
 public:
  void take(const traced_line& line) override {
    lines.push_back({lane_of(line.text), std::string(line.bytes), line.size, line.cut});
    // A line that matches no known text has a null pointer here: it is kept in lines but adds to
    // no tally.
    if (line.text != nullptr) ++counted[static_cast<std::size_t>(line.text->counts)];
  }
  void uncertain(uncertainty why) override { doubts[static_cast<std::size_t>(why)] = true; }

  [[nodiscard]] std::uint64_t count(counted what) const {
    return counted[static_cast<std::size_t>(what)];
  }
  [[nodiscard]] bool doubted() const { return doubts[0] || doubts[1]; }

  std::vector<collected_line> lines;
  std::array<std::uint64_t, counted_kinds> counted{};
  std::array<bool, 2> doubts{};
};

}  // namespace quarrow::trace_view::testing
