// quarrow-trace on the real server's trace: the server runs in the private
// namespace with its standard output piped into the view, serves a few
// requests and stops on SIGINT; the view gets a SIGINT too, as both do from
// a terminal's Ctrl-C, reads on to the end of the trace and closes with its
// summary. Every row must be in the lane of its thread kind, the contents
// and requests escaped, and the counts right.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "view_process.hpp"

namespace quarrow::testing {
namespace {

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
  view_process view({.arguments = {"--lanes=prefix", "--colour=never"}, .input = trace.get()});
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

  EXPECT_EQ(summary_count(output, "accepted"), 4U) << output.substr(summary);
  EXPECT_EQ(summary_count(output, "queued, both handlers busy"), 0U);
  EXPECT_EQ(summary_count(output, "handed over later"), 0U);
  EXPECT_EQ(summary_count(output, "answered"), 4U);
  EXPECT_EQ(output.find("lines of no thread kind", summary), std::string::npos);
}

// `quarrow-trace -- COMMAND`: the view starts the server itself, reads its
// standard output as the trace and its standard error apart.

const std::vector<std::string> view_of_server = {"--lanes=prefix", "--colour=never", "--",
                                                 executable};

// Sends `request` and reads until the server closes or resets the
// connection: an answer that fails may end either way.
void exchange_ending_anyhow(std::string_view request) {
  unique_fd socket = connect_loopback();
  send_all(socket.get(), request);
  std::array<char, 4096> buffer{};
  while (readable_within(socket.get(), patience) &&
         ::recv(socket.get(), buffer.data(), buffer.size(), 0) > 0) {
  }
}

std::size_t rows_starting(const std::vector<std::string>& rows, const std::string& start) {
  return static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); }));
}

// A request whose path holds a NUL byte fails in the server, which reports
// it on its standard error.
const std::string nul_request = std::string("GET /a\0b HTTP/1.0\r\n\r\n", 22);
const std::string nul_report = "file_error: [22] Invalid argument (request path holds a NUL byte)";

TEST_F(e2e, ctrl_c_stops_the_started_server_once_and_the_view_ends_with_its_status) {
  write_file("/var/www/index.html", "home\n");
  view_process view({.arguments = view_of_server, .terminal = true});
  ASSERT_TRUE(view.wait_for("listener   " + guide + "Waiting to accept\n", 1, patience))
      << view.output() << view.errors();
  exchange_ending_anyhow(nul_request);
  (void)http_exchange(6666, request_for("/"), patience);
  ASSERT_TRUE(view.wait_for("stderr     " + guide + nul_report + "\n", 1, patience))
      << view.output();
  ASSERT_TRUE(view.wait_for("handler    " + guide + "Closed socket\n", 1, patience));
  view.type("\x03");  // Ctrl-C: a SIGINT to the view and the server at once
  const auto status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status) << view.output();

  const std::string output = view.output();
  const std::vector<std::string> rows = rows_of(output);
  // The server's one SIGINT is the terminal's: the view passed none on.
  EXPECT_EQ(rows_equal_to(rows, "SIGINT     " + guide + "SIGINT handled"), 1U) << output;
  EXPECT_EQ(rows_equal_to(rows, "listener   " + guide + "end of server"), 1U);
  EXPECT_EQ(rows_equal_to(rows, "watcher    " + guide + "exit watcher"), 2U);
  // The error line is a row of its own, once, and in the summary.
  EXPECT_EQ(rows_starting(rows, "stderr     " + guide), 1U);
  const std::size_t summary = output.find("quarrow-trace: end of input");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_NE(output.find("quarrow-trace: the command wrote 1 line on standard error:\n  " +
                            nul_report + "\n",
                        summary),
            std::string::npos)
      << output.substr(summary);
  EXPECT_NE(output.find("quarrow-trace: the command exited with status 0\n", summary),
            std::string::npos);
  EXPECT_EQ(summary_count(output, "accepted"), 2U) << output.substr(summary);
  EXPECT_EQ(summary_count(output, "answered"), 1U);
  EXPECT_EQ(view.errors(), "");
}

TEST_F(e2e, a_sigint_sent_to_the_view_alone_is_passed_on_to_the_server) {
  view_process view({.arguments = view_of_server});
  ASSERT_TRUE(view.wait_for("listener   " + guide + "Waiting to accept\n", 1, patience))
      << view.output() << view.errors();
  view.signal(SIGINT);
  const auto status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status) << view.output();
  const std::string output = view.output();
  EXPECT_NE(output.find("quarrow-trace: SIGINT passed on to the command"), std::string::npos)
      << output;
  EXPECT_EQ(rows_equal_to(rows_of(output), "SIGINT     " + guide + "SIGINT handled"), 1U);
  EXPECT_EQ(rows_equal_to(rows_of(output), "listener   " + guide + "end of server"), 1U);
  EXPECT_NE(output.find("quarrow-trace: the command exited with status 0\n"), std::string::npos);
}

TEST_F(e2e, the_view_ends_with_the_status_of_a_server_that_failed_or_was_killed) {
  {
    // Killed: 128 + the signal's number, as a shell gives it.
    view_process view({.arguments = view_of_server});
    ASSERT_TRUE(view.wait_for("listener   " + guide + "Waiting to accept\n", 1, patience))
        << view.output() << view.errors();
    const std::optional<pid_t> server = view.child(patience);
    ASSERT_TRUE(server);
    ::kill(*server, SIGKILL);
    const auto status = view.wait_exit(patience);
    EXPECT_TRUE(exited_with(status, 128 + SIGKILL)) << describe_status(status);
    EXPECT_NE(view.output().find("quarrow-trace: the command was killed by signal 9 (SIGKILL)\n"),
              std::string::npos)
        << view.output();
  }
  {
    // Failed at its start: its report is a row apart and in the summary.
    unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6666);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << system_text(errno);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    view_process view({.arguments = view_of_server});
    const auto status = view.wait_exit(patience);
    EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
    const std::string output = view.output();
    const std::string report = "socket_error: [98] Address already in use";
    EXPECT_EQ(rows_equal_to(rows_of(output), "stderr     " + guide + report), 1U) << output;
    EXPECT_NE(output.find("standard error:\n  " + report + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("quarrow-trace: the command exited with status 1\n"), std::string::npos);
  }
  {
    // Not started at all: the shell's status for a command not found.
    view_process view({.arguments = {"--", "/nonexistent/quarrow"}});
    const auto status = view.wait_exit(patience);
    EXPECT_TRUE(exited_with(status, 127)) << describe_status(status);
    EXPECT_EQ(view.errors(),
              "quarrow-trace: cannot start /nonexistent/quarrow: [2] No such file or directory\n");
  }
}

}  // namespace
}  // namespace quarrow::testing
