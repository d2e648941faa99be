// Thousands of idle connections, more than the server may hold descriptors
// for: it sheds what it cannot hold, stays within the limit of its select
// sets, does not spin while the connections sit there, and serves normally
// once they are gone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stress/stress_support.hpp"
#include "support/private_namespace.hpp"

namespace quarrow::testing::stress {
namespace {

// Well above FD_SETSIZE, which is 1024 with glibc, so a server bound by select has to turn many of
// them away.
constexpr std::size_t connections = 3000;
// Connects started together before the test waits for them; 3000 connections take at least 300
// rounds.
constexpr std::size_t batch = 10;

// Returns an empty unique_fd when the socket or the connect fails at once; otherwise the caller
// owns a socket whose handshake may still be running.
unique_fd start_connect() {
  unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6666);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS, which is no failure yet; finish_connects
  // learns the outcome later.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    socket.reset();
  return socket;
}

// Waits until each socket's connect has finished; returns how many failed.
std::size_t finish_connects(std::vector<unique_fd>& sockets, std::size_t first,
                            std::chrono::milliseconds limit) {
  // Fixed once, so that several rounds of poll together stay within the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> waiting;
  // Earlier batches have been waited for already, so only the sockets from first onwards are
  // watched.
  for (std::size_t i = first; i < sockets.size(); ++i)
    waiting.push_back({sockets[i].get(), POLLOUT, 0});
  std::size_t pending = waiting.size();
  while (pending > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0)
      break;
    for (auto& entry : waiting) {
      if (entry.fd >= 0 && entry.revents != 0) {
        // poll ignores negative descriptors. Without this, a connected socket would stay writable,
        // wake every later round at once and be counted down twice.
        entry.fd = -1;
        --pending;
      }
    }
  }
  // Connects still unfinished at the deadline open the count, since SO_ERROR reads zero while one
  // is in progress; the loop adds those that ended in an error.
  std::size_t failed = pending;
  for (std::size_t i = first; i < sockets.size(); ++i) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sockets[i].get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      ++failed;
  }
  return failed;
}

// Connections that the listening socket on port 6666 holds but the server has
// not accepted yet (the rx_queue of a listener in /proc/net/tcp).
std::size_t accept_queue() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Drops the line of column headings.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // The table prints state and port in hexadecimal: 0A is the listening state, and 1A0A is 26 *
    // 256 + 10 = 6666. The queues field is "tx:rx", also hexadecimal, so the part after the colon
    // is the accept queue.
    if (state == "0A" && local.ends_with(":1A0A"))
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  // Without a listener the queue counts as empty, and wait_for_accepts returns at once.
  return 0;
}

// Paces the connects so that the backlog never overflows: a dropped SYN
// would be retried only after a second.
void wait_for_accepts(std::chrono::milliseconds limit) {
  // Running out of time is not reported; the caller simply goes on with the next batch.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (accept_queue() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
}

// A connection the server has closed (shed) reads as end of file at once.
bool shed(int fd) {
  // The zero timeout makes this a snapshot: a connection with nothing to read counts as held.
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 0) <= 0) return false;
  char byte;
  // Both end of file (0) and a reset (-1) count as shed. MSG_PEEK leaves any waiting byte in the
  // socket.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n <= 0;
}

