/*
 * Recognises lines of the server's trace by comparing them with one compile-time table of rows. A
 * whole line goes through text_of, which picks candidate rows by the line's first byte and lets is
 * check the fixed pieces and the form of the value; the row it finds can then go with the same
 * line to value_of for its number. begins_a_line works before a line is complete and so compares
 * beginnings only, while text_of_step goes from a step back to its row. Nothing here changes at
 * run time, so the functions share no mutable state.
 */
#include "trace_view/trace_texts.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quarrow::trace_view {
namespace {

using enum lane;
using enum value_form;
using enum counted;
using step = answer_step;

// The table. A text printed by two kinds of thread would need a lane that
// they share; the server has none.
constexpr std::array table{
    // The listener: the main procedure's set-up and accept loop.
    trace_text{"start of server", none, "", listener, nothing, step::server_start},
    trace_text{"Binded", none, "", listener, nothing, step::none},
    trace_text{"Listening", none, "", listener, nothing, step::none},
    trace_text{"Waiting to accept", none, "", listener, nothing, step::none},
    trace_text{"Accepted", none, "", listener, accepted, step::none},
    trace_text{"Handled by listener", none, "", listener, nothing, step::none},
    trace_text{"end of server", none, "", listener, nothing, step::none},
    // The SIGINT monitor, on the signal thread.
    trace_text{"SIGINT handled", none, "", sigint_monitor, nothing, step::none},
    // The dispatcher.
    trace_text{"dispatch command", none, "", dispatcher, nothing, step::none},
    trace_text{"All handlers are busy", none, "", dispatcher, queued, step::none},
    trace_text{"Handled undispatched client", none, "", dispatcher, handed_over, step::none},
    trace_text{"stop command, stopping dispatcher", none, "", dispatcher, nothing, step::none},
    // A watcher.
    trace_text{"start watcher", none, "", watcher, nothing, step::none},
    trace_text{"Watch loop start", none, "", watcher, nothing, step::none},
    trace_text{"There is ", number, " sockets to watch", watcher, nothing, step::none},
    trace_text{"setting to read sockets", none, "", watcher, nothing, step::none},
    trace_text{"start of check_selector", none, "", watcher, nothing, step::none},
    trace_text{"end of check_selector", none, "", watcher, nothing, step::none},
    trace_text{"Sending command to client handler", none, "", watcher, nothing, step::none},
    trace_text{"Watch loop end", none, "", watcher, nothing, step::none},
    trace_text{"exit watcher", none, "", watcher, nothing, step::none},
    // A handler: its own steps...
    trace_text{"start client handler with id: ", number, "", handler, nothing, step::none},
    trace_text{"Socket consumed by client handler", none, "", handler, nothing, step::none},
    trace_text{"Got command to stop", none, "", handler, nothing, step::none},
    trace_text{"end client handler", none, "", handler, nothing, step::none},
    // ...serving one request, on the handler's thread...
    trace_text{"Got command to execute", none, "", handler, nothing, step::got_command},
    trace_text{"Odczytano: ", number, " znakow", handler, nothing, step::request_size},
    trace_text{"GET Command: ", bytes, "", handler, nothing, step::request_echo},
    trace_text{"Kind: ", kind_name, "", handler, nothing, step::kind},
    trace_text{"Full path: '", bytes, "'", handler, nothing, step::full_path},
    trace_text{"Closing socket", none, "", handler, answered, step::closing_socket},
    // ...and sending a file.
    trace_text{"Handle_File start", none, "", handler, nothing, step::file_start},
    trace_text{"Path:   ", bytes, "", handler, nothing, step::path},
    trace_text{"File size: ", signed_image, "", handler, nothing, step::file_size},
    trace_text{"File opened", none, "", handler, nothing, step::file_opened},
    trace_text{"Root path: ", bytes, "", handler, nothing, step::root_path},
    trace_text{"Contents: ", bytes, "", handler, nothing, step::contents},
    trace_text{"Closed file", none, "", handler, nothing, step::closed_file},
    trace_text{"Closed socket", none, "", handler, answered, step::closed_socket},
};

bool all_digits(std::string_view text) noexcept {
  // The test for empty is needed because all_of holds for an empty range: without it "There is "
  // followed directly by " sockets to watch" would pass as a number.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool value_fits(value_form form, std::string_view value) noexcept {
  switch (form) {
    case none:
      return value.empty();
    case number:
      return all_digits(value);
    case signed_image:
      // The sign position is mandatory: " 512" and "-1" fit, "512" does not, and a lone "-" fails
      // because all_digits refuses the empty rest.
      return !value.empty() && (value.front() == ' ' || value.front() == '-') &&
             all_digits(value.substr(1));
    case kind_name:
      return value == "DIRECTORY" || value == "ORDINARY_FILE" || value == "SPECIAL_FILE";
    case bytes:
      return true;
  }
  return false;
}

bool is(const trace_text& text, std::string_view line) noexcept {
  if (text.value == none) return line == text.before;
  // Keeps the two pieces from sharing bytes. The 12-byte line "Full path: '" both starts with the
  // first piece and ends with "'", but 12 < 12 + 1 rejects it; otherwise the length computed below
  // would wrap around.
  if (line.size() < text.before.size() + text.after.size()) return false;
  if (!line.starts_with(text.before) || !line.ends_with(text.after)) return false;
  const std::string_view value =
      line.substr(text.before.size(), line.size() - text.before.size() - text.after.size());
  return value_fits(text.value, value);
}

// The table's entries by the first byte of their text, for a quick look-up.
struct first_byte_index {
  // Row numbers in table order, at most eight for one first byte; the fullest, 's', has six. A
  // ninth would index past the array, which stops compilation because the index is built as a
  // constant. Row numbers are held in a byte, so the table must not grow beyond 256 rows.
  std::array<std::array<std::uint8_t, 8>, 256> entries{};
  // Bounds each read of entries: unused slots hold 0, which is also the number of the first row.
  std::array<std::uint8_t, 256> counts{};

