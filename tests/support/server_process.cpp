/*
 * Starts a program under test with fork and exec, gathers what it prints, and offers a small
 * loopback client to talk to it. The constructor prepares the output ends and the argument list,
 * forks, then starts a reader thread that runs until each stream it was given has ended. That
 * thread appends to the kept lines and error text under one mutex and wakes waiters after each
 * chunk, while the queries take the same mutex. Process id, reaped flag and exit status lie
 * outside that mutex, so signalling, waiting for the exit and destruction belong to one thread at
 * a time.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "facilities/errors.hpp"

namespace quarrow::testing {
namespace {

constexpr std::size_t kept_line_length = 4096;

std::pair<unique_fd, unique_fd> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw_socket_error(errno);
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// A pseudo-terminal in raw mode: its master end and its terminal end.
std::pair<unique_fd, unique_fd> make_terminal() {
  // O_NOCTTY here and on the terminal end keeps the test process from gaining a controlling
  // terminal by opening them.
  unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    throw_socket_error(errno);
  unique_fd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios settings{};
  if (!terminal || ::tcgetattr(terminal.get(), &settings) != 0) throw_socket_error(errno);
  ::cfmakeraw(&settings);
  if (::tcsetattr(terminal.get(), TCSANOW, &settings) != 0) throw_socket_error(errno);
  return {std::move(master), std::move(terminal)};
}

// The current pair is read first so that the hard limit goes back unchanged; an unset option
// leaves both limits as inherited.
void lower_soft_limit(int resource, std::optional<rlim_t> soft) noexcept {
  if (!soft) return;
  rlimit limit{};
  ::getrlimit(resource, &limit);
  limit.rlim_cur = *soft;
  ::setrlimit(resource, &limit);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
// `out` below zero: standard input and output are closed.
[[noreturn]] void become(char* const* argv, int out, int err, const process_options& options) {
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
  } else {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
  }
  ::dup2(err, STDERR_FILENO);
  if (options.output == output_mode::terminal) ::setsid();
  lower_soft_limit(RLIMIT_NOFILE, options.descriptor_limit);
  lower_soft_limit(RLIMIT_FSIZE, options.file_size_limit);
  if (options.processors) ::sched_setaffinity(0, sizeof(cpu_set_t), &*options.processors);
  // A blocked-signal mask survives exec, so one inherited from the forking thread could hold back
  // the signals a test sends.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

// Both parameters are taken by value because argv points into their strings, which must stay
// unchanged until the fork. A failed exec is not raised here: it shows later as exit code 127 in
// the wait status.
server_process::server_process(std::string executable, process_options options) {
  auto [out_read, out_write] =
      options.output == output_mode::terminal ? make_terminal() : make_pipe();
  auto [err_read, err_write] = make_pipe();
  // The flag belongs to the write end's open file, which the child shares.
  if (options.nonblocking_output &&
      ::fcntl(out_write.get(), F_SETFL, ::fcntl(out_write.get(), F_GETFL) | O_NONBLOCK) != 0)
    throw_socket_error(errno);
  unique_fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  unique_fd file;
  // The pipe made above exists in this mode too, but the child's output bypasses it, so the reader
  // meets its end as soon as the write ends are closed.
  if (options.output == output_mode::file) {
    file = unique_fd(
        ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!file) throw_socket_error(errno);
  }
  int out = out_write.get();
  if (options.output == output_mode::discarded) out = null.get();
  if (options.output == output_mode::file) out = file.get();
  if (options.output == output_mode::closed) out = -1;
  // Made before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv{executable.data()};
  for (std::string& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw_socket_error(errno);
  if (pid_ == 0) become(argv.data(), out, err_write.get(), options);
  // The parent must drop its copies of the write ends: while one stays open the reader would never
  // see the end of the stream, and joining it would hang.
  out_write.reset();
  err_write.reset();
  if (options.output == output_mode::held || options.output == output_mode::terminal)
    held_output_ = std::move(out_read);
  reader_ = std::thread(&server_process::drain, this, std::move(out_read), std::move(err_read));
}

server_process::~server_process() {
  // The process has to be gone before the join, since its exit is what closes the pipes and lets
  // the reader finish. Once wait_exit has reaped it, the pid may belong to another process and
  // must not be killed.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void server_process::drain(unique_fd out, unique_fd err) {
  std::array<char, 65536> buffer{};
  // A held standard output is the test's to read: only errors are drained.
  std::array<pollfd, 2> ends{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
  // When the output end was kept for the test, its descriptor is negative; poll passes over such
  // entries, so only the error stream is counted.
  int open_ends = out ? 2 : 1;
  while (open_ends > 0) {
    if (::poll(ends.data(), ends.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
      if (got <= 0) {
        // End of stream and a read error are treated alike: this entry is switched off for poll,
        // and the loop goes on until the other one ends too.
        ends[i].fd = -1;
        --open_ends;
        continue;
      }
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      if (i == 1) {
        errors_.append(chunk);
      } else {
        take_lines(chunk);
      }
      changed_.notify_all();
    }
  }
}

// Whole chunks at a time: a "Contents: " line can carry a 64 MiB file.
void server_process::take_lines(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t end = std::min(chunk.find('\n'), chunk.size());
    // Room left in the kept part of the line, never below zero. After 4000 kept bytes, a further
    // 500 without a newline add only 96; the rest is dropped, yet the search for the newline goes
    // on.
    const std::size_t room = kept_line_length - std::min(kept_line_length, partial_.size());
    partial_.append(chunk.substr(0, std::min(end, room)));
    // No newline yet: the piece waits in partial_ for the next chunk. From "ab\ncd", "ab" becomes
    // a line and "cd" stays back, unseen by lines() until its newline comes.
    if (end == chunk.size()) return;
    lines_.push_back(std::move(partial_));
    partial_.clear();
    chunk.remove_prefix(end + 1);
  }
}

bool server_process::wait_for_line(std::string_view line, std::chrono::milliseconds limit,
                                   std::size_t times) const {
  // Counted as the lines come: a long run traces tens of thousands of them.
  std::size_t seen = 0;
  // Kept across wake-ups, so each line is compared once; this relies on lines_ only ever growing.
  std::size_t scanned = 0;
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (; scanned < lines_.size(); ++scanned) {
      if (lines_[scanned] == line) ++seen;
    }
    return seen >= times;
  });
}

std::size_t server_process::count(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<std::string> server_process::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string server_process::error_text() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void server_process::signal(int number) const {
  // A reaped pid may already name an unrelated process, so nothing is sent then.
  if (!reaped_) ::kill(pid_, number);
}

// Polls every 5 ms, looking at least once even with a zero limit. The status is stored, so later
// calls return it at once. After a return with a status, lines() and error_text() are complete,
// because the reader has been joined.
std::optional<int> server_process::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!reaped_) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // The pipes close with the process: let the reader take the last lines.
      reader_.join();
      exit_status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status_;
}

unique_fd connect_loopback(std::uint16_t port) {
  unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw_socket_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw_socket_error(errno);
  return socket;
}

std::string http_exchange(std::uint16_t port, std::string_view request,
                          std::chrono::milliseconds limit) {
  unique_fd socket = connect_loopback(port);
  // send may take only part of the request, so the rest is offered again. MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the test program.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) throw_socket_error(errno);
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  std::array<char, 65536> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{socket.get(), POLLIN, 0};
    // The time left is checked before poll, as a negative timeout would wait without end. The
    // deadline spans the whole answer, so a slow trickle of bytes cannot extend it.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0)
      throw std::runtime_error("no end of answer within the time limit");
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) throw_socket_error(errno);
    if (n == 0) return answer;
    answer.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace quarrow::testing
