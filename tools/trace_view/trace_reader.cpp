#include "trace_view/trace_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quarrow::trace_view {
namespace {

// Readings kept at most, and how much more than the likeliest one a reading
// may have paid and still be kept.
constexpr std::size_t most_readings = 16;
constexpr std::uint64_t margin = 1;
// What a reading pays: for a line of no table, or one that no answer could
// have traced; for a line taken by an answer it has not seen begin; for a
// line whose end had to be guessed although an answer announced another.
constexpr std::uint64_t unexplained = 1;
constexpr std::uint64_t unseen = 1;
constexpr std::uint64_t misread = 2;
// Rows, and bytes of input, that readings that disagree may hold back
// before the likeliest goes on alone.
constexpr std::size_t most_held_rows = 4096;
constexpr std::uint64_t most_held_bytes = std::uint64_t{8} << 20;
// A line (of no table) longer than this goes out cut, and the rest of it is
// passed over.
constexpr std::size_t longest_kept_line = std::size_t{1} << 20;

constexpr std::string_view contents_end = "\r\n\n";
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// Whether a line's bytes end where `tail` begins: `terminator`, then the
// start of a line of the table, or the end of the input.
verdict ends_at(std::string_view tail, std::string_view terminator, bool ended) noexcept {
  // A terminator split between two reads is no mismatch yet: "\r" or "\r\n" may still become the
  // end of the contents. At the end of the input nothing can complete it.
  if (tail.size() < terminator.size())
    return !ended && terminator.starts_with(tail) ? verdict::need_more : verdict::no;
  if (!tail.starts_with(terminator)) return verdict::no;
  const verdict next = begins_a_line(tail.substr(terminator.size()));
  // The input ended where a line could still have begun, which is as good as a line here.
  if (next == verdict::need_more && ended) return verdict::yes;
  return next;
}

// The answers of two handlers, in an order of their own, so that readings
// that differ only in which handler is which are one.
std::array<answer, 2> canonical(const std::array<answer, 2>& slots) noexcept {
  return slots[1] < slots[0] ? std::array<answer, 2>{slots[1], slots[0]} : slots;
}

// Which handlers may have begun a new answer: one with none under way, if
// there is one. Where a handler's answer failed and the next request went to
// the other, idle handler, the reading that keeps the failed answer explains
// all that the other would: the next "Got command to execute" finds no idle
// handler and ends the failed answer then, as that handler's own would have.
// An answer that nothing can stop before its next line (answers.hpp) has
// not failed.
std::array<bool, 2> may_begin(const std::array<answer, 2>& slots) noexcept {
  const bool any_idle = slots[0].at == phase::idle || slots[1].at == phase::idle;
  std::array<bool, 2> may{};
  for (std::size_t i = 0; i < 2; ++i)
    may[i] = any_idle ? slots[i].at == phase::idle : may_fail_here(slots[i].at);
  return may;
}

constexpr std::array<answer_step, 5> byte_steps = {answer_step::request_echo,
                                                   answer_step::full_path, answer_step::path,
                                                   answer_step::root_path, answer_step::contents};

}  // namespace

trace_reader::trace_reader(line_sink& sink, std::size_t preview_bytes)
    : sink_(sink), preview_bytes_(std::min(preview_bytes, most_preview_bytes)) {
  // Forks are appended while the reading they come from is in use: there is
  // always room for them.
  readings_.reserve(2 * most_readings);
  begin_again(under_way::nothing);
}

