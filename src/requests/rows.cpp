#include "requests/rows.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"
#include "facilities/trace.hpp"

// The build says how answers send their rows (the CMake option QUARROW_ROWS_GATHER).
#ifndef QUARROW_ROWS_GATHER
#error "QUARROW_ROWS_GATHER (0 or 1) comes from the build"
#endif

namespace quarrow::requests {
namespace {

std::atomic<bool> gathered_setting{QUARROW_ROWS_GATHER != 0};

int milliseconds_of(const timeval& limit) noexcept {
  if (limit.tv_sec == 0 && limit.tv_usec == 0) return -1;  // no limit: wait as long as it takes
  const long long milliseconds =
      static_cast<long long>(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000;
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

// A send found no room; see the header.
void wait_writable(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) throw_socket_error(errno);
  if ((flags & O_NONBLOCK) == 0) throw_socket_error(EAGAIN);
  timeval limit{};
  socklen_t length = sizeof limit;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0)
    throw_socket_error(errno);
  pollfd watched{socket, POLLOUT, 0};
  const int ready = retry_interrupted([&] { return ::poll(&watched, 1, milliseconds_of(limit)); });
  if (ready < 0) throw_socket_error(errno);
  if (ready == 0) throw_socket_error(EAGAIN);
  // Writable, or broken: the next send tells which.
}

}  // namespace

void send_row(int socket, std::string_view row, row_position position) {
  flush_trace();  // the client sees the row: the lines before it go first
  const int flags = MSG_NOSIGNAL | (position == row_position::more_follow ? MSG_MORE : 0);
  while (!row.empty()) {
    const ssize_t sent =
        retry_interrupted([&] { return ::send(socket, row.data(), row.size(), flags); });
    if (sent >= 0) {
      row.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_writable(socket);
    } else {
      throw_socket_error(errno);
    }
  }
}

void send_rows(int socket, std::span<const std::string_view> rows) {
  if (rows.size() > most_rows_at_once) throw std::length_error("too many rows for one send");
  flush_trace();  // the client sees the rows: the lines before them go first
  std::array<iovec, most_rows_at_once> parts{};
  std::size_t count = 0;
  for (const std::string_view row : rows) {
    // The kernel only reads the bytes: iovec merely has no const.
    if (!row.empty()) parts[count++] = {const_cast<char*>(row.data()), row.size()};  // NOLINT
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = &parts[first];
    message.msg_iovlen = count - first;
    const ssize_t sent =
        retry_interrupted([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_socket_error(errno);
      wait_writable(socket);
      continue;
    }
    // Past the parts sent whole, into the one sent in part.
    for (auto left = static_cast<std::size_t>(sent); left > 0;) {
      iovec& part = parts[first];
      const std::size_t taken = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      left -= taken;
      if (part.iov_len == 0) ++first;
    }
  }
}

void whole_segments::set(int on) const noexcept {
  (void)::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void send_long_row(int socket, std::string_view row) {
  const whole_segments corked(socket);
  send_row(socket, row);
}

bool rows_gathered() noexcept { return gathered_setting.load(); }
bool set_rows_gathered(bool gathered) noexcept { return gathered_setting.exchange(gathered); }

}  // namespace quarrow::requests
