/*
 * Makes connected TCP pairs within one process, moves text over them, and records trace lines with
 * their thread and time. One listener yields each pair by a connect followed by an accept, and a
 * failed socket call becomes an exception built from errno. Reading to the end works against one
 * deadline for the whole stream, not a fresh wait per chunk. The trace sink is in force from its
 * construction to its destruction; writers append under a mutex and wake the waiters, which search
 * the stored lines again.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "facilities/errors.hpp"

namespace quarrow::testing {
namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void check(bool ok) {
  if (!ok) throw_socket_error(errno);
}

void set_buffer(int fd, int option, int bytes) {
  check(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) == 0);
}

// Never below 0, because poll takes a negative timeout as a wait without end: a deadline passed by
// 5 ms must give 0, not -5.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

loopback::loopback() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  check(listener_.valid());
  sockaddr_in address = loopback_address(0);
  check(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  check(::listen(listener_.get(), 64) == 0);
  socklen_t length = sizeof address;
  // The bind asked for port 0, so the port the kernel chose is known only by asking the socket.
  check(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
  port_ = ntohs(address.sin_port);
}

connection loopback::connect(int client_buffer) {
  connection made{unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), unique_fd()};
  check(made.client.valid());
  // Before connect, so the window is sized from it.
  if (client_buffer > 0) set_buffer(made.client.get(), SO_RCVBUF, client_buffer);
  const sockaddr_in address = loopback_address(port_);
  // The kernel completes the handshake through the listen queue, so this returns before accept is
  // called and a single thread can make both ends.
  check(::connect(made.client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0);
  // Takes the oldest connection waiting, which is the one just made as long as one thread at a
  // time calls connect().
  made.server = unique_fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check(made.server.valid());
  // Unread bytes pile up in both buffers, so the sending side has to shrink too before the server
  // blocks early.
  if (client_buffer > 0) set_buffer(made.server.get(), SO_SNDBUF, client_buffer);
  return made;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a send to a peer that has gone into an error, thrown below, instead of a
    // SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    check(n > 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  return read_to_close(fd, limit).bytes;
}

received_stream read_to_close(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  received_stream received;
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // Past the deadline the timeout is 0 and poll only looks: bytes already there are still read,
    // and the throw comes at the first look that finds nothing.
    const int n = ::poll(&ready, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0);
    if (n == 0)
      throw std::runtime_error("no end of stream within the limit; got " +
                               std::to_string(received.bytes.size()) + " bytes");
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset ends the stream like a close, with the bytes read so far kept; other errors throw.
    if (got < 0 && errno == ECONNRESET) {
      received.reset = true;
      return received;
    }
    check(got >= 0);
    if (got == 0) return received;
    received.bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The peer's close also makes a socket readable, so true does not promise bytes.
bool becomes_readable(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// Tells only that the number is in use: a descriptor closed and handed out again for another file
// counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void reset(unique_fd& fd) {
  // Lingering for zero seconds makes the close drop unsent data and send RST instead of FIN.
  const linger abortive{1, 0};
  check(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0);
  fd.reset();
}

// previous_ is declared last, so the mutex, the condition and the lines exist before this object
// can be reached as the sink.
tagged_trace::tagged_trace() : previous_(set_trace_sink(this)) {}

// Nested traces must end in the reverse order of their making, or a destroyed one would be put
// back as the sink.
tagged_trace::~tagged_trace() { set_trace_sink(previous_); }

void tagged_trace::write_line(std::span<const std::string_view> pieces) noexcept {
  // Time is taken before the lock, so two threads may store their lines in another order than
  // their times.
  traced_line line{{}, std::this_thread::get_id(), std::chrono::steady_clock::now(), {}};
  for (const auto piece : pieces) line.text += piece;
  std::array<char, 16> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) == 0)
    line.thread_name = name.data();
  {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

std::vector<traced_line> tagged_trace::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t tagged_trace::count(std::string_view text) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const traced_line& l) { return l.text == text; }));
}

// Lines traced before the call count as well, since each check starts from the first line. With
// `times` 2 the second match is returned even if a third has arrived; at the limit the result is
// empty.
std::optional<traced_line> tagged_trace::wait_for(std::string_view text, std::size_t times,
                                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<traced_line> found;
  changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const traced_line& line : lines_) {
      if (line.text == text && ++seen == times) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::size_t> tagged_trace::position(std::string_view text, std::size_t nth) const {
  const std::lock_guard lock(mutex_);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].text == text && ++seen == nth) return i;
  }
  return std::nullopt;
}

}  // namespace quarrow::testing
