#include "facilities/trace.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "facilities/errors.hpp"
#include "facilities/line_output.hpp"

namespace quarrow {
namespace {

class stdout_sink final : public trace_sink {
 public:
  void write_line(std::span<const std::string_view> pieces) noexcept override {
    std::uint64_t lost = 0;
    {
#ifndef QUARROW_SEEDED_FAULT_MIXED_TRACE  // the fault (a test build only) writes unserialised
      const std::lock_guard held(mutex_);
#endif
      lost = output_.write(pieces);
    }
    if (lost > 0) tell_lost(lost, "took nothing for a while");
  }

  void bind() noexcept {
    const std::lock_guard held(mutex_);
    output_.bind();
  }

  [[nodiscard]] std::uint64_t lost_in_stall() noexcept {
    const std::lock_guard held(mutex_);
    return output_.lost_in_stall();
  }

  static void tell_lost(std::uint64_t lines, const char* reader) noexcept {
    try {
      report(service_error(
          "trace: " + std::to_string(lines) + " lines lost while the reader of standard output " +
          reader + " (waited " + std::to_string(output_stall_limit.count()) + " ms for it)"));
    } catch (...) {
      // Short of memory for the text: the trace goes on regardless.
    }
  }

 private:
  std::mutex mutex_;                   // one line at a time on standard output
  line_output output_{STDOUT_FILENO};  // guarded by mutex_
};

stdout_sink standard_output;
std::atomic<trace_sink*> current{&standard_output};

}  // namespace

trace_sink* set_trace_sink(trace_sink* sink) noexcept {
  return current.exchange(sink != nullptr ? sink : &standard_output);
}

void trace(std::string_view line) noexcept {
  const std::string_view pieces[] = {line};
  current.load()->write_line(pieces);
}

void trace(std::initializer_list<std::string_view> pieces) noexcept {
  current.load()->write_line(std::span(pieces.begin(), pieces.size()));
}

void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept {
  line_output(fd).write(pieces);
}

void bind_trace_output() noexcept { standard_output.bind(); }

void report_lost_trace() noexcept {
  if (const std::uint64_t lost = standard_output.lost_in_stall(); lost > 0)
    stdout_sink::tell_lost(lost, "had taken nothing since");
}

}  // namespace quarrow
