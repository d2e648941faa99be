#pragma once
// The end of an answer whose rows have all gone out: the graceful close of
// its connection (graceful_close.hpp), made when its owner chooses. The
// client sees the end of the answer only then, so an owner can first get
// ready for the client's next connection, and then end this one.
//
// A file answer traces "Closed socket" once its socket is closed (or shut
// down to linger); a fixed page traced its "Closing socket" before.
// Destroying an end that was never made closes the socket at once.

#include <optional>

#include "facilities/unique_fd.hpp"
#include "requests/graceful_close.hpp"

namespace quarrow::requests {

enum class closed_line { none, traced };

class answer_end {
 public:
  // Takes the socket over from `socket`, which is empty afterwards.
  answer_end(unique_fd& socket, const closing& how, closed_line line) noexcept
      : socket_(std::move(socket)), how_(how), line_(line) {}

  [[nodiscard]] int descriptor() const noexcept { return socket_.get(); }

  // Ends the connection: nothing when the socket is closed now, otherwise the
  // socket, to linger. Raises socket_close_error when the close fails.
  [[nodiscard]] std::optional<lingering_socket> make();

 private:
  unique_fd socket_;
  closing how_;
  closed_line line_;
};

}  // namespace quarrow::requests
