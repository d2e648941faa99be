#pragma once
// Cuts a quarrow trace into its lines, as the bytes come.
//
// Most lines end at their line feed. Five do not: the request echo, the
// three lines that carry the path (which the client chose) and the contents
// of a file, whose bytes may hold any number of line feeds, and lines of the
// trace among them. Their lengths stand in the same handler's earlier lines
// (answers.hpp): "Odczytano: N znakow" before the echo, the path in the echo,
// the second "File size:  N" before the contents. Two handlers answer at
// once, and their lines come between each other's, so which handler traced
// a line, and so how long it is, is not always plain from the line itself.
//
// The reader therefore keeps a few readings of the trace at once: each knows
// the state of both handlers' answers and where its next line begins. A
// line that either handler could have traced, or a "Got command to execute"
// that begins a new answer or follows one that failed, makes a reading into
// several. A reading in which a line does not end where its handler said
// (the announced size, the path) is gone; one that needs a line that no
// handler could have traced, or a line that is none of the trace's, pays
// for it, and readings that have paid more than another are dropped. Each
// line's bytes are consumed whole before the next line is looked for.
//
// Readings that agree on a row give it at once, whichever handler they
// think traced it; where they disagree, the rows wait until one reading is
// left. When readings that disagree on what to count are left at once and
// the trace cannot tell them apart (nothing comes that does, before too many
// rows wait, or settle() is called on a trace that has gone quiet), the
// likeliest goes on and the sink hears that the counts are uncertain; so too
// when a line's end had to be guessed (the reader began in the middle of an
// answer).
//
// A file's bytes are not kept: only the first `preview_bytes` of them (at
// most most_preview_bytes), and their count. Memory stays bounded whatever
// the trace holds.
//
// Feed it with feed() or, to read straight into its buffer, space() and
// commit(); finish() at the end of the input, restart() when the input
// starts again from the beginning of a file that was cut (a copytruncate),
// and skip_partial_line() when reading begins in the middle of a trace.
// Not thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trace_view/answers.hpp"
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

// Why the counts may be wrong.
enum class uncertainty : std::uint8_t {
  ambiguous,  // two readings of the trace, which count differently
  guessed,    // a line's end was guessed: its size was never announced
};

class line_sink {
 public:
  virtual ~line_sink() = default;
  virtual void take(const traced_line& line) = 0;
  virtual void uncertain(uncertainty /*why*/) {}
};

inline constexpr std::size_t most_preview_bytes = std::size_t{64} << 10;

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
  // out cut, what the handlers announced is forgotten, and NUL bytes at the
  // start (the hole a writer without O_APPEND leaves) are passed over.
  void restart();
  // Drops bytes up to the first line feed after which a line of the table
  // begins.
  void skip_partial_line();
  // The input has gone quiet: readings that still disagree give way to the
  // likeliest, so that its rows are shown.
  void settle();

  // Lines that have gone to the sink.
  [[nodiscard]] std::uint64_t lines() const noexcept { return lines_; }
  // Readings kept now (for tests).
  [[nodiscard]] std::size_t readings() const noexcept { return readings_.size(); }

 private:
  enum class under_way : std::uint8_t {
    nothing,
    nuls,
    contents,
    blind_contents,
    long_line,
    skipping
  };

  // A row that a reading has made and not yet given.
  struct held_row {
    const trace_text* text;
    std::uint64_t start;   // where its bytes begin in the input
    std::uint64_t length;  // how many it shows (but the contents, which keep a preview)
    std::uint64_t size;
    bool cut;
    bool guessed;
    std::string preview;
    bool operator==(const held_row&) const = default;
  };

  struct reading {
    std::uint64_t pos = 0;  // where its next line begins, or its line under way has come to
    under_way in = under_way::nothing;
    bool blocked = false;  // needs more input than there is
    // The contents under way: which answer's (-1: none), how many bytes are
    // due (blind: unknown), how many have passed, the first ones.
    int slot = -1;
    std::uint64_t line_start = 0;
    std::uint64_t due = 0;
    std::uint64_t seen = 0;
    std::string preview;
    bool guessing = false;
    std::array<answer, 2> slots{};
    std::uint64_t cost = 0;
    // Another reading as likely, which counted otherwise, was merged into
    // this one or dropped for it.
    bool disputed = false;
    std::vector<held_row> rows;  // rows_from on are its own
    std::size_t rows_from = 0;
    std::uint32_t order = 0;
  };

  enum class outcome : std::uint8_t { advanced, blocked };

  void parse(bool ended);
  std::size_t next_reading() const noexcept;
  outcome step(std::size_t index, bool ended);
  outcome take_line(std::size_t index, bool ended);
  outcome take_plain_line(std::size_t index, std::string_view rest, bool ended);
  outcome take_bytes_line(std::size_t index, answer_step step, std::string_view rest, bool ended);
  void begin_contents(std::size_t index);
  outcome take_contents(reading& r, std::string_view rest, bool ended);
  outcome take_blind_contents(reading& r, std::string_view rest, bool ended);
  void end_contents(reading& r, bool cut);
  outcome skip(reading& r, std::string_view rest, bool ended);

  void hold(reading& r, const trace_text* text, std::uint64_t start, std::uint64_t length, bool cut,
            bool guessed = false);
  void keep_preview(reading& r, std::string_view bytes) const;
  // A copy of readings_[index] with the next order, at the end of readings_.
  reading& fork(std::size_t index);
  void tidy();
  void merge();
  void prune();
  void give_agreed();
  void decide(bool at_rest);
  void give(const held_row& row);
  [[nodiscard]] std::array<std::uint64_t, counted_kinds> counts_of(const reading& r) const;
  [[nodiscard]] std::string_view bytes_at(std::uint64_t start, std::uint64_t length) const;
  [[nodiscard]] std::uint64_t kept_from() const noexcept;
  void begin_again(under_way in);

  line_sink& sink_;
  std::size_t preview_bytes_;
  std::vector<char> buffer_;
  std::uint64_t base_ = 0;  // the input's position of buffer_[0]
  std::size_t end_ = 0;     // bytes held in buffer_
  std::vector<reading> readings_;
  std::uint32_t next_order_ = 0;
  std::uint64_t lines_ = 0;
};

}  // namespace quarrow::trace_view
