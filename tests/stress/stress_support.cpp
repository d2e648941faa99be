/*
 * Starts the server under test, talks to it over plain TCP and measures it from outside through
 * /proc. fetch opens a client, sends one request and reads until the server closes;
 * wait_until_serving repeats fetch until something answers, and the served constructor relies on
 * that before a test gets hold of the server. The client always connects to port 6666 on loopback.
 * Its constructor throws when it cannot connect, while fetch turns such exceptions into an empty
 * optional. The document root must exist before files are put into it.
 */
#include "stress/stress_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "facilities/errors.hpp"

namespace quarrow::testing::stress {
namespace {

// A process that is gone gives an empty string, not an exception; the callers below turn that into
// 0 or an empty list.
std::string read_proc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t status_kib(const std::string& status, std::string_view key) {
  const auto at = status.find(key);
  if (at == std::string::npos) return 0;
  // stoul skips the blanks after the key and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
  return std::stoul(status.substr(at + key.size()));
}

// Fields of /proc/PID/stat after the command name, which may hold blanks:
// [0] is the state (field 3), [11] utime (field 14), [12] stime (field 15).
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_proc(pid, "stat");
  // Searches from the back because the name may itself contain a parenthesis: in "12 (a) b) S 1"
  // the fields start at S.
  const auto end = text.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream rest(text.substr(end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Cuts to whole milliseconds: 0 when less than one is left, negative once the deadline has passed
// by a millisecond or more.
auto remaining(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

// A file of /proc or /sys that the server reads about itself now and then,
// held for the length of one read, or a descriptor closed while the listing
// was read: counting either would make a baseline depend on the moment it
// was taken.
bool passing(const std::filesystem::directory_entry& descriptor) {
  std::error_code error;
  const std::string target = std::filesystem::read_symlink(descriptor.path(), error).string();
  return error || target.starts_with("/proc/") || target.starts_with("/sys/");
}

}  // namespace

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // The error-code overloads keep a process that ends meanwhile from throwing: the loop stops and
  // returns what it has counted, 0 if the directory could not be opened.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (!passing(*it)) ++count;
  }
  return count;
}

double cpu_milliseconds(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Index 12 is read below, so 13 fields are needed; a process that is gone has none and gives 0.
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  // At 100 ticks a second, 250 ticks make 2500 ms.
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

figures read_figures(pid_t pid) {
  // Read once, so current and peak memory come from the same snapshot.
  const std::string status = read_proc(pid, "status");
  return {open_descriptors(pid), status_kib(status, "VmRSS:"), status_kib(status, "VmHWM:"),
          cpu_milliseconds(pid)};
}

// Waits for exactly `count`, neither more nor fewer, and returns the last reading either way, so
// the caller must compare it. At least one reading is taken even with a limit of zero.
std::size_t wait_for_descriptors(pid_t pid, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t now = open_descriptors(pid);
    if (now == count || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(10ms);
  }
}

// An ended process keeps its /proc entry as a zombie (Z) until its parent collects it, so the
// entry alone does not prove that it is running.
bool alive(pid_t pid) {
  const auto fields = stat_fields(pid);
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

void report(std::string_view check, std::string_view text) {
  std::cout << "[stress] " << check << ": " << text << std::endl;
}

void make_document_root() { std::filesystem::create_directories("/var/www"); }

void put_file(std::string_view name, std::string_view content) {
  const auto at = std::filesystem::path("/var/www") / name;
  std::ofstream out(at, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream in the failed state too, so this one test covers both opening
  // and writing.
  if (!out) throw std::runtime_error("cannot write " + at.string());
}

// A xorshift generator: the same size and seed always give the same bytes. The + 1 keeps seed 0
// from starting at state 0, which the shifts could never leave.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The whole expected reply, header included. The header states no length, so a client learns the
// end of the body only from the close.
std::string file_answer(std::string_view content) {
  return "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n" + std::string(content);
}

namespace {
const char* trace_file() { return std::getenv("QUARROW_STRESS_TRACE"); }
}  // namespace

// The environment variable also switches the trace on, but keep_trace_ holds only the caller's
// wish, so stop() checks the same things with or without it. If this throws, the destructor does
// not run and no trace file is written; the message therefore carries standard error.
served::served(bool keep_trace)
    : process_(QUARROW_EXECUTABLE, keep_trace || trace_file() != nullptr), keep_trace_(keep_trace) {
  if (!wait_until_serving(30s))
    throw std::runtime_error("the server does not answer; standard error: " +
                             process_.error_text());
}

served::~served() {
  const char* file = trace_file();
  if (file == nullptr) return;
  // Truncates, so with several servers in one run the file holds the trace of the one destroyed
  // last.
  std::ofstream out(file, std::ios::trunc);
  for (const auto& line : process_.lines()) out << line << '\n';
  out << "--- standard error\n" << process_.error_text();
}

// Returns an empty string on success, otherwise the reason. The trace lines are checked only if
// the caller asked for the trace, and only for how often they occur, not for their order.
std::string served::stop(std::chrono::milliseconds limit) {
  process_.signal(SIGINT);
  const auto status = process_.wait_exit(limit);
  if (!status) return "no exit within the time limit after SIGINT";
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return "wait status " + std::to_string(*status) +
           " after SIGINT; standard error: " + process_.error_text();
  if (keep_trace_) {
    for (const auto* line :
         {"SIGINT handled", "end of server", "stop command, stopping dispatcher"})
      if (process_.count(line) == 0)
        return std::string("no \"") + line + "\" line in the orderly stop";
    for (const auto* line : {"Got command to stop", "end client handler"})
      if (process_.count(line) != 2)
        return std::string("not two \"") + line + "\" lines in the orderly stop";
  }
  return {};
}

std::string served::health() {
  if (alive(process_.pid())) return {};
  // Collects the exit status for the message; if none arrives in time, the text simply names no
  // cause.
  const auto status = process_.wait_exit(5s);
  std::string text = "the server has ended";
  if (status && WIFSIGNALED(*status))
    text += ", killed by signal " + std::to_string(WTERMSIG(*status));
  if (status && WIFEXITED(*status)) text += ", exit status " + std::to_string(WEXITSTATUS(*status));
  const std::string errors = process_.error_text();
  // Keeps the last 6000 bytes: 7500 bytes are cut from position 1500. The comparison stops the
  // unsigned subtraction from wrapping on shorter text.
  text +=
      "; standard error ends:\n" + errors.substr(errors.size() > 6000 ? errors.size() - 6000 : 0);
  return text;
}

bool wait_until_serving(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any reply will do, so the probe needs no file in the document root. The deadline may pass
    // between the loop test and this call, hence the floor of 1 ms.
    if (fetch("GET /missing-probe HTTP/1.0\r\n\r\n", std::max(remaining(deadline), 1ms)))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

client::client(int receive_buffer) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!socket_) throw_socket_error(errno);
  // Set before connect because TCP agrees on its window scaling during the handshake.
  if (receive_buffer > 0)
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6666);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw_socket_error(errno);
}

bool client::send(std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process; this way it becomes a false result.
    const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// True means that the wanted bytes arrived or that the peer closed first, so callers who need the
// exact amount must look at `received`. False means that time ran out or poll failed; what was
// read until then stays in `received`.
bool client::read_some(std::size_t wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 65536> buffer{};
  std::size_t got = 0;
  while (got < wanted && !peer_closed_) {
    const auto left = remaining(deadline);
    // poll takes a negative timeout as no timeout at all, so an expired deadline must be caught
    // here.
    if (left.count() <= 0) return false;
    pollfd readable{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n =
        ::recv(socket_.get(), buffer.data(), std::min(buffer.size(), wanted - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error, such as a reset by the server, counts as closed just like an orderly end.
      peer_closed_ = true;
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool client::read_to_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!peer_closed_) {
    const auto left = remaining(deadline);
    // Passes on only the time left, so `limit` holds for the whole read and not for each chunk.
    if (left.count() <= 0 || !read_some(1 << 20, left)) return false;
  }
  return true;
}

void client::reset() {
  // Linger switched on with a time of zero makes the close drop unsent data and send a reset
  // instead of the normal FIN. It must be set before the socket is closed.
  const linger abort_on_close{1, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  socket_.reset();
}

// Empty when connecting, sending or waiting for the close fails. A server that closes without a
// word gives an empty string instead, and a broken connection gives what had arrived, so callers
// must compare the content.
std::optional<std::string> fetch(std::string_view request, std::chrono::milliseconds limit) {
  try {
    client connection;
    if (!connection.send(request)) return std::nullopt;
    if (!connection.read_to_close(limit)) return std::nullopt;
    return std::move(connection.received);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    // Without the cast, bytes from 0x80 up could be negative and be widened to more than two hex
    // digits. CR and LF come out as \x0d\x0a.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace quarrow::testing::stress