void trace_reader::feed(std::string_view bytes) {
  const std::span<char> room = space(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<char> trace_reader::space(std::size_t least) {
  if (buffer_.size() - end_ < least) {
    const auto unused = static_cast<std::size_t>(kept_from() - base_);
    if (unused > 0) {
      std::memmove(buffer_.data(), buffer_.data() + unused, end_ - unused);
      end_ -= unused;
      base_ += unused;
    }
  }
  if (buffer_.size() - end_ < least) buffer_.resize(end_ + least);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void trace_reader::commit(std::size_t used) {
  // `used` must not exceed the span that space() gave.
  end_ += used;
  parse(false);
}

void trace_reader::finish() {
  parse(true);
  decide(true);
  begin_again(under_way::nothing);
}

void trace_reader::restart() {
  finish();
  readings_.front().in = under_way::nuls;
}

void trace_reader::skip_partial_line() {
  for (reading& r : readings_) r.in = under_way::skipping;
}

void trace_reader::settle() { decide(true); }

void trace_reader::begin_again(under_way in) {
  base_ += end_;
  end_ = 0;
  readings_.clear();
  reading fresh;
  fresh.pos = base_;
  fresh.in = in;
  fresh.order = next_order_++;
  readings_.push_back(std::move(fresh));
}

// The loop of the readings: the one that has come least far takes its next
// step, until none can go on without more input.
void trace_reader::parse(bool ended) {
  for (reading& r : readings_) r.blocked = false;
  for (;;) {
    const std::size_t index = next_reading();
    if (index == none) return;
    if (step(index, ended) == outcome::blocked) readings_[index].blocked = true;
    tidy();
  }
}

std::size_t trace_reader::next_reading() const noexcept {
  std::size_t found = none;
  for (std::size_t i = 0; i < readings_.size(); ++i) {
    if (readings_[i].blocked) continue;
    if (found == none || readings_[i].pos < readings_[found].pos) found = i;
  }
  return found;
}

trace_reader::outcome trace_reader::step(std::size_t index, bool ended) {
  reading& r = readings_[index];
  const std::string_view rest = bytes_at(r.pos, base_ + end_ - r.pos);
  switch (r.in) {
    case under_way::nothing:
      return take_line(index, ended);
    case under_way::nuls: {
      const std::size_t data = rest.find_first_not_of('\0');
      r.pos += std::min(data, rest.size());
      if (data != std::string_view::npos) r.in = under_way::nothing;
      return rest.empty() ? outcome::blocked : outcome::advanced;
    }
    case under_way::contents:
      return take_contents(r, rest, ended);
    case under_way::blind_contents:
      return take_blind_contents(r, rest, ended);
    case under_way::long_line: {
      const std::size_t line_end = rest.find('\n');
      r.pos += std::min(line_end + 1, rest.size());
      if (line_end != std::string_view::npos) r.in = under_way::nothing;
      return rest.empty() ? outcome::blocked : outcome::advanced;
    }
    case under_way::skipping:
      return skip(r, rest, ended);
  }
  return outcome::blocked;
}

trace_reader::outcome trace_reader::take_line(std::size_t index, bool ended) {
  reading& r = readings_[index];
  const std::string_view rest = bytes_at(r.pos, base_ + end_ - r.pos);
  if (rest.empty()) return outcome::blocked;
  for (const answer_step step : byte_steps) {
    const std::string_view label = text_of_step(step).before;
    if (rest.starts_with(label)) return take_bytes_line(index, step, rest, ended);
    if (!ended && label.starts_with(rest)) return outcome::blocked;
  }
  return take_plain_line(index, rest, ended);
}

trace_reader::outcome trace_reader::take_plain_line(std::size_t index, std::string_view rest,
                                                    bool ended) {
  reading& r = readings_[index];
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) {
    if (ended) {
      hold(r, text_of(rest), r.pos, rest.size(), true);
      r.cost += unexplained;
      r.pos += rest.size();
      return outcome::advanced;
    }
    if (rest.size() < longest_kept_line) return outcome::blocked;
    hold(r, nullptr, r.pos, longest_kept_line, true);
    r.cost += unexplained;
    r.pos += rest.size();
    r.in = under_way::long_line;
    return outcome::advanced;
  }
  const std::string_view line = rest.substr(0, line_end);
  const trace_text* text = text_of(line);
  hold(r, text, r.pos, line_end, false);
  r.pos += line_end + 1;
  if (text == nullptr) {
    r.cost += unexplained;
    return outcome::advanced;
  }
  if (text->step == answer_step::server_start)
    r.slots = {answer{.at = phase::idle}, {.at = phase::idle}};
  if (text->step == answer_step::none || text->step == answer_step::server_start)
    return outcome::advanced;

  // A line of an answer: each handler whose answer could have traced it
  // makes a reading of its own.
  struct successor {
    std::array<answer, 2> slots;
    std::uint64_t cost = 0;
  };
  std::array<successor, 2> found{};
  std::size_t count = 0;
  const std::array<bool, 2> beginning = may_begin(r.slots);
  for (std::size_t i = 0; i < 2; ++i) {
    if (text->step == answer_step::got_command && !beginning[i]) continue;
    const std::optional<advance> next = after_line(r.slots[i], *text, line);
    if (!next) continue;
    successor made{r.slots, next->unseen ? unseen : 0};
    made.slots[i] = next->next;
    if (count == 1 && canonical(found[0].slots) == canonical(made.slots)) continue;
    found[count++] = made;
  }
  if (count == 0) {
    r.cost += unexplained;
    return outcome::advanced;
  }
  if (count == 2) {
    reading& other = fork(index);
    other.slots = found[1].slots;
    other.cost += found[1].cost;
  }
  reading& same = readings_[index];
  same.slots = found[0].slots;
  same.cost += found[0].cost;
  return outcome::advanced;
}

trace_reader::outcome trace_reader::take_bytes_line(std::size_t index, answer_step step,
                                                    std::string_view rest, bool ended) {
  if (step == answer_step::contents) {
    begin_contents(index);
    return outcome::advanced;
  }
  const reading& r = readings_[index];
  struct candidate {
    int slot;
    std::size_t length;
    std::uint64_t cost;
    bool guessed;
  };
  std::array<candidate, 3> found{};
  std::size_t count = 0;
  bool waiting = false;
  for (std::size_t i = 0; i < 2; ++i) {
    const line_end end = exact_end(r.slots[i], step, rest, ended);
    if (end.found == line_end::verdict::need_more) waiting = true;
    if (end.found == line_end::verdict::fits)
      found[count++] = {static_cast<int>(i), end.length, 0, false};
  }
  const bool unseen_answer = r.slots[0].at == phase::unknown || r.slots[1].at == phase::unknown;
  guessed_end guess{{line_end::verdict::no}};
  if (unseen_answer || count == 0) {
    guess = blind_end(step, rest, ended);
    if (guess.end.found == line_end::verdict::need_more) waiting = true;
  }
  if (waiting && !ended) return outcome::blocked;
  if (guess.end.found == line_end::verdict::fits) {
    for (std::size_t i = 0; i < 2 && unseen_answer; ++i) {
      if (r.slots[i].at == phase::unknown)
        found[count++] = {static_cast<int>(i), guess.end.length, unseen, guess.more_than_one};
    }
    if (count == 0) found[count++] = {-1, guess.end.length, misread, guess.more_than_one};
  }
  if (count == 0) {
    // No end within the longest such a line can be: a line of no sense,
    // passed over to its line feed.
    reading& lost = readings_[index];
    const std::size_t shown = std::min(rest.size(), longest_kept_line);
    hold(lost, &text_of_step(step), lost.pos, shown, true, true);
    lost.cost += misread + (ended ? unexplained : 0);
    lost.pos += rest.size();
    lost.in = ended ? under_way::nothing : under_way::long_line;
    return outcome::advanced;
  }
  std::array<std::size_t, 3> at{index, index, index};
  for (std::size_t i = 1; i < count; ++i) {
    fork(index);
    at[i] = readings_.size() - 1;
  }
  const std::size_t label = text_of_step(step).before.size();
  for (std::size_t i = 0; i < count; ++i) {
    reading& taker = readings_[at[i]];
    const candidate& chosen = found[i];
    const std::string_view bytes = rest.substr(label, chosen.length - label);
    // The echo shows the request; the path lines show whole.
    if (step == answer_step::request_echo) {
      hold(taker, &text_of_step(step), taker.pos + label, chosen.length - label, false,
           chosen.guessed);
    } else {
      hold(taker, &text_of_step(step), taker.pos, chosen.length, false, chosen.guessed);
    }
    if (chosen.slot >= 0) {
      auto& slot = taker.slots[static_cast<std::size_t>(chosen.slot)];
      slot = after_bytes(slot, step, bytes);
    }
    taker.cost += chosen.cost;
    taker.pos += chosen.length + 1;
  }
  return outcome::advanced;
}

// The contents are read as they come, by each answer that may have traced
// them: their length is its announced size, or, for none, guessed.
void trace_reader::begin_contents(std::size_t index) {
  const reading& r = readings_[index];
  struct candidate {
    int slot;
    bool blind;
    std::uint64_t due;
    std::uint64_t cost;
  };
  std::array<candidate, 2> found{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const answer& slot = r.slots[i];
    if (expects(slot, answer_step::contents))
      found[count++] = {static_cast<int>(i), false, slot.size, 0};
    if (slot.at == phase::unknown)
      found[count++] = {static_cast<int>(i), !slot.size_known, slot.size, unseen};
  }
  if (count == 0) found[count++] = {-1, true, 0, misread};
  if (count == 2) fork(index);
  const std::size_t label = text_of_step(answer_step::contents).before.size();
  for (std::size_t i = 0; i < count; ++i) {
    reading& taker = readings_[i == 0 ? index : readings_.size() - 1];
    taker.pos += label;
    taker.line_start = taker.pos;
    taker.slot = found[i].slot;
    taker.due = found[i].due;
    taker.seen = 0;
    taker.preview.clear();
    taker.guessing = found[i].blind;
    taker.cost += found[i].cost;
    taker.in = found[i].blind ? under_way::blind_contents : under_way::contents;
  }
}

trace_reader::outcome trace_reader::take_contents(reading& r, std::string_view rest, bool ended) {
  const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), r.due - r.seen));
  keep_preview(r, rest.substr(0, part));
  r.pos += part;
  const std::string_view tail = rest.substr(part);
  if (r.seen < r.due || tail.size() < contents_end.size()) {
    if (ended) {
      end_contents(r, true);
      return outcome::advanced;
    }
    return part > 0 ? outcome::advanced : outcome::blocked;
  }
  if (!tail.starts_with(contents_end)) {
    // The file was not as long as its answer said: where it ends is a guess.
    r.in = under_way::blind_contents;
    r.slot = -1;
    r.guessing = true;
    r.cost += misread;
    return outcome::advanced;
  }
  r.pos += contents_end.size();
  end_contents(r, false);
  return outcome::advanced;
}

