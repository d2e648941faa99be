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

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "support/private_namespace.hpp"
#include "support/server_process.hpp"

namespace quarrow::testing {
namespace {

using namespace std::chrono_literals;
using lines_t = std::vector<std::string>;

constexpr const char* executable = QUARROW_EXECUTABLE;
constexpr std::chrono::milliseconds patience = 30s;
constexpr std::string_view file_header = "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n";
// Far more than the socket buffers of a client that does not read hold
// (a few MiB), so that its handler stays blocked in the send.
constexpr std::size_t stall_size = std::size_t{16} << 20;

// What every thread prints before the server waits for its first connection.
const std::vector<std::pair<std::string, std::size_t>> start_up_lines = {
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
const std::vector<std::pair<std::string, std::size_t>> idle_shutdown_lines = {
    {"SIGINT handled", 1},        {"stop command, stopping dispatcher", 1},
    {"end of server", 1},         {"Got command to stop", 2},
    {"end of check_selector", 2}, {"end client handler", 2},
    {"exit watcher", 2},
};

std::string request_for(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.0\r\n\r\n";
}

// Every byte value, CR and LF included. Each 64 KiB block carries its number
// in its first bytes, so a lost, doubled or swapped block shows.
std::string binary_content(std::size_t size) {
  constexpr std::size_t block = 65536;
  std::string pattern(block, '\0');
  std::uint32_t state = 0x9e3779b9U;
  for (std::size_t i = 0; i < block; ++i) {
    state = state * 1664525U + 1013904223U;
    pattern[i] = static_cast<char>(i < 256 ? i : state >> 24);
  }
  std::string content;
  content.reserve(size);
  for (std::uint32_t number = 0; content.size() < size; ++number) {
    const std::size_t at = content.size();
    content.append(pattern, 0, std::min(block, size - at));
    for (std::size_t k = 0; k < 4 && at + k < content.size(); ++k) {
      content[at + k] = static_cast<char>(number >> (8 * k));
    }
  }
  return content;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string describe_status(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool killed_by(std::optional<int> status, int number) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

std::size_t count_of(const lines_t& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first `line` at or after `from`; lines.size() when absent.
std::size_t index_of(const lines_t& lines, std::string_view line, std::size_t from = 0) {
  const auto start = lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size()));
  return static_cast<std::size_t>(std::find(start, lines.end(), line) - lines.begin());
}

std::string joined(const lines_t& lines) {
  std::string text;
  for (const auto& line : lines) text += line.substr(0, 120) + "\n";
  return text;
}

// The multiset of `lines` from `from` on equals `expected`, nothing more.
void expect_exactly(const lines_t& lines, std::size_t from,
                    const std::vector<std::pair<std::string, std::size_t>>& expected) {
  const lines_t tail(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                     lines.end());
  std::size_t total = 0;
  for (const auto& [line, times] : expected) {
    EXPECT_EQ(count_of(tail, line), times) << "line \"" << line << "\" in:\n" << joined(tail);
    total += times;
  }
  EXPECT_EQ(tail.size(), total) << joined(tail);
}

// Waits for `fd` to be readable; false when `limit` passes first.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Reads until `into` holds at least `size` bytes or the peer closes.
void read_at_least(int fd, std::string& into, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 65536> buffer{};
  while (into.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "only " << into.size() << " bytes of " << size;
    if (!readable_within(fd, left)) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GE(n, 0) << system_text(errno);
    if (n == 0) return;
    into.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << system_text(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Compares long answers without printing them whole.
void expect_same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  ADD_FAILURE() << "got " << actual.size() << " bytes, expected " << expected.size()
                << "; first difference at byte " << (mismatch.first - actual.begin());
}

// Whether SIGINT is in a signal mask of /proc/<pid>/status: "ShdPnd" for the
// process's pending set, "SigBlk" for its main thread's blocked set.
bool sigint_in(pid_t pid, std::string_view mask) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() <= mask.size() || line.compare(0, mask.size(), mask) != 0 ||
        line[mask.size()] != ':') {
      continue;
    }
    const unsigned long long bits = std::stoull(line.substr(mask.size() + 1), nullptr, 16);
    return (bits & (1ULL << (SIGINT - 1))) != 0;
  }
  return false;
}

bool sigint_pending(pid_t pid) { return sigint_in(pid, "ShdPnd"); }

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
  server_process& start() {
    server_ = std::make_unique<server_process>(executable);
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

TEST_F(e2e, StartUpTracesEveryThreadBeforeTheFirstWait) {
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

TEST_F(e2e, SigintWhileIdleStopsEveryThreadInOrder) {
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

TEST_F(e2e, ServesAFileByteExactlyAndRestartsOverTimeWait) {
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

TEST_F(e2e, SigintDuringATransferLetsItFinishThenStops) {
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

TEST_F(e2e, SigintOnceTheListenerHasReturnedKillsAtOnce) {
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

TEST_F(e2e, SigtermEndsTheProcessAtOnceWithoutTheShutdown) {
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

TEST_F(e2e, PortInUseIsReportedOnStandardErrorWithStatusOne) {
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
  EXPECT_EQ(server.error_text(), "socket_error: [98] Address already in use\n");
  const lines_t lines = server.lines();
  EXPECT_EQ(count_of(lines, "start of server"), 1U);
  EXPECT_EQ(count_of(lines, "Binded"), 0U);
  for (const auto& line : lines) EXPECT_EQ(line.find("Address already in use"), std::string::npos);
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

TEST_F(e2e, FailedHostLookupIsReportedOnStandardErrorWithStatusOne) {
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
  // The resolver's error number and text: "[2] Host name lookup failure" here,
  // as the namespace has no route to a name server.
  EXPECT_TRUE(errors.rfind("socket_error: [", 0) == 0) << errors;
  EXPECT_NE(errors.find("] "), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(server.count("start of server"), 1U);
  EXPECT_EQ(server.count("Binded"), 0U);
}

TEST_F(e2e, IdleConnectionsPastTheDescriptorLimitAreShedAndServiceResumes) {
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

TEST_F(e2e, ClientsThatNeverReadReleaseTheirHandlersAfterTheSendTimeout) {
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

// The executable with its standard output on a pipe that the test reads
// itself and can hold full, so that the server's next trace write blocks.
class held_output_server {
 public:
  held_output_server() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw_socket_error(errno);
    output_ = unique_fd(ends[0]);
    const unique_fd write_end(ends[1]);
    ::fcntl(output_.get(), F_SETPIPE_SZ, 4096);
    ::fcntl(output_.get(), F_SETFL, O_NONBLOCK);
    // An open file description of its own, so that O_NONBLOCK is not shared
    // with the server's standard output.
    const std::string self = "/proc/self/fd/" + std::to_string(write_end.get());
    filler_ = unique_fd(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!filler_) throw_socket_error(errno);
    const unique_fd errors(
        ::open("/var/held-stderr", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!errors) throw_socket_error(errno);
    pid_ = ::fork();
    if (pid_ < 0) throw_socket_error(errno);
    if (pid_ == 0) {
      ::dup2(write_end.get(), STDOUT_FILENO);
      ::dup2(errors.get(), STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      char* const argv[] = {const_cast<char*>(executable), nullptr};
      ::execv(executable, argv);
      ::_exit(127);
    }
  }
  ~held_output_server() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  held_output_server(const held_output_server&) = delete;
  held_output_server& operator=(const held_output_server&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] const lines_t& lines() const noexcept { return lines_; }

  // Reads until every line of `expected` has come as often as it says.
  bool read_until(const std::vector<std::pair<std::string, std::size_t>>& expected,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::all_of(expected.begin(), expected.end(),
                      [&](const auto& e) { return count_of(lines_, e.first) >= e.second; })) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (readable_within(output_.get(), 100ms)) take_output();
    }
  }

  // Fills the pipe with empty lines until not one more byte fits.
  void fill() {
    const char line_feed = '\n';
    while (::write(filler_.get(), &line_feed, 1) == 1) {
    }
    ASSERT_EQ(errno, EAGAIN) << system_text(errno);
  }

  // Reads everything until the process has ended; its wait status.
  std::optional<int> drain_until_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readable_within(output_.get(), 20ms)) take_output();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        take_output();
        return status;
      }
    }
    return std::nullopt;
  }

 private:
  void take_output() {
    std::array<char, 65536> buffer{};
    ssize_t n;
    while ((n = ::read(output_.get(), buffer.data(), buffer.size())) > 0) {
      for (const char c : std::string_view(buffer.data(), static_cast<std::size_t>(n))) {
        if (c != '\n') {
          partial_.push_back(c);
        } else if (!partial_.empty()) {  // the filler's empty lines are dropped
          lines_.push_back(std::move(partial_));
          partial_.clear();
        }
      }
    }
  }

  unique_fd output_;  // the read end, non-blocking
  unique_fd filler_;  // the test's own way into the pipe
  pid_t pid_ = -1;
  bool reaped_ = false;
  lines_t lines_;
  std::string partial_;
};

TEST_F(e2e, SecondSigintDuringTheShutdownIsHandledAndStopsOnce) {
  held_output_server server;
  ASSERT_TRUE(server.read_until(start_up_lines, patience)) << joined(server.lines());
  ASSERT_NO_FATAL_FAILURE(server.fill());

  // The signal thread takes the first SIGINT and then blocks on its trace
  // line, with the listener not yet woken; the second SIGINT therefore comes
  // while the shutdown it starts is still ahead, and cannot merge with it.
  ::kill(server.pid(), SIGINT);
  ASSERT_TRUE(eventually([&] { return !sigint_pending(server.pid()); }, patience));
  ::kill(server.pid(), SIGINT);
  EXPECT_TRUE(sigint_pending(server.pid()));

  const auto status = server.drain_until_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  const lines_t& lines = server.lines();
  EXPECT_EQ(count_of(lines, "SIGINT handled"), 2U) << joined(lines);
  for (const char* once : {"stop command, stopping dispatcher", "end of server"}) {
    EXPECT_EQ(count_of(lines, once), 1U) << once;
  }
  EXPECT_EQ(count_of(lines, "exit watcher"), 2U);
  EXPECT_EQ(count_of(lines, "Accepted"), 0U);
  EXPECT_EQ(std::filesystem::file_size("/var/held-stderr"), 0U);
}

}  // namespace
}  // namespace quarrow::testing
