#pragma once
// What the stress checks share: the figures of the server process read from
// /proc, a document root under the private /var, raw client connections that
// can be reset or left unread, and the exact bytes of each answer.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/unique_fd.hpp"
#include "support/server_process.hpp"

namespace quarrow::testing::stress {

using namespace std::chrono_literals;

// Builds under a sanitizer run several times slower: the checks scale their
// counts by this where the behaviour does not name a count.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int slowdown = 4;
#else
inline constexpr int slowdown = 1;
#endif
// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) and
// ThreadSanitizer grows its own bookkeeping, so resident memory climbs for a
// long while without any leak: it is reported but judged only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool resident_memory_tells = false;
#else
inline constexpr bool resident_memory_tells = true;
#endif

// Figures of a running process.
struct figures {
  std::size_t descriptors = 0;   // open_descriptors()
  std::size_t rss_kib = 0;       // VmRSS
  std::size_t peak_rss_kib = 0;  // VmHWM
  double cpu_ms = 0;             // user + system time of all its threads
};
[[nodiscard]] figures read_figures(pid_t pid);
// The descriptors the process holds (entries of /proc/PID/fd), but for the
// files of /proc and /sys it holds only while it reads one, and for those it
// closed while they were being counted.
[[nodiscard]] std::size_t open_descriptors(pid_t pid);
[[nodiscard]] double cpu_milliseconds(pid_t pid);
// Waits until the process holds exactly `count` descriptors; returns the last count seen.
std::size_t wait_for_descriptors(pid_t pid, std::size_t count, std::chrono::milliseconds limit);
// True while the process has not ended (it is not reaped here).
[[nodiscard]] bool alive(pid_t pid);

// One line of figures on standard output, prefixed so a reader finds them.
void report(std::string_view check, std::string_view text);

// Writes /var/www/<name>; the directories must exist.
void put_file(std::string_view name, std::string_view content);
// Bytes that look random but repeat from run to run.
[[nodiscard]] std::string pattern_bytes(std::size_t size, std::uint32_t seed);

// Exact answers.
[[nodiscard]] std::string file_answer(std::string_view content);
inline constexpr std::string_view not_found_answer =
    "HTTP/1.0 404 NOT FOUND\r\nServer: Quarrow 0.1\r\n\r\n<html><body>404 Error</body></html>";
inline constexpr std::string_view unknown_answer = "Unknown\r\n";

// The executable in a private namespace with /var/www made, and ready: it
// has answered one request. Keeps its trace only when asked to, or when the
// environment names a file in QUARROW_STRESS_TRACE: the trace and standard
// error are then written there at the end, for looking into a failure.
class served {
 public:
  explicit served(bool keep_trace = false);
  ~served();
  served(const served&) = delete;
  served& operator=(const served&) = delete;
  [[nodiscard]] server_process& process() noexcept { return process_; }
  [[nodiscard]] pid_t pid() const noexcept { return process_.pid(); }
  // SIGINT, then the orderly stop within `limit`: exit status 0 and the
  // shutdown lines when the trace is kept. Returns a failure text or "".
  std::string stop(std::chrono::milliseconds limit = 20s);
  // "" while the process runs; otherwise how it ended and the end of its
  // standard error (a sanitizer's report lands there).
  std::string health();

 private:
  server_process process_;
  bool keep_trace_;
};

// Makes /var/www (the namespace must have been entered).
void make_document_root();
// Polls the port until a request is answered; false after `limit`.
bool wait_until_serving(std::chrono::milliseconds limit);

// A client connection made by hand.
class client {
 public:
  // Connects to 127.0.0.1:6666; a receive buffer size > 0 is set before the connect.
  explicit client(int receive_buffer = 0);
  [[nodiscard]] int fd() const noexcept { return socket_.get(); }
  // False when the peer has gone (the send failed).
  bool send(std::string_view bytes);
  // Reads up to `wanted` more bytes into `received`, waiting at most `limit`;
  // false on a timeout; stops early at the close.
  bool read_some(std::size_t wanted, std::chrono::milliseconds limit);
  // Reads to the close; false on a timeout. A reset also ends the read.
  bool read_to_close(std::chrono::milliseconds limit);
  // Closes with a reset (SO_LINGER with a zero time) instead of a FIN.
  void reset();
  void close() { socket_.reset(); }
  [[nodiscard]] bool closed_by_peer() const noexcept { return peer_closed_; }

  std::string received;

 private:
  unique_fd socket_;
  bool peer_closed_ = false;
};

// One request on a fresh connection, read to the close; nullopt on a
// timeout or a failed connect.
std::optional<std::string> fetch(std::string_view request, std::chrono::milliseconds limit = 20s);

[[nodiscard]] std::string printable(std::string_view bytes, std::size_t limit = 200);

}  // namespace quarrow::testing::stress
