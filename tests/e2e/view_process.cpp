/*
 * Starts the trace view under fork and exec, collects what it writes, and gives tests ways to wait
 * on that text and pick it apart. The constructor prepares pipes, an optional pseudo-terminal,
 * arguments and environment before forking, then hands the read ends to a thread running drain.
 * That thread appends to two buffers under mutex_ and signals changed_, on which wait_for and
 * wait_exit sleep. Collecting the exit status sets reaped_, after which neither signal nor the
 * destructor touches the pid. The free functions at the end work on text already captured, apart
 * from one that plays a client on a socket.
 */
#include "view_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "facilities/errors.hpp"

namespace quarrow::testing {
namespace {

constexpr const char* view_executable = QUARROW_TRACE_VIEW_EXECUTABLE;

// Close-on-exec matters for the write ends: a stray copy in an exec'd process would keep the pipe
// open and drain would never see its end.
std::pair<unique_fd, unique_fd> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw_socket_error(errno);
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// The master end of a new pseudo-terminal of `columns`, and its name.
std::pair<unique_fd, std::string> make_terminal(unsigned short columns) {
  unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    throw_socket_error(errno);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) throw_socket_error(errno);
  // std::move is only a cast here; the pair's constructor takes the descriptor after ptsname has
  // used it.
  return {std::move(master), ::ptsname(master.get())};
}

// The test's environment, with the locale set to C.UTF-8 whatever the test's
// own: the rows expected here are drawn with the box characters that the view
// uses where the locale is UTF-8 (a login on a bare root has none set).
std::vector<std::string> view_environment() {
  std::vector<std::string> environment;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry(*each);
    // Inherited entries are dropped, not just overridden, because a lookup normally finds the
    // first match and an older LC_ALL would precede the one appended below.
    if (entry.starts_with("LANG=") || entry.starts_with("LC_")) continue;
    environment.emplace_back(entry);
  }
  environment.emplace_back("LC_ALL=C.UTF-8");
  return environment;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_view(char* const* argv, char* const* envp, const view_setup& setup,
                              const char* terminal, int out, int err) {
  if (terminal != nullptr) {
    // A session of its own, whose controlling terminal the new one becomes;
    // its output is passed on as written, its ^C still makes a SIGINT.
    ::setsid();
    const int slave = ::open(terminal, O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
    termios settings{};
    ::tcgetattr(slave, &settings);
    // With OPOST off a line feed is not turned into CR LF, so rows read from the master compare
    // equal to plain text.
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &settings);
    ::dup2(slave, STDIN_FILENO);
    if (setup.terminal_output) ::dup2(slave, STDOUT_FILENO);
    // If the open landed on 0, 1 or 2, the descriptor is itself a standard stream and must stay
    // open.
    if (slave > STDERR_FILENO) ::close(slave);
  } else {
    const int input = setup.input >= 0 ? setup.input : ::open("/dev/null", O_RDONLY);
    ::dup2(input, STDIN_FILENO);
  }
  // dup2 leaves the copy without close-on-exec, so it survives the exec while the original pipe
  // end closes. A negative `out` means standard output is already the terminal.
  if (out >= 0) ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // A signal mask passes through fork and exec; without this, signals blocked in the test's thread
  // would stay blocked in the view.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(view_executable, argv, envp);
  ::_exit(127);
}

}  // namespace

view_process::view_process(const view_setup& setup) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  std::string terminal_name;
  if (setup.terminal) {
    auto [master, name] = make_terminal(setup.columns);
    terminal_ = std::move(master);
    terminal_name = std::move(name);
  }
  // Built before the fork, since allocating in the child is not async-signal-safe. The pointers
  // borrow from `setup` and `environment`, which outlive the fork.
  std::vector<char*> argv{const_cast<char*>(view_executable)};
  for (const auto& argument : setup.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = view_environment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const bool piped_output = !(setup.terminal && setup.terminal_output);
  pid_ = ::fork();
  if (pid_ < 0) throw_socket_error(errno);
  if (pid_ == 0)
    become_view(argv.data(), envp.data(), setup, setup.terminal ? terminal_name.c_str() : nullptr,
                piped_output ? out_write.get() : -1, err_write.get());
  // The parent must give up its write ends, or the reader would wait for an end of file that its
  // own process holds back.
  out_write.reset();
  err_write.reset();
  unique_fd out = std::move(out_read);
  if (!piped_output) {
    // The terminal's output is the view's: read on the master end.
    out = unique_fd(::fcntl(terminal_.get(), F_DUPFD_CLOEXEC, 0));
  }
  reader_ = std::thread(&view_process::drain, this, std::move(out), std::move(err_read));
}

