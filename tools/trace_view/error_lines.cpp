/*
 * Cuts a byte stream into lines, carrying an unfinished line over in partial_ from one take() to
 * the next, until finish() flushes it.
 */
#include "trace_view/error_lines.hpp"

#include <algorithm>

namespace quarrow::trace_view {

void error_lines::take(std::string_view chunk, std::vector<line>& done) {
  done.clear();
  ready_.clear();
  while (!chunk.empty()) {
    const std::size_t end = std::min(chunk.find('\n'), chunk.size());
    if (!passing_over_) {
      const std::size_t room = longest - partial_.size();
      partial_.append(chunk.substr(0, std::min(end, room)));
      // A line of exactly 4096 bytes is whole; the first byte beyond sends it out cut, and
      // passing_over_ then swallows the rest through its line feed.
      if (end > room) {
        complete(true, done);
        passing_over_ = true;
      }
    }
    if (end == chunk.size()) break;
    if (!passing_over_) complete(false, done);
    passing_over_ = false;
    chunk.remove_prefix(end + 1);
  }
  // The views are taken once ready_ has stopped growing.
  for (std::size_t i = 0; i < ready_.size(); ++i) done[i].bytes = ready_[i];
}

void error_lines::finish(std::vector<line>& done) {
  done.clear();
  ready_.clear();
  if (!partial_.empty()) complete(true, done);
  for (std::size_t i = 0; i < ready_.size(); ++i) done[i].bytes = ready_[i];
}

void error_lines::complete(bool cut, std::vector<line>& done) {
  keep(partial_);
  ready_.push_back(std::move(partial_));
  partial_.clear();
  done.push_back({{}, cut});
}

void error_lines::keep(const std::string& text) {
  ++count_;
  if (first_.size() < kept_each) {
    first_.push_back(text);
    return;
  }
  last_.push_back(text);
  // Of 120 lines, first_ holds 1 to 50 and last_ 71 to 120, which leaves 20 out.
  if (last_.size() > kept_each) last_.pop_front();
}

}  // namespace quarrow::trace_view
