// The real executable, run inside a private network and mount namespace with
// its own /var/www: start-up, serving, the orderly stop on SIGINT, the other
// signals, a taken port, descriptor exhaustion and clients that stop reading.
//
// Time limits here are generous upper bounds for slow sanitizer builds on a
// busy machine; no test sleeps to order the server's threads.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::testing {
namespace {

TEST_F(e2e, start_up_traces_every_thread_before_the_first_wait) {
  server_process& server = start();
  const lines_t lines = server.lines();
  ASSERT_FALSE(lines.empty());
  // The monitor is attached and the handlers get their ids only after this.
  EXPECT_EQ(lines.front(), "start of server");
  expect_exactly(lines, 0, start_up_lines);
  const std::size_t binded = index_of(lines, "Binded");
  EXPECT_LT(binded, index_of(lines, "Listening"));
  EXPECT_LT(index_of(lines, "Listening"), index_of(lines, "Waiting to accept"));
  EXPECT_EQ(server.error_text(), "");
}

TEST_F(e2e, sigint_while_idle_stops_every_thread_in_order) {
  server_process& server = start();
  server.signal(SIGINT);
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_EQ(server.error_text(), "");

  const lines_t lines = server.lines();
  const std::size_t handled = index_of(lines, "SIGINT handled");
  ASSERT_LT(handled, lines.size()) << joined(lines);
  expect_exactly(lines, handled, idle_shutdown_lines);
  const std::size_t stopping = index_of(lines, "stop command, stopping dispatcher", handled);
  EXPECT_LT(stopping, index_of(lines, "end of server", handled));
  EXPECT_LT(stopping, index_of(lines, "Got command to stop", handled));
}

TEST_F(e2e, serves_a_file_byte_exactly_and_restarts_over_time_wait) {
  const std::string content = binary_content((std::size_t{1} << 20) + 7);
  write_file("/var/www/data.bin", content);
  const std::string expected = std::string(file_header) + content;

  start();
  expect_same_bytes(http_exchange(6666, request_for("/data.bin"), patience), expected);
  EXPECT_TRUE(server_->wait_for_line("Closed socket", patience));
  EXPECT_EQ(server_->count("Accepted"), 1U);
  EXPECT_EQ(server_->count("Handled by listener"), 1U);
  stop_in_order();

  // The server closed that connection first, so port 6666 is now held in
  // TIME_WAIT: the next server still binds it.
  start();
  expect_same_bytes(http_exchange(6666, request_for("/data.bin"), patience), expected);
  stop_in_order();
}

// A client that has asked for the large file and read only its beginning, so
// that its handler is blocked in the middle of sending it.
struct stalled_transfer {
  unique_fd client;
  std::string received;
};

void begin_stalled_transfer(stalled_transfer& transfer) {
  transfer.client = connect_loopback();
  ASSERT_NO_FATAL_FAILURE(send_all(transfer.client.get(), request_for("/large.bin")));
  read_at_least(transfer.client.get(), transfer.received, file_header.size() + 65536, patience);
}

TEST_F(e2e, sigint_during_a_transfer_lets_it_finish_then_stops) {
  const std::string content = binary_content(stall_size);
  write_file("/var/www/large.bin", content);
  server_process& server = start();

  stalled_transfer transfer;
  ASSERT_NO_FATAL_FAILURE(begin_stalled_transfer(transfer));
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_for_line("end of server", patience)) << joined(server.lines());
  ASSERT_NO_FATAL_FAILURE(
      read_at_least(transfer.client.get(), transfer.received, SIZE_MAX, patience));
  expect_same_bytes(transfer.received, std::string(file_header) + content);

  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  const lines_t lines = server.lines();
  // The transfer was under way when the signal came, and ended before its
  // handler took the stop.
  EXPECT_LT(index_of(lines, "SIGINT handled"), index_of(lines, "Closed socket"));
  EXPECT_EQ(count_of(lines, "Got command to stop"), 2U);
  EXPECT_EQ(count_of(lines, "exit watcher"), 2U);
  EXPECT_EQ(count_of(lines, "end of server"), 1U);
}

