#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"
#include "facilities/selector.hpp"
#include "facilities/socket_vector.hpp"
#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"
#include "signals.hpp"

namespace quarrow {
namespace {

// How long the listener rests when it could not shed a pending connection
// (no descriptor came free, or memory is short): the listening socket stays
// readable, and without the rest the loop would spin. An abort that comes
// meanwhile waits in the selector's pipe, so it delays shutdown by this much
// at most.
constexpr std::chrono::milliseconds exhaustion_pause{50};

// The lookup's scratch space grows up to this size when the answer is long.
constexpr std::size_t lookup_buffer_limit = std::size_t{1} << 20;

// The monitor holds the listener's selector for as long as this lives, and
// forgets it, on every way out of server, before the selector is closed.
class selector_lease {
 public:
  selector_lease(signals::sigint_handler& monitor, socket_selector& target) : monitor_(monitor) {
    monitor_.selector(target);
  }
  ~selector_lease() { monitor_.release_selector(); }
  selector_lease(const selector_lease&) = delete;
  selector_lease& operator=(const selector_lease&) = delete;

 private:
  signals::sigint_handler& monitor_;
};

// What a failed lookup of `name` says after its error: the name, and where
// the loopback name is found on a system that has it.
std::string lookup_context(const char* name) {
  std::string context = " (lookup of ";
  context += name;
  context += "; is \"127.0.0.1 ";
  context += name;
  context += "\" in /etc/hosts?)";
  return context;
}

[[noreturn]] void throw_lookup_error(int lookup_error, const char* name) {
  // Appended piece by piece: GCC 12 at -O2 misreads the chained form (-Wrestrict).
  std::string message = "[";
  message += std::to_string(lookup_error);
  message += "] ";
  message += ::hstrerror(lookup_error);
  message += lookup_context(name);
  throw socket_error(message);
}

[[noreturn]] void throw_lookup_system_error(int error_number, const char* name) {
  throw socket_error(system_text(error_number) + lookup_context(name), error_number);
}

// The first IPv4 address that the system resolver gives for `name`. A failed
// lookup is reported by the resolver's own code and text, or by the system's
// when the resolver names an internal error, and the name looked up.
in_addr resolve_host(const char* name) {
  hostent entry{};
  hostent* answer = nullptr;
  int lookup_error = 0;
  std::vector<char> scratch(1024);
  int failure = 0;
  for (;;) {
    failure =
        ::gethostbyname_r(name, &entry, scratch.data(), scratch.size(), &answer, &lookup_error);
    if (failure != ERANGE || scratch.size() >= lookup_buffer_limit) break;
    scratch.resize(scratch.size() * 2);
  }
  if (answer == nullptr) {
    if (lookup_error == NETDB_INTERNAL || lookup_error == NETDB_SUCCESS) {
      throw_lookup_system_error(failure != 0 ? failure : errno, name);
    }
    throw_lookup_error(lookup_error, name);
  }
  if (answer->h_addrtype != AF_INET || answer->h_length != sizeof(in_addr) ||
      answer->h_addr_list[0] == nullptr) {
    throw_lookup_error(NO_DATA, name);
  }
  in_addr address{};
  std::memcpy(&address, answer->h_addr_list[0], sizeof address);
  return address;
}

enum class accept_failure {
  transient,   // nothing was lost; the next pass simply tries again
  connection,  // the pending connection went wrong; it is gone
  exhaustion,  // out of descriptors or memory; the connection still waits
  fatal,       // the listening socket itself is unusable
};

accept_failure classify(int error_number) noexcept {
  switch (error_number) {
    case EAGAIN:
      return accept_failure::transient;
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return accept_failure::connection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return accept_failure::exhaustion;
    default:
      return accept_failure::fatal;
  }
}

// Descriptors held back for the moment the process runs out of them. Giving
// them up makes room to accept and close the pending connection, and to
// report it: the sanitizer runtimes need a descriptor pair of their own to
// print anything. They are taken before the listening socket exists: a
// server without them could neither serve nor shed a connection, and would
// leave its clients waiting for ever, so that is a failed start.
class spare_descriptors {
 public:
  spare_descriptors() {
    for (auto& spare : spares_) {
      spare = open_spare();
      if (!spare) throw_socket_error(errno);
    }
  }

