#pragma once
// Closing a client connection so that the client keeps the whole answer.
//
// A request is read once, and bytes the client sent beyond that read are
// never read. Closing a socket whose receive queue still holds bytes makes
// the kernel send a reset instead of an end of file, and the reset makes the
// client's kernel throw away whatever of the answer it has not read yet. So
// before the close, what is queued is read and dropped; and when the client
// may still be sending (it sent more than was read, or its request had not
// ended within the one read), the sending side is shut down first, so that
// the client sees the end of the answer, and the socket is drained until the
// client closes its side, for at most `linger_time` and `linger_bytes`. A
// client that keeps sending past either bound is cut off: it cannot hold a
// handler.
//
// When nothing is queued and the request was whole, the close costs one
// non-blocking receive more than a plain close, and no round trip.

#include <chrono>
#include <cstddef>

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

// Closes `socket`, which is empty afterwards whatever happens. Raises
// socket_close_error when the close itself fails (the descriptor is released
// all the same); a failure while draining only ends the drain.
void close_gracefully(unique_fd& socket, client_sending sending);

}  // namespace quarrow::requests
