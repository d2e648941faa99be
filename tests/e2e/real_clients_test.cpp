// The real executable against what real clients and their parents do:
// requests longer than the one read or sent in pieces, a trace reader that
// goes away or reads late, a start with few descriptors to spare, with its
// standard streams closed, or with a limit on the size of the files it writes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/errors.hpp"

namespace quarrow::testing {
namespace {

struct client_view {
  std::string bytes;
  bool reset = false;  // the answer ended in a reset, not an end of file
};

// Sends `writes` on a new connection, `gap` apart, then reads to the end.
client_view fetch_in_writes(const std::vector<std::string>& writes, std::chrono::milliseconds gap) {
  const unique_fd socket = connect_loopback();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    send_all(socket.get(), writes[i]);
  }
  client_view seen;
  std::string buffer(1 << 16, '\0');
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable_within(socket.get(), 100ms)) continue;
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got == 0) return seen;
    if (got < 0) {
      seen.reset = errno == ECONNRESET;
      return seen;
    }
    seen.bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ADD_FAILURE() << "no end of the answer within the time limit";
  return seen;
}

TEST_F(e2e, answers_arrive_whole_and_end_cleanly_when_the_request_outruns_the_one_read) {
  const std::string small = binary_content(1000);
  const std::string large = binary_content(std::size_t{64} << 20);
  write_file("/var/www/small.bin", small);
  write_file("/var/www/large.bin", large);
  start();
  const std::string cookie = "Cookie: " + std::string(5000, 'c') + "\r\n";
  struct sending {
    std::string name;
    std::vector<std::string> writes;  // "{path}" stands for the file's path
  };
  const sending ways[] = {
      {"a 5000-byte header", {"GET {path} HTTP/1.0\r\n" + cookie + "\r\n"}},
      {"request line and headers 50 ms apart",
       {"GET {path} HTTP/1.0\r\n", "Host: localhost\r\nUser-Agent: test\r\n\r\n"}},
  };
  const std::pair<std::string, const std::string*> files[] = {{"/small.bin", &small},
                                                              {"/large.bin", &large}};
  for (const auto& way : ways) {
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(way.name + " for " + path);
      std::vector<std::string> writes = way.writes;
      for (auto& write : writes) {
        if (const auto at = write.find("{path}"); at != std::string::npos)
          write.replace(at, 6, path);
      }
      const client_view seen = fetch_in_writes(writes, 50ms);
      EXPECT_FALSE(seen.reset) << "after " << seen.bytes.size() << " bytes";
      expect_same_bytes(seen.bytes, std::string(file_header) + *content);
    }
  }
  stop_in_order();
}

// Requests served one after another, each answered in full, then the orderly
// stop: exit status 0 and nothing on standard error.
void expect_serves_and_stops(server_process& server, int requests, std::string_view page) {
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(http_exchange(6666, request_for("/"), patience),
              std::string(file_header) + std::string(page));
  }
  server.signal(SIGINT);
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_EQ(server.error_text(), "");
}

TEST_F(e2e, trace_reader_that_goes_away_costs_only_the_trace) {
  write_file("/var/www/index.html", "<p>still here</p>");
  server_process server(executable, {.output = output_mode::held});
  held_output output(server);
  ASSERT_TRUE(output.read_until(start_up_lines, patience)) << joined(output.lines());
  output.close();
  expect_serves_and_stops(server, 3, "<p>still here</p>");
}

// Every line that one served request and the orderly stop can print, but the
// contents and the echoed request.
const std::set<std::string, std::less<>> fixed_lines = {
    "Waiting to accept",
    "Accepted",
    "dispatch command",
    "Handled by listener",
    "Socket consumed by client handler",
    "end of check_selector",
    "Watch loop end",
    "Watch loop start",
    "There is 0 sockets to watch",
    "There is 1 sockets to watch",
    "setting to read sockets",
    "start of check_selector",
    "Sending command to client handler",
    "Got command to execute",
    "Kind: ORDINARY_FILE",
    "Full path: '/var/www/page.txt'",
    "Handle_File start",
    "Path:   /var/www/page.txt",
    "File opened",
    "Root path: /var/www/var/www/page.txt",
    "Closed file",
    "Closed socket",
    "SIGINT handled",
    "stop command, stopping dispatcher",
    "end of server",
    "Got command to stop",
    "end client handler",
    "exit watcher",
};

// Whether every line from `from` on is one that the trace prints whole: a
// line cut short or run into the next would not be among them.
void expect_whole_lines(const lines_t& lines, std::size_t from, const std::set<std::string>& also) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE(fixed_lines.contains(line) || also.contains(line))
        << "a cut or glued line: " << line.substr(0, 200);
  }
}

// A page of at least `size` bytes without line feeds, so that its contents
// line stays one line.
std::string letters(std::size_t size) {
  std::string page;
  while (page.size() < size) page += "0123456789abcdefghijklmnopqrstuvwxyz";
  return page;
}

