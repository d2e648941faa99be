/*
 * Splits a stream of bytes, arriving in pieces of any size, into trace lines for a line_sink.
 * Unread bytes stand in buffer_ between begin_ and end_; callers write behind them through space()
 * and then call commit(), which runs the parser. Each step looks at the unread bytes in the
 * current state and says how many it used and whether to go on. Request echoes and file contents
 * may hold line feeds themselves, so their ends are found from sizes announced in earlier lines,
 * or by a search for a terminator that a known line follows.
 */
#include "trace_view/trace_reader.hpp"

#include <algorithm>
#include <cstring>

namespace quarrow::trace_view {
namespace {

// The receive buffer of a request: no echo is longer.
constexpr std::uint64_t longest_request = 4096;
// Lengths kept of each kind: a few more than the two handlers can have
// announced and not yet used.
constexpr std::size_t kept_sizes = 8;
// A line (of no table) longer than this goes out cut, and the rest of it is
// passed over.
constexpr std::size_t longest_kept_line = std::size_t{1} << 20;

constexpr std::string_view echo_end = "\n";
constexpr std::string_view contents_end = "\r\n\n";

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

std::vector<std::uint64_t> sorted_candidates(const std::vector<std::uint64_t>& sizes,
                                             std::uint64_t least, std::uint64_t most) {
  std::vector<std::uint64_t> kept;
  std::copy_if(sizes.begin(), sizes.end(), std::back_inserter(kept),
               [=](std::uint64_t size) { return size >= least && size <= most; });
  std::sort(kept.begin(), kept.end());
  // Sizes are announced more than once; a size that failed needs no second test. unique() drops
  // only neighbours, hence the sort before it.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Removes the oldest matching entries, up to `times`; a size that is not there is no error, as
// when the end was found without an announcement.
void forget(std::vector<std::uint64_t>& sizes, std::uint64_t size, int times) {
  for (; times > 0; --times) {
    const auto found = std::find(sizes.begin(), sizes.end(), size);
    if (found == sizes.end()) return;
    sizes.erase(found);
  }
}

}  // namespace

trace_reader::trace_reader(line_sink& sink, std::size_t preview_bytes)
    : sink_(sink), preview_bytes_(preview_bytes) {}

void trace_reader::feed(std::string_view bytes) {
  const std::span<char> room = space(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<char> trace_reader::space(std::size_t least) {
  // Moving the unread bytes to the front comes before growing. With 100 bytes, begin_ 60, end_ 90
  // and 30 wanted, 10 are free; after the move end_ is 30 and 70 are free, so nothing is
  // allocated.
  if (buffer_.size() - end_ < least && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < least) buffer_.resize(end_ + least);
  // The span may be larger than asked for, and the next call may move or reallocate the buffer
  // under it.
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void trace_reader::commit(std::size_t used) {
  // `used` must not exceed the span that space() gave.
  end_ += used;
  parse(false);
}

void trace_reader::finish() {
  // With ended set, steps stop waiting for more bytes, so a line still open goes out before the
  // buffer is emptied.
  parse(true);
  begin_ = end_ = 0;
  state_ = state::line;
}

void trace_reader::restart() {
  // What was left of the old content is emitted first; the announced sizes are dropped after it,
  // because they may still be needed to find its end.
  finish();
  request_sizes_.clear();
  file_sizes_.clear();
  skip_nul_ = true;
}

void trace_reader::skip_partial_line() { state_ = state::skipping; }

void trace_reader::parse(bool ended) {
  for (;;) {
    const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
    step taken{0, false};
    switch (state_) {
      case state::line:
        taken = take_line(rest, ended);
        break;
      case state::long_line:
        taken = take_long_line(rest);
        break;
      case state::request:
        taken = take_request(rest, ended);
        break;
      case state::contents:
        taken = take_contents(rest, ended);
        break;
      case state::skipping:
        taken = skip(rest, ended);
        break;
    }
    begin_ += taken.used;
    // A step that asks to go on must have used bytes or changed the state or a flag, or this loop
    // would not end.
    if (!taken.more) break;
  }
  // An empty buffer starts again at the front, which spares space() a move.
  if (begin_ == end_) begin_ = end_ = 0;
}

trace_reader::step trace_reader::take_line(std::string_view rest, bool ended) {
  if (skip_nul_) {
    const std::size_t data = rest.find_first_not_of('\0');
    // The hole may be longer than one read, so skip_nul_ stays set until another byte turns up.
    if (data == std::string_view::npos) return {rest.size(), false};
    skip_nul_ = false;
    return {data, true};
  }
  // Without this test, finish() on an empty buffer would emit an empty line marked as cut.
  if (rest.empty()) return {0, false};
  for (const role bears : {role::contents, role::request_echo}) {
    const std::string_view label = text_bearing(bears).before;
    if (rest.starts_with(label)) {
      if (bears == role::contents) {
        begin_contents();
      } else {
        candidates_ = sorted_candidates(request_sizes_, 4, longest_request);
        candidate_ = 0;
        state_ = state::request;
      }
      return {label.size(), true};
    }
    // The bytes so far may be the start of this label. Reading on as a plain line must wait, since
    // the label's text decides how the end is found.
    if (!ended && label.starts_with(rest)) return {0, false};
  }
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) {
    if (ended) {
      emit(text_of(rest), rest, true);
      return {rest.size(), false};
    }
    if (rest.size() < longest_kept_line) return {0, false};
    // The line is emitted once, with its first 1 MiB; take_long_line() then drops everything up to
    // the line feed.
    emit(nullptr, rest.substr(0, longest_kept_line), true);
    state_ = state::long_line;
    return {rest.size(), true};
  }
  const std::string_view line = rest.substr(0, line_end);
  const trace_text* text = text_of(line);
  // Announcements are kept before the line is emitted, ready for the echo or contents that follow.
  if (text != nullptr) remember(*text, line);
  emit(text, line, false);
  return {line_end + 1, true};
}

trace_reader::step trace_reader::take_long_line(std::string_view rest) {
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return {rest.size(), false};
  state_ = state::line;
  return {line_end + 1, true};
}

trace_reader::step trace_reader::take_request(std::string_view rest, bool ended) {
  const trace_text& echo = text_bearing(role::request_echo);
  // The sizes are tried in ascending order, and candidate_ outlives the call, so a refused size is
  // not tried again. With 120 and 300 announced, a mismatch after 120 bytes moves on to 300 and
  // waits for that many. Nothing is used up meanwhile: the whole request stays in the buffer.
  for (; candidate_ < candidates_.size(); ++candidate_) {
    const auto size = static_cast<std::size_t>(candidates_[candidate_]);
    if (rest.size() < size && !ended) return {0, false};
    const verdict end =
        rest.size() < size ? verdict::no : ends_at(rest.substr(size), echo_end, ended);
    if (end == verdict::need_more) return {0, false};
    if (end == verdict::yes) {
      forget(request_sizes_, size, 1);
      emit(&echo, rest.substr(0, size), false);
      state_ = state::line;
      return {size + 1, true};
    }
  }
  // No announced size fits: the first line feed after which a line begins.
  for (std::size_t at = rest.find('\n'); at <= longest_request; at = rest.find('\n', at + 1)) {
    // When find() gives npos, that is above longest_request too, so the loop's one condition
    // covers both ends.
    const verdict end = ends_at(rest.substr(at), echo_end, ended);
    if (end == verdict::need_more) return {0, false};
    if (end == verdict::yes) {
      emit(&echo, rest.substr(0, at), false);
      state_ = state::line;
      return {at + 1, true};
    }
  }
  // At exactly 4096 bytes the line feed may still be the next one to come, so this waits for one
  // more.
  if (!ended && rest.size() <= longest_request) return {0, false};
  // Nothing like the end of a request: the line ends at its line feed.
  state_ = state::line;
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) {
    emit(&echo, rest.substr(0, std::min<std::size_t>(rest.size(), longest_request)), true);
    // The rest of the overlong echo is passed over up to its line feed, unless the input has
    // ended.
    if (!ended) state_ = state::long_line;
    return {rest.size(), !ended};
  }
  emit(&echo, rest.substr(0, line_end), false);
  return {line_end + 1, true};
}

void trace_reader::begin_contents() {
  // Zero is allowed here, since a file may be empty.
  candidates_ = sorted_candidates(file_sizes_, 0, UINT64_MAX);
  candidate_ = 0;
  seen_ = 0;
  preview_.clear();
  state_ = state::contents;
}

void trace_reader::keep_preview(std::string_view bytes) {
  // Bytes past the preview are only counted, so a large file costs no more memory than its preview
  // and the buffer.
  if (preview_.size() < preview_bytes_)
    preview_.append(bytes.substr(0, preview_bytes_ - preview_.size()));
  seen_ += bytes.size();
}

void trace_reader::end_contents(bool cut) {
  // Each handler announces the size twice: both announcements are used up.
  if (!cut) forget(file_sizes_, seen_, 2);
  // The state must change after this call: emit() takes the size from seen_ only while the state
  // is still contents.
  emit(&text_bearing(role::contents), preview_, cut);
  state_ = state::line;
}

trace_reader::step trace_reader::take_contents(std::string_view rest, bool ended) {
  std::size_t used = 0;
  for (; candidate_ < candidates_.size(); ++candidate_) {
    const std::uint64_t size = candidates_[candidate_];
    if (seen_ > size) continue;
    // Contents are used up as they come, unlike a request. Ascending sizes make that possible:
    // with 10 and 25 announced, a mismatch after 10 bytes just takes 15 more, without going back.
    const std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(rest.size() - used, size - seen_));
    keep_preview(rest.substr(used, part));
    used += part;
    if (seen_ < size) {
      // Too few bytes came for this size, and all of them are used. At the end of the input no
      // larger size can fit either, so the blind step has only to close the contents as cut.
      if (!ended) return {used, false};
      break;
    }
    const verdict end = ends_at(rest.substr(used), contents_end, ended);
    // seen_ equals the size now, so the next call takes no contents and tests the terminator again
    // with more bytes.
    if (end == verdict::need_more) return {used, false};
    if (end == verdict::yes) {
      end_contents(false);
      return {used + contents_end.size(), true};
    }
  }
  const step blind = take_contents_blind(rest.substr(used), ended);
  return {used + blind.used, blind.more};
}

// No announced size fits: the first CR LF LF after which a line begins.
trace_reader::step trace_reader::take_contents_blind(std::string_view rest, bool ended) {
  std::size_t used = 0;
  for (std::size_t at = rest.find('\r'); at != std::string_view::npos;
       at = rest.find('\r', at + 1)) {
    const verdict end = ends_at(rest.substr(at), contents_end, ended);
    if (end == verdict::no) continue;
    keep_preview(rest.substr(used, at - used));
    // The contents before the CR are settled, but the CR itself stays unread until its verdict is
    // certain. For "ab\r\n", "ab" is kept and two bytes wait for the next read.
    used = at;
    if (end == verdict::need_more) return {used, false};
    end_contents(false);
    return {used + contents_end.size(), true};
  }
  keep_preview(rest.substr(used));
  // The input ended without a terminator, so the size is just what was seen, and no announcement
  // is used up.
  if (ended) end_contents(true);
  return {rest.size(), false};
}

trace_reader::step trace_reader::skip(std::string_view rest, bool ended) {
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos;
       at = rest.find('\n', at + 1)) {
    const verdict next = begins_a_line(rest.substr(at + 1));
    // The line feed is left unread, so that the same place is tested again once more bytes follow
    // it.
    if (next == verdict::need_more && !ended) return {at, false};
    if (next != verdict::no) {
      state_ = state::line;
      return {at + 1, true};
    }
  }
  return {rest.size(), false};
}

void trace_reader::emit(const trace_text* text, std::string_view bytes, bool cut) {
  ++lines_;
  // For contents, `bytes` is only the preview, so the full size comes from the running count.
  const std::uint64_t size = state_ == state::contents ? seen_ : bytes.size();
  sink_.take(traced_line{text, bytes, size, cut});
}

void trace_reader::remember(const trace_text& text, std::string_view line) {
  std::vector<std::uint64_t>* sizes = nullptr;
  if (text.bears == role::request_size) sizes = &request_sizes_;
  if (text.bears == role::file_size) sizes = &file_sizes_;
  if (sizes == nullptr) return;
  const std::optional<std::uint64_t> size = value_of(text, line);
  if (!size) return;
  // The oldest size makes way for the newest, so announcements that were never used up cannot pile
  // up.
  if (sizes->size() == kept_sizes) sizes->erase(sizes->begin());
  sizes->push_back(*size);
}

}  // namespace quarrow::trace_view
