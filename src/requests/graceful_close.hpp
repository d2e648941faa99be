#pragma once
// How a client connection ends: so that the client keeps the whole answer,
// and so that an answer cut short by a failure is seen to be cut.
//
// A request is read once, and bytes the client sent beyond that read are
// never read. Closing a socket whose receive queue still holds bytes makes
// the kernel send a reset instead of an end of file, and the reset makes the
// client's kernel throw away whatever of the answer it has not read yet. So
// before the close, what is queued is read and dropped. When the client may
// still be sending (it sent more than was read, or its request had not ended
// within the one read), the sending side is shut down, so that the client
// sees the end of the answer at once, and the socket is not closed yet: it
// becomes a `lingering_socket`, which its owner keeps and watches, and drains
// whenever bytes arrive, until the client closes its side, or has sent
// `linger_bytes` more, or `linger_time` has passed, whichever comes first.
// Nobody waits for a lingering socket: a client that sends nothing more costs
// a descriptor, never a thread.
//
// When nothing is queued and the request was whole, the close costs one
// non-blocking receive more than a plain close, and no round trip.
//
// An answer that fails once its first row may have gone out ends with a
// reset (`cut_on_failure`): there is no Content-Length, so a clean end of
// file would pass a cut file off as a whole one.

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::requests {

inline constexpr std::chrono::milliseconds linger_time{1000};
inline constexpr std::size_t linger_bytes = std::size_t{64} << 10;

// The close of the client socket failed; its descriptor is gone nonetheless.
class socket_close_error : public socket_error {
 public:
  using socket_error::socket_error;
};

// What the request's one read showed of the client.
enum class client_sending {
  finished,  // its request ended within the read, or it closed its side
  maybe,     // its request had not ended: more may be on its way
};

// An answered connection, its sending side shut down, kept open while its
// client may still send. Move-only; destroying it closes the socket.
class lingering_socket {
 public:
  using clock_type = std::chrono::steady_clock;

  lingering_socket(unique_fd socket, std::size_t budget, clock_type::time_point deadline) noexcept
      : socket_(std::move(socket)), budget_(budget), deadline_(deadline) {}

  [[nodiscard]] int descriptor() const noexcept { return socket_.get(); }
  // Reads and drops what has arrived, without waiting. True once the
  // lingering is over: the client has closed its side or sent more than its
  // budget, the connection has failed, or `now` is past the deadline.
  [[nodiscard]] bool drain(clock_type::time_point now);
  [[nodiscard]] bool expired(clock_type::time_point now) const noexcept { return now >= deadline_; }
  // Closes the socket; raises socket_close_error when the close fails (the
  // descriptor is released all the same).
  void close();
  // Gives the socket up unclosed: at shutdown it stays open until the
  // process ends.
  void leave_open() noexcept { (void)socket_.release(); }

 private:
  unique_fd socket_;
  std::size_t budget_;
  clock_type::time_point deadline_;
};

// How the connection of one request is to end.
struct closing {
  client_sending sending = client_sending::finished;
  std::chrono::milliseconds linger_for = linger_time;  // the longest a socket lingers
};

// Ends the answer on `socket`, which is empty afterwards. Nothing when the
// socket is closed now; otherwise the socket, to linger. Raises
// socket_close_error when the close itself fails (the descriptor is released
// all the same); a failure while draining only ends the drain.
[[nodiscard]] std::optional<lingering_socket> close_gracefully(unique_fd& socket,
                                                               const closing& how);

// Guards the writing of an answer on `socket`: when the scope is left by an
// exception, the socket's close, which its owner makes later, becomes a
// reset (SO_LINGER of zero). Nothing is written or read here.
class cut_on_failure {
 public:
  explicit cut_on_failure(int socket) noexcept
      : socket_(socket), failures_before_(std::uncaught_exceptions()) {}
  ~cut_on_failure();
  cut_on_failure(const cut_on_failure&) = delete;
  cut_on_failure& operator=(const cut_on_failure&) = delete;

 private:
  int socket_;
  int failures_before_;
};

}  // namespace quarrow::requests
