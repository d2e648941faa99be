#pragma once
// What the tests of the real executable share: the private namespace and a
// fresh /var/www for every test, the start-up and shutdown lines, files with
// every byte value, exit statuses, and clients that read and send in full.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/unique_fd.hpp"
#include "support/private_namespace.hpp"
#include "support/server_process.hpp"

namespace quarrow::testing {

using namespace std::chrono_literals;
using lines_t = std::vector<std::string>;
// Lines and how often each is expected.
using line_counts = std::vector<std::pair<std::string, std::size_t>>;

inline constexpr const char* executable = QUARROW_EXECUTABLE;
inline constexpr std::chrono::milliseconds patience = 30s;
inline constexpr std::string_view file_header = "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n";
// Far more than the socket buffers of a client that does not read hold
// (a few MiB), so that its handler stays blocked in the send.
inline constexpr std::size_t stall_size = std::size_t{16} << 20;

// What every thread prints before the server waits for its first connection.
inline const line_counts start_up_lines = {
    {"start of server", 1},
    {"start client handler with id: 1", 1},
    {"start client handler with id: 2", 1},
    {"start watcher", 2},
    {"Watch loop start", 2},
    {"There is 0 sockets to watch", 2},
    {"setting to read sockets", 2},
    {"start of check_selector", 2},
    {"Binded", 1},
    {"Listening", 1},
    {"Waiting to accept", 1},
};

// The lines of the orderly stop of an idle server, from "SIGINT handled" on.
inline const line_counts idle_shutdown_lines = {
    {"SIGINT handled", 1},        {"stop command, stopping dispatcher", 1},
    {"end of server", 1},         {"Got command to stop", 2},
    {"end of check_selector", 2}, {"end client handler", 2},
    {"exit watcher", 2},
};

std::string request_for(std::string_view path);
// Every byte value, CR and LF included; each 64 KiB block carries its number.
std::string binary_content(std::size_t size);
void write_file(const std::string& path, std::string_view content);
std::string describe_status(std::optional<int> status);
bool exited_with(std::optional<int> status, int code);
bool killed_by(std::optional<int> status, int number);
std::size_t count_of(const lines_t& lines, std::string_view line);
// Index of the first `line` at or after `from`; lines.size() when absent.
std::size_t index_of(const lines_t& lines, std::string_view line, std::size_t from = 0);
std::string joined(const lines_t& lines);
// The multiset of `lines` from `from` on equals `expected`, nothing more.
void expect_exactly(const lines_t& lines, std::size_t from, const line_counts& expected);
// Waits for `fd` to be readable; false when `limit` passes first.
bool readable_within(int fd, std::chrono::milliseconds limit);
// Reads until `into` holds at least `size` bytes or the peer closes.
void read_at_least(int fd, std::string& into, std::size_t size, std::chrono::milliseconds limit);
void send_all(int fd, std::string_view bytes);
// Compares long answers without printing them whole.
void expect_same_bytes(const std::string& actual, const std::string& expected);
// Whether SIGINT is in a signal mask of /proc/<pid>/status ("ShdPnd",
// "SigBlk").
bool sigint_in(pid_t pid, std::string_view mask);
bool sigint_pending(pid_t pid);

// Polls a condition that no whole trace line shows: the kernel's view of the
// process, or a line known only by its beginning. It orders no threads.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARROW_REQUIRE_NAMESPACE();
    // The tmpfs of the namespace: tests that share a process start afresh.
    std::filesystem::remove_all("/var/www");
    std::filesystem::create_directories("/var/www");
  }

  // Starts the server and waits until every thread has set itself up.
  server_process& start(process_options options = {}) {
    server_ = std::make_unique<server_process>(executable, options);
    for (const auto& [line, times] : start_up_lines) {
      if (!server_->wait_for_line(line, patience, times)) {
        ADD_FAILURE() << "no \"" << line << "\" in:\n"
                      << joined(server_->lines()) << server_->error_text();
        break;
      }
    }
    return *server_;
  }

  // SIGINT, then the exit: status 0 and nothing on standard error.
  void stop_in_order() {
    server_->signal(SIGINT);
    const auto status = server_->wait_exit(patience);
    EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
    EXPECT_EQ(server_->error_text(), "");
  }

  std::unique_ptr<server_process> server_;
};

// The standard output of a server started with output_mode::held, read by
// the test at its own pace. fill() stuffs the pipe until it takes no more, so
// that the server's next trace write has to wait.
class held_output {
 public:
  explicit held_output(server_process& server);
  held_output(const held_output&) = delete;
  held_output& operator=(const held_output&) = delete;

  [[nodiscard]] const lines_t& lines() const noexcept { return lines_; }
  // Reads until every line of `expected` has come as often as it says.
  bool read_until(const line_counts& expected, std::chrono::milliseconds limit);
  // The same, taking at most `bytes` at a time, `gap` apart: a slow reader.
  bool read_slowly_until(const line_counts& expected, std::size_t bytes,
                         std::chrono::milliseconds gap, std::chrono::milliseconds limit);
  // Takes what the pipe holds now, without waiting.
  void take_available() { take_output(); }
  // Shrinks the pipe to a page.
  void shrink();
  // Shrinks the pipe and fills it with empty lines (which are not kept as
  // lines) until not one more byte fits.
  void fill();
  // Reads everything until the server's end of the pipe closes (it has
  // exited); false when `limit` passes first.
  bool read_to_end(std::chrono::milliseconds limit);
  // The read end, given up: closing it leaves the server without a reader.
  void close() noexcept { output_.reset(); }

 private:
  // Takes what the pipe holds, at most `most` bytes; false once the server's
  // end has closed.
  bool take_output(std::size_t most = SIZE_MAX);
  [[nodiscard]] bool holds(const line_counts& expected) const;

  unique_fd output_;  // the read end, non-blocking
  unique_fd filler_;  // a writer of the test's own into the same pipe
  pid_t pid_;
  lines_t lines_;
  std::string partial_;
};

}  // namespace quarrow::testing