view_process::~view_process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A terminal's master end reads on while any process keeps the terminal
  // open: the view's command, killed with it, may take a moment.
  terminal_.reset();
  // Joined before the members go: the thread still uses the mutex and buffers, and destroying a
  // joinable std::thread terminates the program.
  reader_.join();
}

void view_process::signal(int number) const {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, number);
}

void view_process::type(std::string_view bytes) const {
  if (::write(terminal_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw_socket_error(errno);
}

std::optional<pid_t> view_process::child(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
  // The kernel's list, which no trace line shows: polled, ordering nothing.
  while (std::chrono::steady_clock::now() < deadline) {
    // Reopened on each pass to get a fresh list; an empty one fails the extraction and the loop
    // sleeps.
    std::ifstream children(path);
    pid_t found = 0;
    if (children >> found && found > 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

bool view_process::wait_for(const std::string& text, std::size_t times,
                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts from the start of all output so far, overlaps included: "aa" occurs twice in "aaa".
  // False means the limit passed first.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t found = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + 1))
      ++found;
    return found >= times;
  });
}

std::optional<int> view_process::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // ended_ needs both streams closed, so a process that inherited either one delays this even
  // after the view has exited.
  if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // The raw wait status, to be read with WIFEXITED and the like: exit code 127 arrives as 32512.
  return status;
}

std::string view_process::output() {
  const std::lock_guard lock(mutex_);
  return output_;
}

std::string view_process::errors() {
  const std::lock_guard lock(mutex_);
  return errors_;
}

// Both until their ends (a terminal's master end ends in EIO once the
// terminal has no other holder).
void view_process::drain(unique_fd out, unique_fd err) {
  std::array<char, 65536> buffer{};
  std::array<pollfd, 2> ends{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
  int open_ends = 2;
  while (open_ends > 0) {
    if (::poll(ends.data(), ends.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // Any event leads to a read, not just POLLIN, because a hangup may be reported alone and the
      // read then tells the end.
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i].fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      const std::lock_guard lock(mutex_);
      if (got <= 0) {
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read.
        ends[i].fd = -1;
        --open_ends;
      } else {
        (i == 0 ? output_ : errors_).append(buffer.data(), static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }
  const std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> rows_of(const std::string& output) {
  std::vector<std::string> rows;
  std::istringstream lines(output);
  // A final line feed adds no empty row: "a\nb\n" gives two rows, and empty output none.
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  return rows;
}

std::size_t rows_equal_to(const std::vector<std::string>& rows, const std::string& row) {
  return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), row));
}

std::size_t rows_starting(const std::vector<std::string>& rows, const std::string& start) {
  return static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); }));
}

void exchange_ending_anyhow(std::string_view request) {
  unique_fd socket = connect_loopback();
  send_all(socket.get(), request);
  std::array<char, 4096> buffer{};
  while (readable_within(socket.get(), patience) &&
         ::recv(socket.get(), buffer.data(), buffer.size(), 0) > 0) {
  }
}

unsigned long long summary_count(const std::string& output, const std::string& name) {
  const std::size_t summary = output.rfind("quarrow-trace: end of input");
  if (summary == std::string::npos) return ~0ULL;
  for (const std::string& row : rows_of(output.substr(summary))) {
    // The space after the name keeps a longer name with the same beginning from matching.
    if (!row.starts_with("  " + name + " ")) continue;
    std::string digits;
    // For "   1,234 5" leading spaces are skipped, the comma is dropped, and the space after the 4
    // stops the scan, giving 1234.
    for (const char c : row.substr(2 + name.size())) {
      if (c >= '0' && c <= '9') digits += c;
      else if (c != ',' && c != ' ') break;
      else if (c == ' ' && !digits.empty()) break;
    }
    return digits.empty() ? ~0ULL : std::stoull(digits);
  }
  return ~0ULL;
}

}  // namespace quarrow::testing
