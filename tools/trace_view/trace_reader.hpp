#pragma once
// Cuts a quarrow trace into its lines, as the bytes come.
//
// Most lines end at their line feed. Two do not: the request echo ("GET
// Command: " and the N bytes that the handler read, CR LF and all) and the
// Contents line ("Contents: ", the file's N bytes, CR LF), whose bytes may
// hold any number of line feeds. Their N stands in an earlier line of the
// same handler: "Odczytano: N znakow" before the echo, the second "File
// size:  N" before the contents. Lines of the other handler may come between
// the two, so the reader keeps the last few of each and tries them, the
// smallest first: N is the one after whose bytes the line's end stands (a
// line feed, or CR LF LF for the contents) and the next line begins like a
// text of the table. When none fits (the view started in the middle of a
// trace), the first such place ends the line.
//
// A file's bytes are not kept: only the first `preview_bytes` of them, and
// their count. So a Contents line of any length costs the reader nothing but
// the time to pass over it.
//
// Feed it with feed() or, to read straight into its buffer, space() and
// commit(); finish() at the end of the input, restart() when the input starts
// again from the beginning of a file that was cut (a copytruncate), and
// skip_partial_line() when reading begins in the middle of a trace. Lines go
// to the sink as soon as their end is known. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trace_view/trace_texts.hpp"

namespace quarrow::trace_view {

struct traced_line {
  const trace_text* text = nullptr;  // nullptr: a line that no table names
  // The whole line without its line feed; for the request echo and the
  // contents, what follows the label: the request, or the file's first bytes.
  std::string_view bytes;
  std::uint64_t size = 0;  // the contents: how many bytes the file had
  bool cut = false;        // the input ended, or was cut, inside the line
};

class line_sink {
 public:
  virtual ~line_sink() = default;
  virtual void take(const traced_line& line) = 0;
};

class trace_reader {
 public:
  explicit trace_reader(line_sink& sink, std::size_t preview_bytes = 32);

  void feed(std::string_view bytes);
  // Room for at least `least` bytes at the end of the buffer...
  std::span<char> space(std::size_t least);
  // ...of which the first `used` now hold input.
  void commit(std::size_t used);
  // The end of the input: a line that has not ended goes out cut.
  void finish();
  // The input starts again from the start of a file: what was under way goes
  // out cut, the sizes announced so far are forgotten, and NUL bytes at the
  // start (the hole a writer without O_APPEND leaves) are passed over.
  void restart();
  // Drops bytes up to the first line feed after which a line of the table
  // begins.
  void skip_partial_line();

  // Lines that have gone to the sink.
  [[nodiscard]] std::uint64_t lines() const noexcept { return lines_; }

 private:
  enum class state : std::uint8_t { line, long_line, request, contents, skipping };

  // Each step takes what it can from `rest`; false when it needs more bytes.
  struct step {
    std::size_t used;
    bool more;
  };
  void parse(bool ended);
  step take_line(std::string_view rest, bool ended);
  step take_long_line(std::string_view rest);
  step take_request(std::string_view rest, bool ended);
  step take_contents(std::string_view rest, bool ended);
  step take_contents_blind(std::string_view rest, bool ended);
  step skip(std::string_view rest, bool ended);

  void emit(const trace_text* text, std::string_view bytes, bool cut);
  void begin_contents();
  void keep_preview(std::string_view bytes);
  void end_contents(bool cut);
  void remember(const trace_text& text, std::string_view line);

  line_sink& sink_;
  std::size_t preview_bytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // end of the bytes held
  state state_ = state::line;
  bool skip_nul_ = false;
  std::uint64_t lines_ = 0;

  // Announced lengths, oldest first, at most a few of each.
  std::vector<std::uint64_t> request_sizes_;
  std::vector<std::uint64_t> file_sizes_;
  // The line under way: the sizes it may have, smallest first, and the next
  // one to try.
  std::vector<std::uint64_t> candidates_;
  std::size_t candidate_ = 0;
  // The contents under way: how many bytes have passed, and the first ones.
  std::uint64_t seen_ = 0;
  std::string preview_;
};

}  // namespace quarrow::trace_view
