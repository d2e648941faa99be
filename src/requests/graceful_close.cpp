#include "requests/graceful_close.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "facilities/retry.hpp"

namespace quarrow::requests {
namespace {

using clock_type = std::chrono::steady_clock;

enum class drained {
  for_now,      // nothing more has arrived
  end_of_file,  // the client has closed its side: nothing more can come
  cut_off,      // over the byte budget, or the connection failed
};

// Reads and drops what has arrived, without waiting, charging it to `budget`.
drained drop_queued(int socket, std::size_t& budget, bool& dropped) {
  std::array<char, 4096> scratch{};
  for (;;) {
    const ssize_t got = retry_interrupted(
        [&] { return ::recv(socket, scratch.data(), scratch.size(), MSG_DONTWAIT); });
    if (got == 0) return drained::end_of_file;
    if (got < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? drained::for_now : drained::cut_off;
    }
    dropped = true;
    if (static_cast<std::size_t>(got) >= budget) return drained::cut_off;
    budget -= static_cast<std::size_t>(got);
  }
}

// Sleeps until bytes (or the end) arrive; false once `deadline` has passed.
bool readable_before(int socket, clock_type::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return false;
    pollfd watched{socket, POLLIN, 0};
    const int ready =
        retry_interrupted([&] { return ::poll(&watched, 1, static_cast<int>(left)); });
    if (ready != 0) return ready > 0;
    // Nothing yet: the time left is looked at again.
  }
}

// The client sees the end of the answer now, and closes its side once it has
// read it; until then, and within the bounds, what it still sends is dropped.
void linger(int socket, std::size_t budget) {
  if (::shutdown(socket, SHUT_WR) != 0) return;  // the connection is gone already
  const auto deadline = clock_type::now() + linger_time;
  bool dropped = false;
  while (readable_before(socket, deadline)) {
    if (drop_queued(socket, budget, dropped) != drained::for_now) return;
  }
}

}  // namespace

void close_gracefully(unique_fd& socket, client_sending sending) {
  std::size_t budget = linger_bytes;
  bool dropped = false;
  const drained now = drop_queued(socket.get(), budget, dropped);
  if (now == drained::for_now && (dropped || sending == client_sending::maybe)) {
    linger(socket.get(), budget);
  }
  // unique_fd::close gives the descriptor up before anything else happens, so
  // no failure from here on can lead to a second close.
  if (const int failure = socket.close(); failure != 0) {
    throw socket_close_error(system_text(failure), failure);
  }
}

}  // namespace quarrow::requests
