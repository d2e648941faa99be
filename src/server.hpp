#pragma once
// The main procedure: attaches the SIGINT monitor, gives the dispatcher its
// go-ahead, listens on the loopback address and hands every accepted socket
// to the dispatcher until SIGINT aborts the accept wait; then it closes the
// listening socket and stops the dispatcher.
//
// Set-up failures, a failed select and a failed control request are raised
// to the caller, with the monitor detached on the way out. A failed host
// lookup names the name and the /etc/hosts line that would give it; a failed
// bind or listen names the address and port. A failed accept is
// not: one that belongs to a single connection is reported on standard error
// and the loop goes on; when descriptors or memory run out, the pending
// connection is shed (a spare descriptor is given up to accept and close it),
// so a full process never spins on a listening socket that stays readable.
// The two spare descriptors are taken before the listening socket: a start
// that cannot have them fails, rather than listen without a way to shed.
//
// Every accepted socket is left in blocking mode with a send timeout of
// `send_timeout`, so a client that stops reading makes its handler's write
// fail instead of holding the handler for ever.

#include <chrono>
#include <cstdint>

#include "dispatchers.hpp"

namespace quarrow {

inline constexpr std::uint16_t server_port = 6666;
inline constexpr int listen_backlog = 15;
// Resolved by the system resolver at each start to the IPv4 loopback address.
inline constexpr const char* host = "localhost";
inline constexpr std::chrono::seconds send_timeout{10};

void server(dispatchers::dispatcher_thread& dispatcher, std::uint16_t port = server_port,
            const char* host_name = host);

}  // namespace quarrow
