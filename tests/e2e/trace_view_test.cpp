// quarrow-trace on the real server's trace: the server runs in the private
// namespace with its standard output piped into the view, serves a few
// requests and stops on SIGINT; the view gets a SIGINT too, as both do from
// a terminal's Ctrl-C, reads on to the end of the trace and closes with its
// summary. Every row must be in the lane of its thread kind, the contents
// and requests escaped, and the counts right.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::testing {
namespace {

constexpr const char* view_executable = QUARROW_TRACE_VIEW_EXECUTABLE;

// The view as a child process reading `input`, its standard output drained
// by a thread of the test.
class view_process {
 public:
  view_process(const std::vector<std::string>& arguments, int input) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw_socket_error(errno);
    unique_fd read_end(ends[0]);
    unique_fd write_end(ends[1]);
    std::vector<char*> argv{const_cast<char*>(view_executable)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw_socket_error(errno);
    if (pid_ == 0) {
      ::dup2(input, STDIN_FILENO);
      ::dup2(write_end.get(), STDOUT_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(view_executable, argv.data());
      ::_exit(127);
    }
    write_end.reset();
    reader_ = std::thread([this, out = std::move(read_end)] { drain(out.get()); });
  }
  ~view_process() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  view_process(const view_process&) = delete;
  view_process& operator=(const view_process&) = delete;

  void signal(int number) const { ::kill(pid_, number); }

  // Waits until the output holds `text` `times` times.
  bool wait_for(const std::string& text, std::size_t times, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t found = 0;
      for (std::size_t at = output_.find(text); at != std::string::npos;
           at = output_.find(text, at + 1))
        ++found;
      return found >= times;
    });
  }

  // The exit status, once the output has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  std::string output() {
    const std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  void drain(int fd) {
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      const std::lock_guard lock(mutex_);
      if (got <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      output_.append(buffer.data(), static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;  // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread reader_;
};

std::vector<std::string> rows_of(const std::string& output) {
  std::vector<std::string> rows;
  std::istringstream lines(output);
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  return rows;
}

std::size_t rows_equal_to(const std::vector<std::string>& rows, const std::string& row) {
  return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), row));
}

std::string every_byte_twice() {
  std::string bytes;
  for (int round = 0; round < 2; ++round)
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

const std::string guide = "\u2502 ";

TEST_F(e2e, the_real_trace_through_the_view_shows_lanes_safe_bytes_and_counts) {
  write_file("/var/www/index.html", "<html>\x1b]0;owned\x07</html>\n");
  write_file("/var/www/bytes.bin", every_byte_twice());
  std::filesystem::create_directories("/var/www/sub");

  server_process server(executable, process_options{.output = output_mode::held});
  unique_fd trace = server.take_output();
  view_process view({"--lanes=prefix", "--colour=never"}, trace.get());
  trace.reset();
  ASSERT_TRUE(view.wait_for("listener   " + guide + "Waiting to accept\n", 1, patience))
      << view.output();

  for (const char* path : {"/", "/bytes.bin", "/missing", "/sub/"})
    (void)http_exchange(6666, request_for(path), patience);
  ASSERT_TRUE(view.wait_for("handler    " + guide + "Clos", 4 + 2, patience)) << view.output();
  // Ctrl-C in a terminal: both get SIGINT. The view reads on to the end.
  view.signal(SIGINT);
  ASSERT_TRUE(view.wait_for("SIGINT again to stop now", 1, patience)) << view.output();
  server.signal(SIGINT);
  const auto server_status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(server_status, 0)) << describe_status(server_status);
  const auto view_status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(view_status, 0)) << describe_status(view_status);

  const std::string output = view.output();
  const std::vector<std::string> rows = rows_of(output);
  // Nothing raw: printable ASCII, the guides, the ellipses and the line
  // feeds only.
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output.compare(i, 3, "\u2502") == 0 || output.compare(i, 3, "\u2026") == 0) {
      i += 2;
      continue;
    }
    const auto byte = static_cast<unsigned char>(output[i]);
    ASSERT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\n')
        << "byte " << int{byte} << " at " << i;
  }
  // Every trace row is in the lane of a thread kind: none in `other`.
  const std::size_t summary = output.find("quarrow-trace: end of input");
  ASSERT_NE(summary, std::string::npos) << output;
  const std::vector<std::string> trace_rows = rows_of(output.substr(0, summary));
  for (const auto& row : trace_rows) {
    if (row.starts_with("quarrow-trace: SIGINT")) continue;
    const bool in_a_lane =
        row.starts_with("listener   " + guide) || row.starts_with("SIGINT     " + guide) ||
        row.starts_with("dispatcher " + guide) || row.starts_with("watcher    " + guide) ||
        row.starts_with("handler    " + guide);
    EXPECT_TRUE(in_a_lane) << row;
  }
  const line_counts expected_rows = {
      {"listener   " + guide + "start of server", 1},
      {"listener   " + guide + "Accepted", 4},
      {"listener   " + guide + "end of server", 1},
      {"SIGINT     " + guide + "SIGINT handled", 1},
      {"dispatcher " + guide + "dispatch command", 4},
      {"dispatcher " + guide + "stop command, stopping dispatcher", 1},
      {"watcher    " + guide + "start watcher", 2},
      {"watcher    " + guide + "Sending command to client handler", 4},
      {"watcher    " + guide + "exit watcher", 2},
      {"handler    " + guide + "start client handler with id: 1", 1},
      {"handler    " + guide + "Got command to execute", 4},
      {"handler    " + guide + "GET Command: GET /bytes.bin HTTP/1.0\\r\\n\\r\\n", 1},
      {"handler    " + guide + "Contents: [24 bytes] <html>\\x1B]0;owned\\x07</html>\\n", 1},
      {"handler    " + guide +
           "Contents: [512 bytes] \\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0B\\x0C\\r"
           "\\x0E\\x0F\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1A\\x1B\\x1C\\x1D\\x1E"
           "\\x1F\u2026",
       1},
      {"handler    " + guide + "Closed socket", 2},
      {"handler    " + guide + "Closing socket", 2},
  };
  for (const auto& [row, times] : expected_rows)
    EXPECT_EQ(rows_equal_to(trace_rows, row), times) << row;

  const std::vector<std::string> summary_rows = rows_of(output.substr(summary));
  const auto count_row = [&](const std::string& name) {
    for (const auto& row : summary_rows) {
      if (row.starts_with("  " + name)) return std::stoull(row.substr(2 + name.size()));
    }
    return ~0ULL;
  };
  EXPECT_EQ(count_row("accepted"), 4U) << output.substr(summary);
  EXPECT_EQ(count_row("queued, both handlers busy"), 0U);
  EXPECT_EQ(count_row("handed over later"), 0U);
  EXPECT_EQ(count_row("answered"), 4U);
  EXPECT_EQ(output.find("lines of no thread kind", summary), std::string::npos);
}

}  // namespace
}  // namespace quarrow::testing