TEST_F(e2e, non_blocking_trace_that_fills_up_is_waited_on_and_loses_no_line) {
  // Many times what the pipe holds (a page, from shrink()).
  const std::string page = letters(std::size_t{1} << 20);
  write_file("/var/www/page.txt", page);
  server_process server(executable, {.output = output_mode::held, .nonblocking_output = true});
  held_output output(server);
  ASSERT_TRUE(output.read_until(start_up_lines, patience)) << joined(output.lines());
  const std::size_t started = output.lines().size();
  output.shrink();

  std::string answer;
  std::thread client([&] { answer = http_exchange(6666, request_for("/page.txt"), patience); });
  ASSERT_TRUE(output.read_until({{"Closed socket", 1}}, patience)) << joined(output.lines());
  client.join();
  EXPECT_EQ(answer, std::string(file_header) + page);
  server.signal(SIGINT);
  ASSERT_TRUE(output.read_to_end(patience));
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);

  const lines_t& lines = output.lines();
  const std::string size = "File size:  " + std::to_string(page.size());
  const std::string count =
      "Odczytano: " + std::to_string(request_for("/page.txt").size()) + " znakow";
  const std::string contents = "Contents: " + page + "\r";
  expect_whole_lines(lines, started,
                     {contents, size, count, "GET Command: GET /page.txt HTTP/1.0\r", "\r"});
  EXPECT_EQ(count_of(lines, contents), 1U);
  EXPECT_EQ(count_of(lines, size), 2U);
  EXPECT_EQ(count_of(lines, "exit watcher"), 2U);
}

TEST_F(e2e, start_with_few_descriptors_fails_loudly_or_serves_fully) {
  write_file("/var/www/index.html", "<p>home</p>");
  for (rlim_t limit = 9; limit <= 13; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    server_process server(executable, {.output = output_mode::drained, .descriptor_limit = limit});
    std::optional<int> ended;
    ASSERT_TRUE(eventually(
        [&] { return server.count("Waiting to accept") > 0 || (ended = server.wait_exit(0ms)); },
        patience));
    if (ended) {
      EXPECT_TRUE(exited_with(ended, 1)) << describe_status(ended);
      EXPECT_NE(server.error_text(), "");
      EXPECT_EQ(server.count("Listening"), 0U) << joined(server.lines());
      continue;
    }
    // Listening means that every thread has started.
    for (const auto& [line, times] : start_up_lines) {
      EXPECT_EQ(server.count(line), times) << line;
    }
    std::string answer;
    try {
      answer = http_exchange(6666, request_for("/"), patience);
    } catch (const socket_error& failure) {
      answer = failure.what();  // a connection shed for want of descriptors
    }
    if (answer != std::string(file_header) + "<p>home</p>") {
      // No descriptor was left for the connection or its file: the server
      // said so and goes on.
      EXPECT_TRUE(server.error_text().find("[24] ") != std::string::npos)
          << answer << server.error_text();
    }
    server.signal(SIGINT);
    const auto status = server.wait_exit(patience);
    EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  }
}

// Whether the port takes connections within the limit: for a server whose
// trace cannot be watched.
bool listening_within(std::chrono::milliseconds limit) {
  return eventually(
      [] {
        try {
          (void)connect_loopback();
          return true;
        } catch (const socket_error&) {
          return false;
        }
      },
      limit);
}

TEST_F(e2e, start_with_standard_input_and_output_closed_serves_and_stops_in_order) {
  write_file("/var/www/index.html", "<p>home</p>");
  process_options closed;
  closed.output = output_mode::closed;
  server_process server(executable, closed);
  ASSERT_TRUE(listening_within(patience));
  expect_serves_and_stops(server, 3, "<p>home</p>");
}

TEST_F(e2e, trace_past_the_file_size_limit_loses_its_lines_and_serving_goes_on) {
  write_file("/var/www/index.html", "<p>home</p>");
  const std::string trace_file = "/var/www/trace.txt";
  process_options limited;
  limited.output = output_mode::file;
  limited.output_path = trace_file;
  // About a request and a half of trace: the limit is reached on the second.
  const rlim_t limit = 1500;
  limited.file_size_limit = limit;
  server_process server(executable, limited);
  ASSERT_TRUE(listening_within(patience));
  expect_serves_and_stops(server, 5, "<p>home</p>");
  EXPECT_EQ(std::filesystem::file_size(trace_file), limit);
}

const std::string lost_since =
    "lines lost while the reader of standard output had taken nothing since";
const std::string lost_for_a_while =
    "lines lost while the reader of standard output took nothing for a while";
const std::string page_answer = std::string(file_header) + "<p>page</p>";

// The reader takes the start-up lines and then stops: not one more byte fits.
void read_start_up_then_stop(held_output& output) {
  ASSERT_TRUE(output.read_until(start_up_lines, patience)) << joined(output.lines());
  ASSERT_NO_FATAL_FAILURE(output.fill());
}