// Opens the connections in batches, lets the server settle, measures it while idle, counts what
// was shed, then releases everything and fetches a page repeatedly. The measurements are gathered
// first and judged at the end, so the report is complete even when an expectation fails.
TEST(stress_idle_connections, thousands_past_the_descriptor_limit_are_shed_without_spinning) {
  QUARROW_REQUIRE_NAMESPACE();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The test process holds all the client ends itself, so it needs 3000 descriptors and some to
  // spare. The soft limit can be raised only as far as the hard one, hence the skip.
  if (limit.rlim_max < connections + 200)
    GTEST_SKIP() << "this process may hold only " << limit.rlim_max << " descriptors";
  // Taking the larger value keeps a soft limit that is already higher from being lowered.
  const rlimit raised{std::max<rlim_t>(limit.rlim_cur, connections + 200), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  make_document_root();
  const std::string page = pattern_bytes(5000, 11);
  put_file("page.bin", page);
  served server;
  const pid_t pid = server.pid();
  // The descriptor count taken here is the baseline that the server must return to after the
  // release.
  const figures before = read_figures(pid);
  const auto started = std::chrono::steady_clock::now();

  std::vector<unique_fd> sockets;
  sockets.reserve(connections);
  std::size_t failed = 0;
  std::size_t peak_descriptors = 0;
  while (sockets.size() < connections) {
    const std::size_t first = sockets.size();
    for (std::size_t i = 0; i < batch && sockets.size() < connections; ++i) {
      unique_fd socket = start_connect();
      if (socket) {
        sockets.push_back(std::move(socket));
      } else {
        ++failed;
      }
    }
    failed += finish_connects(sockets, first, 20s);
    wait_for_accepts(5s);
    // Sampled after each batch, so the peak is the highest count seen at these moments, not a
    // continuous maximum.
    peak_descriptors = std::max(peak_descriptors, open_descriptors(pid));
  }
  const double connect_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Let the last accepts and sheds happen, then watch the idle server.
  std::size_t settled = open_descriptors(pid);
  // Two equal counts 20 ms apart end the wait; at most 100 rounds bound it to about two seconds.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = open_descriptors(pid);
    peak_descriptors = std::max(peak_descriptors, now);
    if (now == settled) break;
    settled = now;
  }
  // Read only after settling, so that the work of accepting and shedding is not charged to the
  // idle window.
  const double cpu_start = cpu_milliseconds(pid);
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  // The window is measured because a sleep may last longer than the three seconds asked for.
  const double window_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - window_start)
          .count();
  const double idle_cpu_ms = cpu_milliseconds(pid) - cpu_start;
  const std::size_t held_descriptors = open_descriptors(pid);
  peak_descriptors = std::max(peak_descriptors, held_descriptors);
  const figures holding = read_figures(pid);

  std::size_t shed_count = 0;
  // This has to come before the sockets are cleared, as it reads the state of each client end.
  for (const auto& socket : sockets)
    if (shed(socket.get())) ++shed_count;
  const std::size_t held = sockets.size() - shed_count;
  const bool alive_while_held = alive(pid);

  sockets.clear();
  const auto released = std::chrono::steady_clock::now();
  const std::size_t after_release = wait_for_descriptors(pid, before.descriptors, 60s);
  const double drain_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();

  std::size_t served_after = 0;
  // The requests run one after another, and each answer must match the expected one in full to
  // count.
  for (int i = 0; i < 50; ++i)
    if (fetch("GET /page.bin HTTP/1.0\r\n\r\n") == file_answer(page)) ++served_after;
  const figures after = read_figures(pid);

  std::ostringstream text;
  text << connections << " connections opened in " << connect_seconds << " s (" << failed
       << " failed), " << held << " held idle, " << shed_count << " shed by the server; server CPU "
       << idle_cpu_ms << " ms over " << window_ms << " ms while held; descriptors "
       << before.descriptors << " before, peak " << peak_descriptors << ", " << after_release
       << " after release (" << drain_seconds << " s); RSS " << holding.rss_kib
       << " KiB while held, peak " << after.peak_rss_kib << " KiB; " << served_after
       << "/50 requests served after";
  report("idle connections", text.str());
  ASSERT_EQ(server.health(), "");

  EXPECT_TRUE(alive_while_held) << server.health();
  EXPECT_GT(shed_count, 0u) << "the server never reached its descriptor limit";
  EXPECT_GE(held, 900u) << "the server held far fewer connections than its limit allows";
  // Descriptor numbers start at 0 and select handles those below FD_SETSIZE, so a count equal to
  // FD_SETSIZE still fits.
  EXPECT_LE(peak_descriptors, static_cast<std::size_t>(FD_SETSIZE))
      << "descriptors beyond what select can watch";
  // A window of 3000 ms allows less than 300 ms of CPU time; one thread looping without a pause
  // would use nearly the whole window.
  EXPECT_LT(idle_cpu_ms, window_ms * 0.1) << "the server spins while the connections sit idle";
  // The match is exact, so even one descriptor left open fails the test.
  EXPECT_EQ(after_release, before.descriptors) << "descriptors not released";
  EXPECT_EQ(served_after, 50u);
  EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace quarrow::testing::stress
