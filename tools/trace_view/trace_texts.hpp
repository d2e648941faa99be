#pragma once
// The texts of the server's trace, in one table: which kind of thread prints
// each, what the view counts it as, and which step of a handler's answer it
// traces. Everything the view knows of the trace's texts is here; what it
// knows of the order of an answer's steps is in answers.hpp.
//
// A text is a fixed piece, optionally followed by a value and a second fixed
// piece ("There is " 3 " sockets to watch"). A line is named by the table
// when it is exactly such a text; any other line belongs to no thread kind
// and goes to the lane `other`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarrow::trace_view {

// The kinds of thread, one lane each, in the order the lanes are shown.
enum class lane : std::uint8_t { listener, sigint_monitor, dispatcher, watcher, handler, other };
inline constexpr std::size_t lane_count = 6;

// What stands between the two fixed pieces of a text.
enum class value_form : std::uint8_t {
  none,          // nothing: the text is the first piece alone
  number,        // decimal digits
  signed_image,  // a blank or a minus sign, then decimal digits
  kind_name,     // DIRECTORY, ORDINARY_FILE or SPECIAL_FILE
  bytes,         // anything (a path, the request, a file's contents)
};

// What a line adds to the view's counts.
enum class counted : std::uint8_t { nothing, accepted, queued, handed_over, answered };
inline constexpr std::size_t counted_kinds = 5;

// Which step of a handler's answer to one request a line traces, in the
// order the handler takes them; `none` for a line of no answer, and
// `server_start` for the line that begins a run of the server. Five of them
// carry bytes that may hold line feeds: the request (`request_echo`), the
// path (`full_path`, `path`, `root_path`) and the file (`contents`).
enum class answer_step : std::uint8_t {
  none,
  server_start,
  got_command,     // "Got command to execute"
  request_size,    // "Odczytano: N znakow": the echo to come holds N bytes
  request_echo,    // "GET Command: " and the N bytes of the request
  kind,            // "Kind: " and the kind's name
  full_path,       // "Full path: '" M "'"
  file_start,      // "Handle_File start"
  path,            // "Path:   " and the path of the file sent
  file_size,       // "File size: " N, twice: the second is the contents' N
  file_opened,     // "File opened"
  root_path,       // "Root path: " the root and the path
  contents,        // "Contents: " the N bytes of the file, then CR LF
  closed_file,     // "Closed file"
  closed_socket,   // "Closed socket": the end of a file's answer
  closing_socket,  // "Closing socket": the end of any other answer
};

struct trace_text {
  std::string_view before;
  value_form value;
  std::string_view after;
  lane kind;
  counted counts;
  answer_step step;
};

// Every text of the trace, grouped by thread kind.
[[nodiscard]] std::span<const trace_text> trace_texts() noexcept;

// The table's text that `line` (without its line feed) is, or nullptr.
[[nodiscard]] const trace_text* text_of(std::string_view line) noexcept;

// The one text of the table that traces `step` (not `none`).
[[nodiscard]] const trace_text& text_of_step(answer_step step) noexcept;

// Whether the line of `step` carries bytes that may hold line feeds.
[[nodiscard]] constexpr bool carries_bytes(answer_step step) noexcept {
  return step == answer_step::request_echo || step == answer_step::full_path ||
         step == answer_step::path || step == answer_step::root_path ||
         step == answer_step::contents;
}

[[nodiscard]] inline lane lane_of(const trace_text* text) noexcept {
  return text != nullptr ? text->kind : lane::other;
}

// The name of a lane as the view shows it.
[[nodiscard]] std::string_view lane_name(lane kind) noexcept;

// The number a request-size or file-size line carries.
[[nodiscard]] std::optional<std::uint64_t> value_of(const trace_text& text,
                                                    std::string_view line) noexcept;

// Whether `next`, the bytes that follow a line feed, begin a line of the
// table: yes, no, or not known until more bytes come (an empty `next` is
// that too). Only the first few bytes of each text are looked at, so that a
// line need not have come whole.
enum class verdict : std::uint8_t { yes, no, need_more };
[[nodiscard]] verdict begins_a_line(std::string_view next) noexcept;

}  // namespace quarrow::trace_view
