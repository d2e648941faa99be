#pragma once
// The main procedure: attaches the SIGINT monitor, gives the dispatcher its
// go-ahead, listens on the loopback address and hands every accepted socket
// to the dispatcher until SIGINT aborts the accept wait; then it closes the
// listening socket and stops the dispatcher. Set-up failures are raised.

#include <cstdint>

#include "dispatchers.hpp"

namespace quarrow {

inline constexpr std::uint16_t server_port = 6666;
inline constexpr int listen_backlog = 15;
// Resolved by the system resolver at each start to the IPv4 loopback address.
inline constexpr const char* host = "localhost";

void server(dispatchers::dispatcher_thread& dispatcher, std::uint16_t port = server_port);

}  // namespace quarrow
