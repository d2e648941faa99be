#pragma once
// The standard error of the command that the view started, cut into lines
// as the bytes come. Each line goes to the caller as soon as its line feed
// has come (a line longer than `longest` goes out cut, and the rest of it is
// passed over), and is kept for the summary: the first and the last
// `kept_each` of them, and how many there were in all, so that a command
// that reports without end costs the view bounded memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quarrow::trace_view {

class error_lines {
 public:
  static constexpr std::size_t longest = 4096;
  static constexpr std::size_t kept_each = 50;

  struct line {
    std::string_view bytes;
    bool cut;
  };

  // Takes `chunk`; the lines it completes are appended to `done`, whose
  // views stay valid until the next call.
  void take(std::string_view chunk, std::vector<line>& done);
  // The end of the stream: a line under way goes out (cut when it had no
  // line feed).
  void finish(std::vector<line>& done);

  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
  // The lines kept for the summary, in order; `left_out` of them lie
  // between first() and last().
  [[nodiscard]] const std::vector<std::string>& first() const noexcept { return first_; }
  [[nodiscard]] const std::deque<std::string>& last() const noexcept { return last_; }
  [[nodiscard]] std::uint64_t left_out() const noexcept {
    return count_ - first_.size() - last_.size();
  }

 private:
  void complete(bool cut, std::vector<line>& done);
  void keep(const std::string& text);

  std::string partial_;
  bool passing_over_ = false;  // the rest of a line that was cut
  std::vector<std::string> ready_;
  std::uint64_t count_ = 0;
  std::vector<std::string> first_;
  std::deque<std::string> last_;
};

}  // namespace quarrow::trace_view
