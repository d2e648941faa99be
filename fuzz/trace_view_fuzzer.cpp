// libFuzzer target over the view of the trace: the reader, the rows, the
// status line and the summary, fed in pieces of any size. The first byte
// chooses what the rest is:
//   - even: the bytes of a trace, as they come (anything at all);
//   - odd: the choices of a made-up run of the server (simulated_trace.hpp),
//     whose true counts are known.
// The safety property, checked on every input: nothing the view would write
// holds a raw control byte, a C1 control, a character of bidirectional or
// formatting effect, or invalid UTF-8; and the counts of a made-up run are
// the true ones unless the view says that they are uncertain. A breach
// aborts, which the fuzzer reports with its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "simulated_trace.hpp"
#include "trace_view/counts.hpp"
#include "trace_view/escaping.hpp"
#include "trace_view/rows.hpp"
#include "trace_view/trace_reader.hpp"
#include "trace_view/unicode_table.hpp"

namespace {

using namespace quarrow::trace_view;

[[noreturn]] void breach(const char* what, std::string_view shown) {
  std::fprintf(stderr, "trace_view_fuzzer: %s in: %.*s\n", what, static_cast<int>(shown.size()),
               shown.data());
  std::abort();
}

// What a terminal may be given: printable ASCII, line feeds, and valid UTF-8
// of characters that are shown as they are.
void expect_safe(std::string_view shown) {
  for (std::size_t at = 0; at < shown.size();) {
    const auto byte = static_cast<unsigned char>(shown[at]);
    if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      ++at;
      continue;
    }
    if (byte < 0x80) breach("a raw control byte", shown);
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (length == 0 || at + length > shown.size()) breach("invalid UTF-8", shown);
    char32_t code = byte & (length == 2 ? 0x1FU : length == 3 ? 0x0FU : 0x07U);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(shown[at + i]);
      if ((next & 0xC0U) != 0x80U) breach("invalid UTF-8", shown);
      code = (code << 6U) | (next & 0x3FU);
    }
    if (how_shown(code) == shown_as::escaped) breach("a character that must be escaped", shown);
    at += length;
  }
}

class checked_rows final : public line_sink {
 public:
  explicit checked_rows(look shown) : maker_(shown), tally_(view_clock::now()) {}

  void take(const traced_line& line) override {
    row_.clear();
    maker_.row(row_, line, 0);
    expect_safe(row_);
    tally_.add(line.text, view_clock::now());
  }
  void uncertain(uncertainty why) override {
    doubted_ = true;
    tally_.uncertain(why);
  }

  [[nodiscard]] bool doubted() const noexcept { return doubted_; }
  counts& tally() noexcept { return tally_; }
  row_maker& maker() noexcept { return maker_; }

 private:
  row_maker maker_;
  counts tally_;
  std::string row_;
  bool doubted_ = false;
};

look look_of(unsigned char choice) {
  look shown;
  shown.lanes = (choice & 2U) != 0 ? lanes_form::columns : lanes_form::prefix;
  shown.width = (choice & 4U) != 0 ? 160 : (choice & 8U) != 0 ? 80 : 0;
  shown.times = (choice & 16U) != 0;
  return shown;
}

void feed_in_pieces(trace_reader& reader, std::string_view trace,
                    quarrow::trace_view::testing::chooser& choose) {
  for (std::size_t at = 0; at < trace.size();) {
    const std::size_t piece = 1 + choose.below(choose.below(2) == 0 ? 16 : 8192);
    reader.feed(trace.substr(at, piece));
    at += piece;
  }
  reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned char mode = data[0];
  checked_rows rows(look_of(mode));
  trace_reader reader(rows, 8 + (mode >> 5U) * 512);
  quarrow::trace_view::testing::byte_chooser choose(input);
  if ((mode & 1U) == 0) {
    // The trace's bytes themselves, in pieces of a size of their own.
    quarrow::trace_view::testing::byte_chooser pieces(
        input.substr(0, std::min<std::size_t>(16, input.size())));
    feed_in_pieces(reader, input, pieces);
    std::string error_row;
    rows.maker().error_row(error_row, input, false, 0);
    expect_safe(error_row);
  } else {
    const auto made = quarrow::trace_view::testing::simulate(choose, 1 + choose.below(24));
    feed_in_pieces(reader, made.text, choose);
    if (!rows.doubted() && (rows.tally().total(counted::accepted) != made.accepted ||
                            rows.tally().total(counted::answered) != made.answered)) {
      std::fprintf(stderr, "accepted %llu of %llu, answered %llu of %llu\n",
                   static_cast<unsigned long long>(rows.tally().total(counted::accepted)),
                   static_cast<unsigned long long>(made.accepted),
                   static_cast<unsigned long long>(rows.tally().total(counted::answered)),
                   static_cast<unsigned long long>(made.answered));
      breach("counts that are not the true ones", made.text);
    }
  }
  expect_safe(rows.tally().status(view_clock::now(), (mode & 4U) != 0 ? 40 : 0));
  expect_safe(rows.tally().summary());
  return 0;
}