  constexpr first_byte_index() {
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto first = static_cast<unsigned char>(table[i].before.front());
      entries[first][counts[first]++] = static_cast<std::uint8_t>(i);
    }
  }
};

constexpr first_byte_index by_first_byte{};

// How much of a text's beginning tells it from other bytes.
constexpr std::size_t telling_length = 8;

}  // namespace

std::span<const trace_text> trace_texts() noexcept { return table; }

const trace_text* text_of(std::string_view line) noexcept {
  if (line.empty()) return nullptr;
  // Trace bytes may be 0x80 or above, and where char is signed they would give a negative index
  // without this cast.
  const auto first = static_cast<unsigned char>(line.front());
  for (std::size_t i = 0; i < by_first_byte.counts[first]; ++i) {
    const trace_text& text = table[by_first_byte.entries[first][i]];
    // The pointer refers to the static table, so it stays valid however long the caller keeps it.
    if (is(text, line)) return &text;
  }
  return nullptr;
}

const trace_text& text_of_step(answer_step step) noexcept {
  // The result is dereferenced without comparing it with end, so every step passed in must have a
  // row; a new enumerator of answer_step needs one too.
  return *std::find_if(table.begin(), table.end(),
                       [step](const trace_text& text) { return text.step == step; });
}

std::string_view lane_name(lane kind) noexcept {
  switch (kind) {
    case listener:
      return "listener";
    case sigint_monitor:
      return "SIGINT";
    case dispatcher:
      return "dispatcher";
    case watcher:
      return "watcher";
    case handler:
      return "handler";
    // There is no default, so a compiler that checks switches over enums can report a lane added
    // without a name.
    case other:
      break;
  }
  return "other";
}

// Expects a row that text_of returned for this very line: substr throws on a line shorter than the
// first piece, and in a noexcept function that ends the program. "Odczytano: 42 znakow" loses 11
// bytes in front and 7 behind, leaving "42".
std::optional<std::uint64_t> value_of(const trace_text& text, std::string_view line) noexcept {
  std::string_view value = line.substr(text.before.size());
  value.remove_suffix(std::min(value.size(), text.after.size()));
  if (text.value == signed_image) {
    // A negative size has no unsigned value and gives nullopt; for " 512" the blank is dropped
    // first, since from_chars skips no white space.
    if (value.empty() || value.front() != ' ') return std::nullopt;
    value.remove_prefix(1);
  }
  std::uint64_t number = 0;
  const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Digits that overflow 64 bits set failure, and an end short of the value's end means other
  // bytes followed the digits; both give nullopt.
  if (failure != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return number;
}

// A yes promises less than text_of does: "Listening post" begins a line here, yet text_of finds no
// row for it.
verdict begins_a_line(std::string_view next) noexcept {
  bool maybe = next.empty();
  for (const trace_text& text : table) {
    // A text shorter than eight bytes is compared whole, so "Binded" is decided after six.
    const std::string_view telling = text.before.substr(0, telling_length);
    if (next.size() >= telling.size()) {
      if (next.starts_with(telling)) return verdict::yes;
    } else if (telling.starts_with(next)) {
      // "Acc" could still become "Accepted", so it is undecided, while "Acx" matches no beginning
      // and gives no. The loop goes on because a later row may still answer yes.
      maybe = true;
    }
  }
  return maybe ? verdict::need_more : verdict::no;
}

}  // namespace quarrow::trace_view