// The reader stops for good (a pager whose user stopped scrolling): the
// trace waits for it once, for its limit, then loses its lines at once; every
// request is answered, SIGINT still stops the server in order, and standard
// error tells how many lines were lost.
TEST_F(e2e, trace_reader_that_stops_costs_one_short_wait_and_sigint_still_stops_in_order) {
  write_file("/var/www/page.txt", "<p>page</p>");
  server_process server(executable, {.output = output_mode::held});
  held_output output(server);
  ASSERT_NO_FATAL_FAILURE(read_start_up_then_stop(output));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(http_exchange(6666, request_for("/page.txt"), patience), page_answer);
  }
  server.signal(SIGINT);
  // The trace stalled long before: the stop does not wait for it again.
  const auto status = server.wait_exit(10s);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_NE(server.error_text().find(lost_since), std::string::npos) << server.error_text();
}

// The field of /proc/PID/stat that names the controlling terminal (0: none).
std::string controlling_terminal(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state, parent, group, session, terminal;
  fields >> state >> parent >> group >> session >> terminal;
  return terminal;
}

// A terminal whose reader stops (a stalled ssh session) takes what fits in
// its buffer and then blocks a write though its poll says there is room: the
// trace waits for it once, for its limit, like for a pipe; a file whose
// contents line is far larger than that buffer is answered whole, SIGINT
// still stops the server in order, and the terminal never became the
// server's controlling one.
TEST_F(e2e, trace_on_a_terminal_that_stops_reading_costs_one_short_wait) {
  const std::string content = binary_content(300'000);
  write_file("/var/www/large.bin", content);
  server_process server(executable, {.output = output_mode::terminal});
  held_output output(server);
  ASSERT_TRUE(output.read_until(start_up_lines, patience)) << joined(output.lines());
  EXPECT_EQ(http_exchange(6666, request_for("/large.bin"), patience),
            std::string(file_header) + content);
  EXPECT_EQ(http_exchange(6666, request_for("/large.bin"), patience),
            std::string(file_header) + content);
  EXPECT_EQ(controlling_terminal(server.pid()), "0");
  server.signal(SIGINT);
  const auto status = server.wait_exit(10s);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_NE(server.error_text().find(lost_since), std::string::npos) << server.error_text();
}

// The reader comes back after a stall: the lines from then on arrive whole,
// and standard error tells how many were lost meanwhile.
TEST_F(e2e, trace_reader_back_after_a_stall_gets_whole_lines_and_the_count_of_those_lost) {
  write_file("/var/www/page.txt", "<p>page</p>");
  server_process server(executable, {.output = output_mode::held});
  held_output output(server);
  ASSERT_NO_FATAL_FAILURE(read_start_up_then_stop(output));
  EXPECT_EQ(http_exchange(6666, request_for("/page.txt"), patience), page_answer);
  output.take_available();  // the reader is back, and reads on
  const std::size_t back = output.lines().size();
  std::string answer;
  std::thread client([&] { answer = http_exchange(6666, request_for("/page.txt"), patience); });
  EXPECT_TRUE(output.read_until({{"Closed socket", 1}}, patience)) << joined(output.lines());
  client.join();
  EXPECT_EQ(answer, page_answer);
  ASSERT_TRUE(eventually(
      [&] { return server.error_text().find(lost_for_a_while) != std::string::npos; }, patience))
      << server.error_text();
  server.signal(SIGINT);
  ASSERT_TRUE(output.read_to_end(patience));
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  const std::string count =
      "Odczytano: " + std::to_string(request_for("/page.txt").size()) + " znakow";
  expect_whole_lines(output.lines(), back,
                     {count, "File size:  11", "GET Command: GET /page.txt HTTP/1.0\r", "\r",
                      "Contents: <p>page</p>\r"});
  EXPECT_EQ(count_of(output.lines(), "exit watcher"), 2U);
  EXPECT_EQ(server.error_text().find(lost_since), std::string::npos) << "the stall had ended";
}

// A reader that reads slowly but steadily, a little at a time with pauses
// well within the limit, loses nothing, the long contents line included.
TEST_F(e2e, trace_reader_that_reads_slowly_but_steadily_loses_no_line) {
  const std::string page = letters(std::size_t{32} << 10);
  write_file("/var/www/page.txt", page);
  server_process server(executable, {.output = output_mode::held});
  held_output output(server);
  ASSERT_TRUE(output.read_until(start_up_lines, patience)) << joined(output.lines());
  const std::size_t started = output.lines().size();
  output.shrink();
  std::string answer;
  std::thread client([&] { answer = http_exchange(6666, request_for("/page.txt"), patience); });
  EXPECT_TRUE(output.read_slowly_until({{"Closed socket", 1}}, 2048, 100ms, patience))
      << joined(output.lines());
  client.join();
  EXPECT_EQ(answer, std::string(file_header) + page);
  server.signal(SIGINT);
  ASSERT_TRUE(output.read_to_end(patience));
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_EQ(count_of(output.lines(), "Contents: " + page + "\r"), 1U);
  const std::string count =
      "Odczytano: " + std::to_string(request_for("/page.txt").size()) + " znakow";
  expect_whole_lines(output.lines(), started,
                     {count, "File size:  " + std::to_string(page.size()),
                      "GET Command: GET /page.txt HTTP/1.0\r", "\r", "Contents: " + page + "\r"});
  EXPECT_EQ(server.error_text(), "");
}

}  // namespace
}  // namespace quarrow::testing
