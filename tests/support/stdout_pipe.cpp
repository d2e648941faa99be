/*
 * Points standard output, and standard error if asked, at a pipe that the same object reads. The
 * constructor saves the real descriptors and restore() puts them back, while read_now() and
 * read_until() gather the pipe's bytes in text_. No thread drains the pipe, so once it is full a
 * blocking writer waits until the test reads.
 */
#include "support/stdout_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace quarrow::testing {
namespace {

// Returns a close-on-exec duplicate of what `stream` referred to. The descriptor that dup2 makes
// lacks that flag, so a child process inherits the pipe as its `stream`.
unique_fd moved_onto(int stream, const unique_fd& writer) {
  unique_fd saved(::fcntl(stream, F_DUPFD_CLOEXEC, 0));
  if (!saved || ::dup2(writer.get(), stream) != stream) throw std::runtime_error("dup2");
  return saved;
}

}  // namespace

stdout_on_pipe::stdout_on_pipe(streams moved) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  reader_ = unique_fd(ends[0]);
  const unique_fd writer(ends[1]);
  // What this thread traced before belongs to the real standard output.
  flush_trace();
  std::fflush(stdout);
  saved_output_ = moved_onto(STDOUT_FILENO, writer);
  if (moved == streams::output_and_error) saved_error_ = moved_onto(STDERR_FILENO, writer);
  previous_sink_ = set_trace_sink(nullptr);
}

void stdout_on_pipe::restore() {
  // An empty saved_output_ means the streams are already back, so the destructor can follow an
  // explicit restore().
  if (!saved_output_) return;
  flush_trace();
  set_trace_sink(previous_sink_);
  ::dup2(saved_output_.get(), STDOUT_FILENO);
  saved_output_.reset();
  if (saved_error_) {
    ::dup2(saved_error_.get(), STDERR_FILENO);
    saved_error_.reset();
  }
}

const std::string& stdout_on_pipe::read_now() {
  for (;;) {
    pollfd ready{reader_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return text_;
    char buffer[65536];
    const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
    if (n <= 0) return text_;
    text_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool stdout_on_pipe::read_until(std::string_view part, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (text_.find(part) == std::string::npos) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{reader_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) continue;
    const std::size_t before = text_.size();
    // An end of the stream with nothing more read: no writer is left.
    if (read_now().size() == before && (ready.revents & POLLHUP) != 0) return false;
  }
  return true;
}

// Does a single read, so at most 65536 bytes come back and longer output takes further calls.
std::string read_some(const unique_fd& from, int limit_ms) {
  pollfd ready{from.get(), POLLIN, 0};
  if (::poll(&ready, 1, limit_ms) != 1) throw std::runtime_error("nothing to read in time");
  std::string data(65536, '\0');
  const ssize_t n = ::read(from.get(), data.data(), data.size());
  if (n < 0) throw std::runtime_error("read failed");
  data.resize(static_cast<std::size_t>(n));
  return data;
}

}  // namespace quarrow::testing
