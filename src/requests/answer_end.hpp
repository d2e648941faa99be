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
  // socket, to linger; then traces its line. Raises socket_close_error when
  // the close fails, and the line is not traced.
  [[nodiscard]] std::optional<lingering_socket> make();
  // The same in two: the end untraced, and its line on its own, for an
  // owner whose lines must go out before it makes the end (an end that
  // others see, made once they may take the owner's next steps).
  [[nodiscard]] std::optional<lingering_socket> make_untraced();
  void trace_line() const noexcept;

 private:
  unique_fd socket_;
  closing how_;
  closed_line line_;
};

}  // namespace quarrow::requests
