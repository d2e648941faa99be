#include "requests/graceful_close.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "facilities/retry.hpp"
#include "facilities/trace.hpp"

namespace quarrow::requests {
namespace {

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

// unique_fd::close gives the descriptor up before anything else happens, so
// no failure from here on can lead to a second close.
void close_now(unique_fd& socket) {
  if (const int failure = socket.close(); failure != 0) {
    throw socket_close_error(system_text(failure), failure);
  }
}

}  // namespace

bool lingering_socket::drain(clock_type::time_point now) {
  bool dropped = false;
  return drop_queued(socket_.get(), budget_, dropped) != drained::for_now || expired(now);
}

void lingering_socket::close() {
  flush_trace();  // the client sees the close: the lines before it go first
  close_now(socket_);
}

std::optional<lingering_socket> close_gracefully(unique_fd& socket, const closing& how) {
  flush_trace();  // the client sees the end: the lines before it go first
  std::size_t budget = linger_bytes;
  bool dropped = false;
  const drained now = drop_queued(socket.get(), budget, dropped);
  // The client sees the end of the answer now, and closes its side once it
  // has read it; until then, what it still sends is dropped as it comes.
  if (now == drained::for_now && (dropped || how.sending == client_sending::maybe) &&
      ::shutdown(socket.get(), SHUT_WR) == 0) {
#ifdef QUARROW_SEEDED_FAULT_DRAIN_IN_HANDLER
    // Seeded fault (a test build only): the handler waits for the client itself.
    lingering_socket held(std::move(socket), budget,
                          lingering_socket::clock_type::now() + how.linger_for);
    for (pollfd in{held.descriptor(), POLLIN, 0}; !held.drain(lingering_socket::clock_type::now());)
      ::poll(&in, 1, 10);
    held.close();
    return std::nullopt;
#endif
    return lingering_socket(std::move(socket), budget,
                            lingering_socket::clock_type::now() + how.linger_for);
  }
  close_now(socket);
  return std::nullopt;
}

cut_on_failure::~cut_on_failure() {
  if (std::uncaught_exceptions() <= failures_before_) return;
#ifdef QUARROW_SEEDED_FAULT_CLEAN_CUT
  return;  // seeded fault (a test build only): an answer cut short ends cleanly
#endif
  // Whatever fails here, the close that follows is at worst a clean one.
  const ::linger abortive{1, 0};
  (void)::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace quarrow::requests
