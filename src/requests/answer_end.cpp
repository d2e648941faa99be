/*
 * Ends an answer by closing its socket gracefully and only then tracing the close, in one call or
 * two.
 */
#include "requests/answer_end.hpp"

#include "facilities/trace.hpp"
#include "requests/texts.hpp"

namespace quarrow::requests {

std::optional<lingering_socket> answer_end::make() {
  std::optional<lingering_socket> lingering = make_untraced();
  trace_line();
  return lingering;
}

std::optional<lingering_socket> answer_end::make_untraced() {
  // Leaves socket_ empty, either closed or moved into the returned lingering_socket, so an end can
  // be made only once.
  return close_gracefully(socket_, how_);
}

void answer_end::trace_line() const noexcept {
  if (line_ == closed_line::traced) trace(texts::closed_socket);
}

}  // namespace quarrow::requests