  void release() noexcept {
    for (auto& spare : spares_) spare.reset();
  }
  void retake() noexcept {
    for (auto& spare : spares_) {
      if (!spare) spare = open_spare();
    }
  }

 private:
  static unique_fd open_spare() noexcept {
    return unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  std::array<unique_fd, 2> spares_;
};

// Accepts one pending connection and closes it at once, so that the client
// learns it was refused and the backlog moves. Without a free descriptor for
// it, the listener rests instead of spinning on the readable socket.
void shed_pending(int listening) {
  flush_trace();  // before the accept and the rest
  unique_fd refused(::accept(listening, nullptr, nullptr));
  if (!refused) std::this_thread::sleep_for(exhaustion_pause);
}

void report_accept_failure(int error_number, const char* outcome) noexcept {
  try {
    report(socket_error(system_text(error_number) + " (accept; " + outcome + ")"));
  } catch (...) {
    // Short of memory for the text: the loop goes on regardless.
  }
}

// Raises the failure unless it belongs to one connection or to exhaustion,
// which are reported and leave the loop running.
void recover_from_accept(int error_number, int listening, spare_descriptors& spares) {
  switch (classify(error_number)) {
    case accept_failure::transient:
      return;
    case accept_failure::connection:
      report_accept_failure(error_number, "connection dropped");
      return;
    case accept_failure::exhaustion:
      spares.release();
      report_accept_failure(error_number, "connection shed");
      shed_pending(listening);
      spares.retake();
      return;
    case accept_failure::fatal:
      throw_socket_error(error_number);
  }
}

// Waits until a connection is pending; false once the selector is aborted.
bool connection_pending(int listening, socket_selector& selector) {
  trace("Waiting to accept");
  socket_set read;
  read.add(listening);
  return selector.wait(read) == wait_status::completed;
}

// The pending connection, or nothing when its accept failed (and was dealt
// with) or its descriptor does not fit a socket set.
std::optional<socket_handle> accept_one(int listening, spare_descriptors& spares) {
  sockaddr_in peer{};
  socklen_t peer_size = sizeof peer;
  flush_trace();  // before the accept
  socket_handle accepted(retry_interrupted(
      [&] { return ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size); }));
  if (!accepted) {
    recover_from_accept(errno, listening, spares);
    return std::nullopt;
  }
  if (!socket_set::can_hold(accepted.get())) {
    // Only when the descriptor limit was not lowered at start-up: a socket
    // that no watcher could wait on is refused at once.
    report(usage_error("descriptor " + std::to_string(accepted.get()) +
                       " does not fit a socket set (accept; connection shed)"));
    return std::nullopt;
  }
  return accepted;
}

void set_send_timeout(int socket) {
  const timeval send_limit{static_cast<time_t>(send_timeout.count()), 0};
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0)
    throw_socket_error(errno);
}

sockaddr_in loopback_address(const char* name, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = resolve_host(name);
  address.sin_port = htons(port);
  return address;
}

// Every client of a server on a loopback address is on this machine, where
// nothing can congest. A congestion control that paces (BBR, where the
// machine chose it) still spaces the segments of a long answer out with a
// timer each, which costs about two thirds of the server's CPU of a 64 MiB
// answer and holds the sender back between its segments. On a loopback
// address the listening socket takes Reno, which every kernel has and every
// user may choose, and the connections it accepts inherit it; elsewhere the
// machine's choice stays, as it does when the kernel refuses.
void unpaced_on_loopback(int listening, const sockaddr_in& address) noexcept {
  if (ntohl(address.sin_addr.s_addr) >> IN_CLASSA_NSHIFT != IN_LOOPBACKNET) return;
  static constexpr std::string_view reno = "reno";
  (void)::setsockopt(listening, IPPROTO_TCP, TCP_CONGESTION, reno.data(),
                     static_cast<socklen_t>(reno.size()));
}

// "127.0.0.1:6666".
std::string address_text(const sockaddr_in& address) {
  std::array<char, INET_ADDRSTRLEN> numbers{};
  if (::inet_ntop(AF_INET, &address.sin_addr, numbers.data(), numbers.size()) == nullptr)
    return "?";
  return std::string(numbers.data()) + ":" + std::to_string(ntohs(address.sin_port));
}

// A failed bind or listen names the address and port it was for: the one
// taken is the first thing to look at.
[[noreturn]] void throw_address_error(int error_number, const char* call,
                                      const sockaddr_in& address) {
  throw socket_error(system_text(error_number) + " (" + call + address_text(address) + ")",
                     error_number);
}

// The listening socket, bound to `address` and listening.
unique_fd listen_on(const sockaddr_in& address) {
  unique_fd listening(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listening) throw_socket_error(errno);
  const int reuse = 1;
  if (::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
    throw_socket_error(errno);
  unpaced_on_loopback(listening.get(), address);
  set_up_listening(listening.get());
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw_address_error(errno, "bind to ", address);
  trace("Binded");
  if (::listen(listening.get(), listen_backlog) != 0)
    throw_address_error(errno, "listen on ", address);
  trace("Listening");
  return listening;
}

void accept_loop(int listening, socket_selector& selector, spare_descriptors& spares,
                 dispatchers::dispatcher_thread& dispatcher) {
  while (connection_pending(listening, selector)) {
    std::optional<socket_handle> accepted = accept_one(listening, spares);
    if (!accepted) continue;
    trace("Accepted");
    set_up_accepted(accepted->get());
    // The socket is the dispatcher's from here on.
    dispatcher.dispatch.call(std::move(*accepted));
    trace("Handled by listener");
  }
}

}  // namespace

// The build says how accepted sockets get their options (the CMake option
// QUARROW_INHERITED_OPTIONS).
#ifndef QUARROW_INHERITED_OPTIONS
#error "QUARROW_INHERITED_OPTIONS (0 or 1) comes from the build"
#endif
namespace {
std::atomic<bool> inherited_setting{QUARROW_INHERITED_OPTIONS != 0};
}  // namespace

bool options_inherited() noexcept { return inherited_setting.load(); }
bool set_options_inherited(bool inherited) noexcept {
  return inherited_setting.exchange(inherited);
}

// A socket that accept gives is in blocking mode whatever the listening
// socket's, and takes the listening socket's send timeout with the rest of
// its options.
void set_up_listening(int listening) {
  if (options_inherited()) set_send_timeout(listening);
}

// The control request, the same for every accepted socket: blocking mode,
// which reads what has arrived and sends every row in full; and the send
// timeout. Both are the socket's already when it inherited them.
void set_up_accepted(int accepted) {
  if (options_inherited()) return;
  int non_blocking = 0;
  if (::ioctl(accepted, FIONBIO, &non_blocking) != 0) throw_socket_error(errno);
  set_send_timeout(accepted);
}

void server(dispatchers::dispatcher_thread& dispatcher, std::uint16_t port, const char* host_name) {
  signals::sigint_handler monitor;
  trace("start of server");
  dispatcher.start.call();

  socket_selector selector;
  selector_lease lease(monitor, selector);
  selector.open();
  spare_descriptors spares;
  unique_fd listening = listen_on(loopback_address(host_name, port));

  accept_loop(listening.get(), selector, spares, dispatcher);

  // The monitor lets go first, so that no abort is written while the pipe closes.
  monitor.release_selector();
  selector.close();
  if (const int failure = listening.close(); failure != 0) throw_socket_error(failure);
  dispatcher.stop.call();
  trace("end of server");
}

}  // namespace quarrow
