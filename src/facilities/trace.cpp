#include "facilities/trace.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "facilities/errors.hpp"
#include "facilities/line_output.hpp"

// The build says whether lines are gathered (the CMake option QUARROW_TRACE_GATHER).
#ifndef QUARROW_TRACE_GATHER
#error "QUARROW_TRACE_GATHER (0 or 1) comes from the build"
#endif

namespace quarrow {
namespace {

std::atomic<bool> gathering{QUARROW_TRACE_GATHER != 0};

// One thread's lines for standard output, copied in, each with its line
// feed, until the thread writes them.
class thread_lines {
 public:
  thread_lines() noexcept = default;
  // A thread that ends writes what it has left.
  ~thread_lines();
  thread_lines(const thread_lines&) = delete;
  thread_lines& operator=(const thread_lines&) = delete;

  // Copies the line in; false when it would pass the bounds, and is to go
  // out at once with the others.
  bool take(std::span<const std::string_view> pieces) noexcept {
    std::size_t size = 1;
    for (const auto piece : pieces) size += piece.size();
    if (lines_ == trace_gather_lines || size > trace_gather_bytes - used_) return false;
    if (bytes_ == nullptr && !make_room()) return false;
    for (const auto piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(bytes_.get() + used_, piece.data(), piece.size());
      used_ += piece.size();
    }
    bytes_[used_++] = '\n';
    ends_[lines_++] = used_;
    return true;
  }

  [[nodiscard]] bool empty() const noexcept { return lines_ == 0; }
  [[nodiscard]] line_output::gathered_lines lines() const noexcept {
    return {{bytes_.get(), used_}, {ends_.data(), lines_}};
  }
  void clear() noexcept { used_ = lines_ = 0; }

 private:
  // Short of memory, the thread's lines go out one by one.
  bool make_room() noexcept {
    try {
      bytes_ = std::make_unique_for_overwrite<char[]>(trace_gather_bytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Taken when the thread first traces, and never zeroed: a thread's lines
  // touch only as many of its pages as they fill, and a thread that is
  // started without tracing (or with gathering off) none. Held in the
  // thread's own storage, all of it would be zeroed for every new thread.
  std::unique_ptr<char[]> bytes_;
  std::array<std::size_t, trace_gather_lines> ends_{};
  std::size_t used_ = 0;
  std::size_t lines_ = 0;
};

thread_local thread_lines this_threads_lines;

class stdout_sink final : public trace_sink {
 public:
  void write_line(std::span<const std::string_view> pieces) noexcept override {
    if (gathering.load(std::memory_order_relaxed) && this_threads_lines.take(pieces)) return;
    write_out(this_threads_lines, pieces);
  }

  // Never copied: out at once, from where it lies, after what was gathered.
  void write_mapped_line(std::span<const std::string_view> pieces) noexcept override {
    write_out(this_threads_lines, pieces);
  }

  // The thread's gathered lines, and `pieces` as one more line after them.
  void write_out(thread_lines& gathered, std::span<const std::string_view> pieces) noexcept {
    write_serialised(gathered, [&] { return output_.write(gathered.lines(), pieces); });
  }

  void flush(thread_lines& gathered) noexcept {
    if (gathered.empty()) return;
    write_serialised(gathered, [&] { return output_.write(gathered.lines()); });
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
  // One write at a time; the gathered lines are emptied before a report of
  // lost ones, which flushes this thread's trace first.
  template <typename Write>
  void write_serialised(thread_lines& gathered, Write write) noexcept {
    std::uint64_t lost = 0;
    {
#ifndef QUARROW_SEEDED_FAULT_MIXED_TRACE  // the fault (a test build only) writes unserialised
      const std::lock_guard held(mutex_);
#endif
      lost = write();
    }
    gathered.clear();
    if (lost > 0) tell_lost(lost, "took nothing for a while");
  }

  std::mutex mutex_;                   // one write at a time on standard output
  line_output output_{STDOUT_FILENO};  // guarded by mutex_
};

stdout_sink standard_output;
std::atomic<trace_sink*> current{&standard_output};

thread_lines::~thread_lines() { standard_output.flush(*this); }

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

void trace(std::string_view before, mapped_piece mapped, std::string_view after) noexcept {
  const std::string_view pieces[] = {before, mapped.bytes, after};
  current.load()->write_mapped_line(pieces);
}

void flush_trace() noexcept { standard_output.flush(this_threads_lines); }

bool trace_gathered() noexcept { return !this_threads_lines.empty(); }

bool trace_gathering() noexcept { return gathering.load(); }

void set_trace_gathering(bool on) noexcept { gathering.store(on); }

void write_line_to(int fd, std::span<const std::string_view> pieces) noexcept {
  line_output(fd).write(pieces);
}

void bind_trace_output() noexcept { standard_output.bind(); }

void report_lost_trace() noexcept {
  flush_trace();
  if (const std::uint64_t lost = standard_output.lost_in_stall(); lost > 0)
    stdout_sink::tell_lost(lost, "had taken nothing since");
}

}  // namespace quarrow