TEST_F(e2e, sigint_once_the_listener_has_returned_kills_at_once) {
  write_file("/var/www/large.bin", binary_content(stall_size));
  server_process& server = start();

  stalled_transfer transfer;
  ASSERT_NO_FATAL_FAILURE(begin_stalled_transfer(transfer));
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_for_line("end of server", patience)) << joined(server.lines());
  // The process now waits for the handler that is still sending. Once the
  // monitor is gone the main thread no longer blocks SIGINT, and SIGINT has
  // its default action.
  ASSERT_TRUE(eventually([&] { return !sigint_in(server.pid(), "SigBlk"); }, patience));
  server.signal(SIGINT);
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(killed_by(status, SIGINT)) << describe_status(status);
  const lines_t lines = server.lines();
  EXPECT_EQ(count_of(lines, "SIGINT handled"), 1U);
  EXPECT_EQ(count_of(lines, "Closed socket"), 0U);
}

TEST_F(e2e, sigterm_ends_the_process_at_once_without_the_shutdown) {
  server_process& server = start();
  const unique_fd idle = connect_loopback();
  ASSERT_TRUE(server.wait_for_line("Handled by listener", patience));
  server.signal(SIGTERM);
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(killed_by(status, SIGTERM)) << describe_status(status);
  const lines_t lines = server.lines();
  for (const char* line : {"SIGINT handled", "stop command, stopping dispatcher", "end of server",
                           "Got command to stop", "exit watcher"}) {
    EXPECT_EQ(count_of(lines, line), 0U) << line;
  }
}

TEST_F(e2e, port_in_use_is_reported_on_standard_error_with_status_one) {
  unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder) << system_text(errno);
  // Earlier servers of this process may have left the port in TIME_WAIT; a
  // listening socket keeps it taken all the same.
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6666);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << system_text(errno);
  ASSERT_EQ(::listen(holder.get(), 1), 0) << system_text(errno);

  server_process server(executable);
  // Promptly, although the dispatcher and the handlers run.
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
  EXPECT_EQ(server.error_text(),
            "socket_error: [98] Address already in use (bind to 127.0.0.1:6666)\n");
  const lines_t lines = server.lines();
  EXPECT_EQ(count_of(lines, "start of server"), 1U);
  EXPECT_EQ(count_of(lines, "Binded"), 0U);
  for (const auto& line : lines) EXPECT_EQ(line.find("Address already in use"), std::string::npos);
}

// Said once at start, and the server serves as before: 404 while there is
// no root, the file once it is there.
TEST_F(e2e, a_missing_document_root_is_reported_once_and_served_as_before) {
  std::filesystem::remove_all("/var/www");
  start();
  EXPECT_EQ(
      http_exchange(6666, request_for("/index.html"), patience),
      "HTTP/1.0 404 NOT FOUND\r\nServer: Quarrow 0.1\r\n\r\n<html><body>404 Error</body></html>");
  std::filesystem::create_directories("/var/www");
  write_file("/var/www/index.html", "<p>here now</p>");
  EXPECT_EQ(http_exchange(6666, request_for("/index.html"), patience),
            std::string(file_header) + "<p>here now</p>");
  server_->signal(SIGINT);
  const auto status = server_->wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_EQ(server_->error_text(),
            "file_error: [2] No such file or directory (document root /var/www)\n");
}

