#include "requests/rows.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"

namespace quarrow::requests {
namespace {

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

}  // namespace quarrow::requests