// No size: the first CR LF LF after which a line begins.
trace_reader::outcome trace_reader::take_blind_contents(reading& r, std::string_view rest,
                                                        bool ended) {
  for (std::size_t at = rest.find('\r'); at != std::string_view::npos;
       at = rest.find('\r', at + 1)) {
    const verdict end = ends_at(rest.substr(at), contents_end, ended);
    if (end == verdict::no) continue;
    keep_preview(r, rest.substr(0, at));
    r.pos += at;
    if (end == verdict::need_more) return at > 0 ? outcome::advanced : outcome::blocked;
    r.pos += contents_end.size();
    end_contents(r, false);
    return outcome::advanced;
  }
  keep_preview(r, rest);
  r.pos += rest.size();
  if (ended) {
    end_contents(r, true);
    return outcome::advanced;
  }
  return rest.empty() ? outcome::blocked : outcome::advanced;
}

void trace_reader::end_contents(reading& r, bool cut) {
  // The server writes each line whole: one cut by the end of the input is
  // the likelier a misreading.
  if (cut) r.cost += unexplained;
  hold(r, &text_of_step(answer_step::contents), r.line_start, 0, cut, r.guessing);
  held_row& row = r.rows.back();
  row.size = r.seen;
  row.preview = std::move(r.preview);
  r.preview.clear();
  if (r.slot >= 0 && !cut) {
    auto& slot = r.slots[static_cast<std::size_t>(r.slot)];
    slot = after_bytes(slot, answer_step::contents, {});
  }
  r.in = under_way::nothing;
}