// Hides /etc/hosts behind an empty file in this mount namespace for as long
// as it lives.
class hosts_hidden {
 public:
  hosts_hidden() {
    write_file("/var/empty-hosts", "");
    mounted_ = ::mount("/var/empty-hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  }
  ~hosts_hidden() {
    if (mounted_) ::umount("/etc/hosts");
  }
  hosts_hidden(const hosts_hidden&) = delete;
  hosts_hidden& operator=(const hosts_hidden&) = delete;
  [[nodiscard]] bool mounted() const noexcept { return mounted_; }

 private:
  bool mounted_ = false;
};

TEST_F(e2e, failed_host_lookup_is_reported_on_standard_error_with_status_one) {
  const hosts_hidden hidden;
  ASSERT_TRUE(hidden.mounted()) << system_text(errno);
  server_process server(executable);
  std::optional<int> status;
  ASSERT_TRUE(eventually(
      [&] { return (status = server.wait_exit(0ms)).has_value() || server.count("Binded") > 0; },
      patience));
  if (!status) GTEST_SKIP() << "the resolver knows the loopback name without /etc/hosts";
  EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
  const std::string errors = server.error_text();
  // The resolver's error number and text ("[2] Host name lookup failure" here,
  // as the namespace has no route to a name server), then the name looked up
  // and the line that would give it.
  const std::string hint = " (lookup of localhost; is \"127.0.0.1 localhost\" in /etc/hosts?)\n";
  EXPECT_TRUE(errors.rfind("socket_error: [", 0) == 0) << errors;
  EXPECT_NE(errors.find("] "), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with(hint)) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(server.count("start of server"), 1U);
  EXPECT_EQ(server.count("Binded"), 0U);
}

TEST_F(e2e, idle_connections_past_the_descriptor_limit_are_shed_and_service_resumes) {
  constexpr std::size_t total = 1200;  // well past FD_SETSIZE descriptors
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * total) {
    GTEST_SKIP() << "the hard descriptor limit " << limit.rlim_max << " is too low for this test";
  }
  // The server inherits this limit too and lowers it for itself.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4 * total : limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  write_file("/var/www/small.txt", "small file\n");
  server_process& server = start();

  std::vector<unique_fd> clients;
  clients.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    // A few connections ahead of the listener at most, so none waits for a
    // full backlog; each pass of the loop, shedding ones too, begins with
    // "Waiting to accept".
    if (i > 8) {
      ASSERT_TRUE(server.wait_for_line("Waiting to accept", patience, i - 8)) << i;
    }
    clients.push_back(connect_loopback());
  }
  ASSERT_TRUE(server.wait_for_line("Waiting to accept", patience, total + 1));

  const std::size_t accepted = server.count("Accepted");
  EXPECT_GT(accepted, 900U);
  ASSERT_LT(accepted, total);
  EXPECT_NE(server.error_text().find("[24] Too many open files"), std::string::npos)
      << server.error_text().substr(0, 400);

  // A shed connection was closed at once; the kept ones have heard nothing.
  std::vector<pollfd> watched;
  for (const auto& client : clients) watched.push_back({client.get(), POLLIN, 0});
  std::size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (closed < total - accepted && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(watched.data(), watched.size(), 100), 0);
    closed = static_cast<std::size_t>(std::count_if(
        watched.begin(), watched.end(), [](const pollfd& p) { return p.revents != 0; }));
  }
  EXPECT_EQ(closed, total - accepted);
  for (const auto& p : watched) {
    if (p.revents == 0) continue;
    char byte = 0;
    EXPECT_EQ(::recv(p.fd, &byte, 1, MSG_DONTWAIT), 0) << "shed connection sent data";
  }

  // Once the clients let go, every kept connection is served and closed,
  // which frees the descriptors: a new client is then served as usual.
  clients.clear();
  ASSERT_TRUE(server.wait_for_line("Closing socket", 4 * patience, accepted))
      << server.count("Closing socket") << " of " << accepted << "; standard error ends: "
      << server.error_text().substr(
             server.error_text().size() > 600 ? server.error_text().size() - 600 : 0);
  EXPECT_EQ(http_exchange(6666, request_for("/small.txt"), patience),
            std::string(file_header) + "small file\n");
  server.signal(SIGINT);
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
}

