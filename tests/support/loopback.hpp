#pragma once
// Connected TCP pairs over the loopback interface, the client ends driven by
// the test, the server ends handed to the threads under test; and a trace
// sink that remembers which thread wrote each line, and when.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::testing {

using namespace std::chrono_literals;

struct connection {
  unique_fd client;
  unique_fd server;
};

// A listening socket on 127.0.0.1 with a port of the kernel's choosing.
class loopback {
 public:
  loopback();
  // A small `client_buffer` (bytes) makes the server side block on a large
  // answer until the client reads.
  connection connect(int client_buffer = 0);

 private:
  unique_fd listener_;
  int port_ = 0;
};

void send_text(int fd, std::string_view text);
// Everything the peer sends until it closes, or resets the connection; fails
// the test at the limit.
std::string read_to_end(int fd, std::chrono::milliseconds limit = 10s);
// The same, and whether the end was a reset rather than an end of file.
struct received_stream {
  std::string bytes;
  bool reset = false;
};
received_stream read_to_close(int fd, std::chrono::milliseconds limit = 10s);
bool becomes_readable(int fd, std::chrono::milliseconds limit = 10s);
// True while `fd` names an open descriptor.
bool is_open(int fd);
// Resets the connection instead of closing it in order.
void reset(unique_fd& fd);

struct traced_line {
  std::string text;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
  std::string thread_name;  // as the server names its threads ("handler 1")
};

class tagged_trace final : public trace_sink {
 public:
  tagged_trace();
  ~tagged_trace() override;
  tagged_trace(const tagged_trace&) = delete;
  tagged_trace& operator=(const tagged_trace&) = delete;

  void write_line(std::span<const std::string_view> pieces) noexcept override;

  [[nodiscard]] std::vector<traced_line> lines() const;
  [[nodiscard]] std::size_t count(std::string_view text) const;
  // Waits until `text` has been traced `times` times; the last of them.
  std::optional<traced_line> wait_for(std::string_view text, std::size_t times = 1,
                                      std::chrono::milliseconds limit = 10s) const;
  // Position in lines() of the `nth` (from 1) occurrence of `text`, if any.
  [[nodiscard]] std::optional<std::size_t> position(std::string_view text,
                                                    std::size_t nth = 1) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<traced_line> lines_;  // guarded by mutex_
  trace_sink* previous_;
};

}  // namespace quarrow::testing