trace_reader::outcome trace_reader::skip(reading& r, std::string_view rest, bool ended) {
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos;
       at = rest.find('\n', at + 1)) {
    const verdict next = begins_a_line(rest.substr(at + 1));
    if (next == verdict::need_more && !ended) {
      r.pos += at;
      return at > 0 ? outcome::advanced : outcome::blocked;
    }
    if (next != verdict::no) {
      r.pos += at + 1;
      r.in = under_way::nothing;
      return outcome::advanced;
    }
  }
  r.pos += rest.size();
  return rest.empty() ? outcome::blocked : outcome::advanced;
}

void trace_reader::hold(reading& r, const trace_text* text, std::uint64_t start,
                        std::uint64_t length, bool cut, bool guessed) {
  r.rows.push_back(held_row{text, start, length, length, cut, guessed, {}});
}

void trace_reader::keep_preview(reading& r, std::string_view bytes) const {
  if (r.preview.size() < preview_bytes_)
    r.preview.append(bytes.substr(0, preview_bytes_ - r.preview.size()));
  r.seen += bytes.size();
}

trace_reader::reading& trace_reader::fork(std::size_t index) {
  readings_.push_back(readings_[index]);
  reading& made = readings_.back();
  made.order = next_order_++;
  return made;
}

void trace_reader::tidy() {
  if (readings_.size() > 1) {
    merge();
    prune();
  }
  give_agreed();
  if (readings_.size() == 1) return;
  const bool too_many = std::any_of(readings_.begin(), readings_.end(), [](const reading& r) {
    return r.rows.size() - r.rows_from > most_held_rows;
  });
  if (too_many || base_ + end_ - kept_from() > most_held_bytes) decide(false);
}