TEST_F(e2e, clients_that_never_read_release_their_handlers_after_the_send_timeout) {
  write_file("/var/www/large.bin", binary_content(stall_size));
  write_file("/var/www/small.txt", "small file\n");
  server_process& server = start();

  // One stalled reader per handler: the second connects only once the first
  // keeps handler 1 busy, so it goes to handler 2.
  const unique_fd first = connect_loopback();
  ASSERT_NO_FATAL_FAILURE(send_all(first.get(), request_for("/large.bin")));
  ASSERT_TRUE(server.wait_for_line("Handle_File start", patience, 1));
  const unique_fd second = connect_loopback();
  ASSERT_NO_FATAL_FAILURE(send_all(second.get(), request_for("/large.bin")));
  ASSERT_TRUE(server.wait_for_line("Handle_File start", patience, 2));

  // Both have traced the whole file, a long line that the test's reader
  // drains first, and are in the send that stalls.
  const auto both_traced = [&] {
    const lines_t lines = server.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.rfind("Contents: ", 0) == 0;
           }) == 2;
  };
  ASSERT_TRUE(eventually(both_traced, 2 * patience));
  // On a machine slow enough (a sanitizer build under load) the first send
  // can have timed out already, and the premise of two busy handlers is gone.
  if (!server.error_text().empty())
    GTEST_SKIP() << "a stalled send ended before the third client came: " << server.error_text();

  const auto began = std::chrono::steady_clock::now();
  const unique_fd third = connect_loopback();
  ASSERT_NO_FATAL_FAILURE(send_all(third.get(), request_for("/small.txt")));
  ASSERT_TRUE(server.wait_for_line("All handlers are busy", patience));
  std::string answer;
  ASSERT_NO_FATAL_FAILURE(read_at_least(third.get(), answer, SIZE_MAX, 60s));
  const auto waited = std::chrono::steady_clock::now() - began;
  RecordProperty(
      "waited_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

  EXPECT_EQ(answer, std::string(file_header) + "small file\n");
  // Served only once a stalled send had timed out. Each send call may wait
  // 10 s, and one that moved a few bytes returns short, so the row's next
  // call waits again: two or three timeouts in all, then the 0.5 s retry.
  EXPECT_GE(waited, 5s);
  EXPECT_LE(waited, 60s);
  EXPECT_TRUE(server.wait_for_line("Handled undispatched client", patience));
  // Only the small file was sent whole.
  ASSERT_TRUE(server.wait_for_line("Closed socket", patience));
  EXPECT_EQ(server.count("Closed socket"), 1U);
  // The failed sends were reported; the server still stops in order.
  server.signal(SIGINT);
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
}

TEST_F(e2e, second_sigint_during_the_shutdown_is_handled_and_stops_once) {
  server_process server(executable, {.output = output_mode::held});
  held_output output(server);
  ASSERT_TRUE(output.read_until(start_up_lines, patience)) << joined(output.lines());
  ASSERT_NO_FATAL_FAILURE(output.fill());

  // The signal thread takes the first SIGINT and then blocks on its trace
  // line, with the listener not yet woken; the second SIGINT therefore comes
  // while the shutdown it starts is still ahead, and cannot merge with it.
  server.signal(SIGINT);
  ASSERT_TRUE(eventually([&] { return !sigint_pending(server.pid()); }, patience));
  server.signal(SIGINT);
  EXPECT_TRUE(sigint_pending(server.pid()));

  ASSERT_TRUE(output.read_to_end(patience));
  const auto status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  const lines_t& lines = output.lines();
  EXPECT_EQ(count_of(lines, "SIGINT handled"), 2U) << joined(lines);
  for (const char* once : {"stop command, stopping dispatcher", "end of server"}) {
    EXPECT_EQ(count_of(lines, once), 1U) << once;
  }
  EXPECT_EQ(count_of(lines, "exit watcher"), 2U);
  EXPECT_EQ(count_of(lines, "Accepted"), 0U);
  EXPECT_EQ(server.error_text(), "");
}

}  // namespace
}  // namespace quarrow::testing
