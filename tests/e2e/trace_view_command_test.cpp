// `quarrow-trace -- COMMAND`: the view starts the real server itself (in the
// private namespace), reads its standard output as the trace and its
// standard error apart; Ctrl-C on a terminal reaches both, a SIGINT sent to
// the view alone is passed on, and the view ends with the server's status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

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

const std::vector<std::string> view_of_server = {"--lanes=prefix", "--colour=never", "--",
                                                 executable};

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
    const std::string report = "socket_error: [98] Address already in use (bind to 127.0.0.1:6666)";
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