// Which of two readings goes on: the one that paid less, then the one with
// fewer rows held (a line read as many is the likelier misreading), then the
// older.
namespace {
template <class Reading>
bool likelier(const Reading& left, const Reading& right) noexcept {
  if (left.cost != right.cost) return left.cost < right.cost;
  const std::size_t left_rows = left.rows.size() - left.rows_from;
  const std::size_t right_rows = right.rows.size() - right.rows_from;
  if (left_rows != right_rows) return left_rows < right_rows;
  return left.order < right.order;
}
}  // namespace

// Readings at the same place with the same answers under way have the same
// future: one of them is enough.
void trace_reader::merge() {
  for (std::size_t i = 0; i < readings_.size(); ++i) {
    for (std::size_t j = i + 1; j < readings_.size();) {
      const reading& one = readings_[i];
      const reading& other = readings_[j];
      const bool same = one.pos == other.pos && one.in == under_way::nothing &&
                        other.in == under_way::nothing &&
                        canonical(one.slots) == canonical(other.slots);
      if (!same) {
        ++j;
        continue;
      }
      // What the one that goes counted differently, and as likely: the one
      // kept counts for both, and says so if it comes to count.
      const bool disputed = one.disputed || other.disputed ||
                            (one.cost == other.cost && counts_of(one) != counts_of(other));
      if (likelier(other, one)) std::swap(readings_[i], readings_[j]);
      readings_[i].disputed = disputed;
      readings_.erase(readings_.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

void trace_reader::prune() {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const reading& r : readings_) least = std::min(least, r.cost);
  std::erase_if(readings_, [&](const reading& r) { return r.cost > least + margin; });
  if (readings_.size() <= most_readings) return;
  // The readings may stand a line apart: the older go on.
  std::sort(readings_.begin(), readings_.end(), [](const reading& one, const reading& other) {
    return one.cost != other.cost ? one.cost < other.cost : one.order < other.order;
  });
  bool dropped_as_likely = false;
  for (std::size_t i = most_readings; i < readings_.size(); ++i)
    dropped_as_likely = dropped_as_likely || readings_[i].cost == least;
  readings_.resize(most_readings);
  // Whichever goes on to count, one as likely that counted otherwise may
  // have been the right one.
  if (dropped_as_likely)
    for (reading& r : readings_) r.disputed = true;
}

// The rows that every reading holds alike go out. A reading that holds a
// dispute (one as likely that counted otherwise went for it) makes them
// uncertain: they may be the rows of the dispute, which the readings that
// agree with it share.
void trace_reader::give_agreed() {
  const bool disputed =
      std::any_of(readings_.begin(), readings_.end(), [](const reading& r) { return r.disputed; });
  if (readings_.size() == 1) {
    reading& only = readings_.front();
    if (only.rows_from == only.rows.size()) return;
    if (disputed) sink_.uncertain(uncertainty::ambiguous);
    only.disputed = false;
    for (std::size_t i = only.rows_from; i < only.rows.size(); ++i) give(only.rows[i]);
    only.rows.clear();
    only.rows_from = 0;
    return;
  }
  for (;;) {
    const held_row* first = nullptr;
    for (const reading& r : readings_) {
      if (r.rows_from == r.rows.size()) return;
      const held_row& row = r.rows[r.rows_from];
      if (first == nullptr) {
        first = &row;
      } else if (!(row == *first)) {
        return;
      }
    }
    if (first == nullptr) return;
    if (disputed) sink_.uncertain(uncertainty::ambiguous);
    give(*first);
    for (reading& r : readings_) {
      if (++r.rows_from == r.rows.size()) {
        r.rows.clear();
        r.rows_from = 0;
      }
    }
  }
}

// The likeliest reading goes on alone; if another as likely counts
// otherwise, the counts are uncertain. On a trace that has gone quiet or
// ended, a reading that stands at the end of what came is the likelier: the
// server writes each line whole, so that one that waits inside a line for
// bytes to come has misread.
void trace_reader::decide(bool at_rest) {
  if (readings_.size() > 1) {
    const std::uint64_t end = base_ + end_;
    const auto resting = [&](const reading& r) {
      return r.in == under_way::nothing && r.pos == end;
    };
    if (at_rest && std::any_of(readings_.begin(), readings_.end(), resting))
      std::erase_if(readings_, [&](const reading& r) { return !resting(r); });
    const auto best = std::min_element(
        readings_.begin(), readings_.end(),
        [](const reading& one, const reading& other) { return likelier(one, other); });
    const auto counted = counts_of(*best);
    for (const reading& r : readings_) {
      if (r.cost == best->cost && counts_of(r) != counted) sink_.uncertain(uncertainty::ambiguous);
    }
    reading kept = std::move(*best);
    readings_.clear();
    readings_.push_back(std::move(kept));
  }
  give_agreed();
}

void trace_reader::give(const held_row& row) {
  ++lines_;
  const bool contents = row.text != nullptr && row.text->step == answer_step::contents;
  const std::string_view bytes =
      contents ? std::string_view(row.preview) : bytes_at(row.start, row.length);
  sink_.take(traced_line{row.text, bytes, row.size, row.cut});
  if (row.guessed) sink_.uncertain(uncertainty::guessed);
}

std::array<std::uint64_t, counted_kinds> trace_reader::counts_of(const reading& r) const {
  std::array<std::uint64_t, counted_kinds> counts{};
  for (std::size_t i = r.rows_from; i < r.rows.size(); ++i) {
    if (r.rows[i].text != nullptr) ++counts[static_cast<std::size_t>(r.rows[i].text->counts)];
  }
  return counts;
}

std::string_view trace_reader::bytes_at(std::uint64_t start, std::uint64_t length) const {
  return {buffer_.data() + (start - base_), static_cast<std::size_t>(length)};
}

// The first byte that a reading still needs: where it stands, or where a
// row it holds begins (but the contents, which keep their own preview).
std::uint64_t trace_reader::kept_from() const noexcept {
  std::uint64_t from = base_ + end_;
  for (const reading& r : readings_) {
    from = std::min(from, r.pos);
    for (std::size_t i = r.rows_from; i < r.rows.size(); ++i) {
      const held_row& row = r.rows[i];
      if (row.text == nullptr || row.text->step != answer_step::contents)
        from = std::min(from, row.start);
    }
  }
  return from;
}

}  // namespace quarrow::trace_view
