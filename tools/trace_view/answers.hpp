#pragma once
// One handler's answer to one request, as its trace lines tell it: the
// steps it has taken, and what it announced on the way (the request's size,
// the path, the file's size), which says how long its lines to come are.
//
// What the view takes from the server: there are two handlers, and each
// answers one request at a time, its lines coming in the order of its steps
// (trace_texts.hpp), each line whole; lines of the other threads, the other
// handler's among them, may come between. An answer that fails ends without
// a word on the trace (its report goes to standard error): that handler's
// next "Got command to execute" is all that shows it, and what the failed
// answer announced is dropped with it. The document root holds no line
// feed.
//
// `unknown` is an answer the view has not seen begin (it began to read in
// the middle of a trace): it takes whatever answer line comes, at a cost,
// and its lines that carry bytes end where a guess puts them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "trace_view/trace_texts.hpp"

namespace quarrow::trace_view {

enum class phase : std::uint8_t {
  idle,         // no answer under way
  unknown,      // maybe one, seen from none of its beginning
  got,          // "Got command to execute"
  counted,      // "Odczytano: N znakow" with N of 4 or more: a GET may follow
  refused,      // the request is not a GET, or its path not one to look up
  echoed,       // "GET Command: " and the request, whose path is looked up
  kind_file,    // "Kind: ORDINARY_FILE"
  kind_other,   // "Kind: DIRECTORY" or "SPECIAL_FILE": an index file, or the page
  named,        // "Full path: '...'"
  started,      // "Handle_File start"
  pathed,       // "Path:   ..."
  sized,        // the first "File size: "
  opened,       // "File opened"
  rooted,       // "Root path: ..."
  resized,      // the second "File size: ", the length of the contents
  contented,    // "Contents: ..."
  file_closed,  // "Closed file"
};

struct answer {
  phase at = phase::unknown;
  bool index = false;  // the file sent is a directory's index file
  // counted: the length of the echo; resized (and unknown, once seen): the
  // length of the contents.
  std::uint64_t size = 0;
  bool size_known = false;
  // From the echo on: the request path (its length, line feeds and hash),
  // with which the lines that carry the path end.
  std::uint32_t path_size = 0;
  std::uint32_t path_feeds = 0;
  std::uint64_t path_hash = 0;

  // clang-tidy 14 sees a null pointer constant in the defaulted comparison.
  auto operator<=>(const answer&) const = default;  // NOLINT(modernize-use-nullptr)
};

// What a line does to an answer: its next state, and whether the answer took
// the line only because the view had not seen it begin.
struct advance {
  answer next;
  bool unseen = false;
};

// The answer after a line that carries no bytes of its own (an answer_step
// other than the five of carries_bytes), or nullopt when it cannot have
// traced it. "Got command to execute" begins a new answer whatever the
// state: the one under way, if any, failed.
[[nodiscard]] std::optional<advance> after_line(const answer& now, const trace_text& text,
                                                std::string_view line) noexcept;

// Where a line that carries bytes (not the contents, which are read as they
// come) ends. `rest` begins with the line's label.
struct line_end {
  enum class verdict : std::uint8_t { fits, no, need_more } found = verdict::no;
  std::size_t length = 0;  // the line's bytes before its line feed
};
// The end that `now` gives the line of `step`; `no` when it cannot have
// traced it or the line does not end so.
[[nodiscard]] line_end exact_end(const answer& now, answer_step step, std::string_view rest,
                                 bool ended) noexcept;
// The end of such a line that no announcement gives: its first line feed
// after which a line of the trace begins (or the input ends). `more_than_one`
// says whether another such place lies within the line's longest length.
struct guessed_end {
  line_end end;
  bool more_than_one = false;
};
[[nodiscard]] guessed_end blind_end(answer_step step, std::string_view rest, bool ended) noexcept;

// The answer after a line that carries bytes, of which `bytes` are what
// follows the label (for the contents, unused).
[[nodiscard]] answer after_bytes(const answer& now, answer_step step,
                                 std::string_view bytes) noexcept;

// The lines of each kind that an answer in `at` may trace next.
[[nodiscard]] bool expects(const answer& now, answer_step step) noexcept;

// Whether an answer may end without a word in `at`: its next step may fail
// (a receive, a send, an open, a read, a close; a path that stat cannot
// take). After "Kind: ORDINARY_FILE", "Handle_File start", the path and
// the root path, its next line comes whatever happens.
[[nodiscard]] bool may_fail_here(phase at) noexcept;

// The request path that the server cuts out of a request: the bytes after
// "GET " up to the blank before the first "HTTP/1.".
[[nodiscard]] std::string_view request_path(std::string_view request) noexcept;

}  // namespace quarrow::trace_view
