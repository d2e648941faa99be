#pragma once
// Standard output, and standard error when asked, moved onto one pipe for
// the life of the object, with the trace sent to standard output: for tests
// of the trace as its reader sees it, and of what comes before what.

#include <string>
#include <string_view>

#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::testing {

class stdout_on_pipe {
 public:
  enum class streams { output, output_and_error };

  explicit stdout_on_pipe(streams moved = streams::output);
  ~stdout_on_pipe() { restore(); }
  stdout_on_pipe(const stdout_on_pipe&) = delete;
  stdout_on_pipe& operator=(const stdout_on_pipe&) = delete;

  // Writes this thread's gathered trace and puts the streams back; once the
  // threads that wrote have ended, the pipe then reaches its end.
  void restore();
  [[nodiscard]] const unique_fd& reader() const { return reader_; }

  // Adds what the pipe holds now to what was read, without waiting.
  const std::string& read_now();
  // Reads until what was read holds `part`, waiting at most `limit_ms`.
  bool read_until(std::string_view part, int limit_ms = 10000);
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  unique_fd reader_, saved_output_, saved_error_;
  trace_sink* previous_sink_ = nullptr;
  std::string text_;
};

// What `from` holds within `limit_ms`: "" at the end of the stream; raises
// std::runtime_error when nothing comes in time.
std::string read_some(const unique_fd& from, int limit_ms = 10000);

}  // namespace quarrow::testing
