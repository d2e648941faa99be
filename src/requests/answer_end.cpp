/*
 * Closes an answer's connection, then traces that for answers that want it.
 */
#include "requests/answer_end.hpp"

#include "facilities/trace.hpp"
#include "requests/texts.hpp"

namespace quarrow::requests {

std::optional<lingering_socket> answer_end::make() {
  std::optional<lingering_socket> lingering = close_gracefully(socket_, how_);
  // Not reached when the close throws, so a failed close leaves no such line.
  if (line_ == closed_line::traced) trace(texts::closed_socket);
  return lingering;
}

}  // namespace quarrow::requests
