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
// fail instead of holding the handler for ever. By default the listening
// socket takes that timeout once, and each socket it accepts inherits it, in
// the blocking mode that an accepted socket has from the start: two system
// calls fewer per connection, and the same socket. With the build setting
// QUARROW_INHERITED_OPTIONS off (or set_options_inherited(false)), every
// accepted socket gets the control request (blocking mode) and the timeout
// of its own, as it is accepted.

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

// The two steps of that set-up, for the listening socket before it listens
// and for each socket it accepts; raise socket_error when a call fails.
void set_up_listening(int listening);
void set_up_accepted(int accepted);
// Whether accepted sockets inherit their options: the build's
// QUARROW_INHERITED_OPTIONS until set; set_options_inherited returns the
// setting it replaces. For tests, while no server runs.
[[nodiscard]] bool options_inherited() noexcept;
bool set_options_inherited(bool inherited) noexcept;

}  // namespace quarrow
