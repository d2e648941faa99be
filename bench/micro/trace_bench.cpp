// The trace of one request for a file of 1 KiB, as the server's threads
// write it: its 32 lines, with the places between them where a thread
// writes what it has gathered (a wait, a send, a close, the end of a body).
// Standard output goes to a file (on /tmp, as a service's log would) or to
// /dev/null; the lines are gathered or written one by one
// (set_trace_gathering). One thread writes them all: what is measured is
// the trace's own cost, without the hand-offs between the threads.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"

namespace {

using quarrow::trace;
using quarrow::unique_fd;

const std::string contents(1024, 'q');

// Each thread's steps of one request, in an order they may take.
void one_request() {
  // The listener.
  trace("Accepted");
  quarrow::flush_trace();  // the call of `dispatch`
  trace("Handled by listener");
  trace("Waiting to accept");
  quarrow::flush_trace();  // its select
  // The dispatcher.
  trace("dispatch command");
  quarrow::flush_trace();  // the offer to a handler
  // The handler.
  trace("Socket consumed by client handler");
  quarrow::flush_trace();  // its wait
  for (const std::string_view line :
       {"Got command to execute", "Odczytano: 27 znakow",
        "GET Command: GET /f1024 HTTP/1.0\r\n\r\n", "Kind: ORDINARY_FILE",
        "Full path: '/var/www/f1024'", "Handle_File start", "Path:   /var/www/f1024",
        "File size:  1024", "File opened"})
    trace(line);
  quarrow::flush_trace();  // the first row
  trace({"Root path: ", "/var/www", "/var/www/f1024"});
  trace({"File size: ", " 1024"});
  trace("Contents: ", quarrow::mapped_piece{contents}, "\r\n");
  trace("Closed file");
  quarrow::flush_trace();  // the close
  trace("Closed socket");
  quarrow::flush_trace();  // the end of the body
  // The watcher.
  for (const std::string_view line :
       {"end of check_selector", "Watch loop end", "Watch loop start",
        "There is 1 sockets to watch", "setting to read sockets", "start of check_selector"})
    trace(line);
  quarrow::flush_trace();  // its select
  trace("end of check_selector");
  trace("Sending command to client handler");
  quarrow::flush_trace();  // the call of `command`
  for (const std::string_view line :
       {"Watch loop end", "Watch loop start", "There is 0 sockets to watch",
        "setting to read sockets", "start of check_selector"})
    trace(line);
  quarrow::flush_trace();  // its select
}

// Standard output on `path` while the object lives; the real one after.
class stdout_on {
 public:
  explicit stdout_on(const std::string& path)
      : target_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (!target_ || !saved_ || ::dup2(target_.get(), STDOUT_FILENO) < 0)
      throw std::runtime_error("standard output on " + path);
  }
  ~stdout_on() {
    quarrow::flush_trace();
    ::dup2(saved_.get(), STDOUT_FILENO);
  }
  stdout_on(const stdout_on&) = delete;
  stdout_on& operator=(const stdout_on&) = delete;

 private:
  unique_fd target_, saved_;
};

// state.range(0): 1 to gather the lines, 0 to write each alone;
// state.range(1): 1 for a file, 0 for /dev/null.
void BM_request_trace(benchmark::State& state) {
  const bool was_gathering = quarrow::trace_gathering();
  quarrow::set_trace_gathering(state.range(0) != 0);
  const std::string path = state.range(1) != 0
                               ? (std::filesystem::temp_directory_path() /
                                  ("quarrow-trace-bench-" + std::to_string(::getpid())))
                                     .string()
                               : "/dev/null";
  {
    const stdout_on redirected(path);
    for (auto _ : state) one_request();
  }
  if (state.range(1) != 0) std::filesystem::remove(path);
  quarrow::set_trace_gathering(was_gathering);
}
BENCHMARK(BM_request_trace)->ArgNames({"gathered", "file"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
