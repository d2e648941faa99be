#include "trace_view/view.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <optional>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "trace_view/command.hpp"
#include "trace_view/display.hpp"
#include "trace_view/follower.hpp"
#include "trace_view/presenter.hpp"
#include "trace_view/trace_reader.hpp"

namespace quarrow::trace_view {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t read_size = std::size_t{1} << 20;
// How often the status line is brought up to date, and a followed file
// looked at when it did not grow.
constexpr auto status_interval = 250ms;
constexpr auto follow_interval = 100ms;
// A trace that has gone quiet for this long shows what it holds, even where
// it reads two ways.
constexpr auto settle_after = 250ms;
// A pipe this large takes a burst of the trace while the view is elsewhere.
constexpr int pipe_size = 1 << 20;
// After a read that found little, the view lets the trace gather in the pipe
// for this long before it reads again: a server at full speed then writes
// into a pipe whose reader sleeps, which costs the server no wake-up of the
// reader per line, and the view reads and shows the lines in batches. The
// pipe holds far more than the trace of one pause.
constexpr auto gather_pause = 2ms;
constexpr std::size_t little = std::size_t{64} << 10;

constexpr std::string_view terminal_hint =
    "quarrow-trace: waiting for a trace on standard input, which is this terminal.\n"
    "  Start the server with the view:  quarrow-trace -- quarrow\n"
    "  or pipe its trace in:            quarrow | quarrow-trace\n"
    "  Ctrl-C ends the view.\n";

std::size_t terminal_width(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Called once, before the view starts its display's thread: the locale is
// the process's.
bool utf8_locale() noexcept {
  std::setlocale(LC_CTYPE, "");                              // NOLINT(concurrency-mt-unsafe)
  return std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;  // NOLINT(concurrency-mt-unsafe)
}

look look_for(const options& chosen, bool terminal, std::size_t width, bool utf8) {
  look shown;
  shown.times = chosen.times;
  shown.width = width;
  shown.utf8 = utf8;
  shown.colour = chosen.colour == when::always || (chosen.colour == when::automatic && terminal);
  const bool columns =
      chosen.lanes == lanes_choice::columns ||
      (chosen.lanes == lanes_choice::automatic && terminal && columns_fit(width, chosen.times));
  shown.lanes = columns ? lanes_form::columns : lanes_form::prefix;
  return shown;
}

// SIGINT, blocked in every thread of the view, read from a descriptor.
unique_fd sigint_descriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw_socket_error(errno);
  unique_fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) throw_socket_error(errno);
  return fd;
}

// Where a SIGINT came from: the terminal sends it to the whole foreground
// process group (a command the view started with it), a process to the view
// alone.
enum class sigint_from : std::uint8_t { none, terminal, process };

sigint_from took_sigint(int fd) {
  signalfd_siginfo info{};
  if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return sigint_from::none;
  return info.ssi_code == SI_KERNEL ? sigint_from::terminal : sigint_from::process;
}

// What the trace comes from, which says what a SIGINT does and whether the
// view's time of reading is the server's.
enum class source : std::uint8_t {
  command,   // the view's own command: no SIGINT ends the view; live
  followed,  // -f: the first SIGINT ends it; live once what the file held is read
  stream,    // a pipe, a FIFO, a socket: a server's trace that ends with it; live
  terminal,  // standard input that is a terminal: the first SIGINT ends it
  file,      // a regular file read from its start: the first SIGINT ends it
};

source kind_of_stream(int fd) {
  if (::isatty(fd) == 1) return source::terminal;
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_socket_error(errno);
  if (S_ISDIR(info.st_mode)) throw file_error("a directory holds no trace");
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode) ? source::file : source::stream;
}

// The stream of a FILE or standard input, as a descriptor of its own. A FIFO
// is opened without waiting for its writer, so that a SIGINT is seen
// meanwhile; the view reads it only once poll says that it may.
unique_fd open_input(const options& chosen) {
  if (!chosen.file) {
    unique_fd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!in) throw_socket_error(errno);
    return in;
  }
  unique_fd in(::open(chosen.file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) {
    const int failure = errno;
    throw_file_error(failure, "open " + *chosen.file);
  }
  return in;
}

// The loop of the view: wait for input, a SIGINT or the next refresh.
class session {
 public:
  session(const options& chosen, presenter& shown, trace_reader& reader, int sigint, bool terminal,
          command* started)
      : chosen_(chosen),
        shown_(shown),
        reader_(reader),
        sigint_(sigint),
        terminal_(terminal),
        command_(started) {}

  void run() {
    open();
    const auto began = view_clock::now();
    last_input_ = began;
    if (from_ == source::command || from_ == source::stream || (followed_ && !chosen_.from_start))
      shown_.live_from(began);
    if (from_ == source::terminal) say_on_standard_error(terminal_hint);
    while (trace_ || errors_ || followed_) {
      const bool busy = followed_ && follow();
      std::array<pollfd, 3> waits{
          {{sigint_, POLLIN, 0}, {trace_.get(), POLLIN, 0}, {errors_.get(), POLLIN, 0}}};
      const auto wait = busy ? 0ms : followed_ ? follow_interval : status_interval;
      const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(wait.count()));
      if (ready < 0 && errno != EINTR) throw_socket_error(errno);
      if (ready > 0 && (waits[0].revents & POLLIN) != 0 && interrupted(took_sigint(sigint_))) break;
      if (ready > 0 && waits[2].revents != 0 && !read_errors()) errors_.reset();
      if (ready > 0 && waits[1].revents != 0 && !read_trace()) trace_.reset();
      tick();
      if (trace_ && gather_ && interrupted_in(gather_pause)) break;
    }
    reader_.finish();
    if (command_ != nullptr) shown_.errors_end();
  }

 private:
  void open() {
    if (command_ != nullptr) {
      from_ = source::command;
      trace_ = std::move(command_->trace());
      errors_ = std::move(command_->errors());
      ::fcntl(trace_.get(), F_SETPIPE_SZ, pipe_size);
    } else if (chosen_.follow) {
      from_ = source::followed;
      followed_.emplace(*chosen_.file, chosen_.from_start, reader_);
    } else {
      trace_ = open_input(chosen_);
      from_ = kind_of_stream(trace_.get());
      ::fcntl(trace_.get(), F_SETPIPE_SZ, pipe_size);  // only a pipe takes it
    }
  }

  static void say_on_standard_error(std::string_view text) noexcept {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  }

  // False at the end of the command's standard error.
  bool read_errors() {
    std::array<char, 4096> chunk{};
    const ssize_t got = ::read(errors_.get(), chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    shown_.read_at(view_clock::now());
    shown_.error_bytes({chunk.data(), static_cast<std::size_t>(got)});
    return true;
  }

  // False at the end of the trace.
  bool read_trace() {
    const std::span<char> room = reader_.space(read_size);
    const ssize_t got = ::read(trace_.get(), room.data(), room.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got < 0) throw_socket_error(errno);
    if (got == 0) return false;
    gather_ = static_cast<std::size_t>(got) < little;
    last_input_ = view_clock::now();
    shown_.read_at(last_input_);
    reader_.commit(static_cast<std::size_t>(got));
    shown_.hand_over();
    return true;
  }

  // Whether the file changed: then it is looked at again at once.
  bool follow() {
    shown_.read_at(view_clock::now());
    const follower::change change = followed_->poll();
    switch (change) {
      case follower::change::cut:
        shown_.notice("quarrow-trace: the file was cut (copytruncate): reading it from its start");
        break;
      case follower::change::replaced:
        shown_.notice("quarrow-trace: the file was replaced: reading the new one from its start");
        break;
      case follower::change::unusable:
        shown_.notice("quarrow-trace: " + *chosen_.file + " is now " + followed_->found_instead() +
                      ": waiting for a regular file there");
        break;
      case follower::change::grew:
        last_input_ = view_clock::now();
        break;
      case follower::change::none:
        // What the file held when the view began has been read.
        shown_.live_from(view_clock::now());
        break;
    }
    shown_.hand_over();
    return change == follower::change::grew || change == follower::change::cut ||
           change == follower::change::replaced;
  }

  // Waits for `pause`, or less if a SIGINT comes; true when the view is to
  // end now.
  bool interrupted_in(std::chrono::milliseconds pause) {
    pollfd wait{sigint_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(pause.count()));
    return ready > 0 && interrupted(took_sigint(sigint_));
  }

  // True when the view is to end now. The view of a command ends with the
  // command's output: a SIGINT from the terminal has reached the command as
  // well, and one sent to the view alone is passed on to it. A server on a
  // pipe got the terminal's Ctrl-C too, and its orderly stop is what a person
  // wants to see: a second SIGINT ends the view at once.
  bool interrupted(sigint_from from) {
    if (from == sigint_from::none) return false;
    switch (from_) {
      case source::command:
        if (from == sigint_from::process) {
          command_->interrupt();
          shown_.notice(
              "quarrow-trace: SIGINT passed on to the command: reading its trace to the end");
        } else {
          shown_.notice("quarrow-trace: SIGINT: the command stops; reading its trace to the end");
        }
        return false;
      case source::stream:
        if (++interrupts_ > 1) return true;
        shown_.notice(
            "quarrow-trace: SIGINT: reading on to the end of the trace; SIGINT again to stop now");
        return false;
      case source::followed:
      case source::terminal:
      case source::file:
        break;
    }
    return true;
  }

  void tick() {
    const auto now = view_clock::now();
    if (now - last_input_ >= settle_after) reader_.settle();
    if (now - refreshed_ < status_interval) return;
    refreshed_ = now;
    // A terminal that was resized gets rows of its new width.
    const std::size_t width = terminal_ ? terminal_width(STDOUT_FILENO) : 0;
    if (terminal_ && !chosen_.width && width != shown_.shown().width) {
      shown_.change_look(look_for(chosen_, true, width, shown_.shown().utf8));
    }
    shown_.hand_over();
    shown_.refresh(now);
  }

  const options& chosen_;
  presenter& shown_;
  trace_reader& reader_;
  int sigint_;
  bool terminal_;
  command* command_;
  source from_ = source::stream;
  unique_fd trace_;
  unique_fd errors_;
  std::optional<follower> followed_;
  int interrupts_ = 0;
  bool gather_ = false;  // the last read found little
  view_clock::time_point last_input_{};
  view_clock::time_point refreshed_{};
};

}  // namespace

int run(const options& chosen) {
  try {
    const bool utf8 = utf8_locale();
    const unique_fd sigint = sigint_descriptor();
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::size_t width = chosen.width ? *chosen.width : terminal ? terminal_width(STDOUT_FILENO) : 0;
    if (chosen.lanes == lanes_choice::columns && width == 0) width = columns_from + 40;
    std::optional<command> started;
    if (!chosen.command.empty()) {
      // The view's output may go before the command's (`| head`): the view
      // then reads on, so that the command is never held.
      ::signal(SIGPIPE, SIG_IGN);
      started.emplace(chosen.command);
    }
    // Made after SIGINT is blocked: the display's thread inherits the mask.
    display out(STDOUT_FILENO, display_options{.terminal = terminal});
    presenter shown(look_for(chosen, terminal, width, utf8), out, view_clock::now());
    trace_reader reader(shown, chosen.preview);
    session(chosen, shown, reader, sigint.get(), terminal, started ? &*started : nullptr).run();
    int status = 0;
    if (started) {
      status = started->wait();
      shown.command_ended(started->ending());
    }
    shown.end();
    return status;
  } catch (const command_error& failure) {
    const std::string text = "quarrow-trace: " + std::string(failure.what()) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    return failure.status();
  } catch (const std::exception& failure) {
    const std::string text = "quarrow-trace: " + describe(failure) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
}

}  // namespace quarrow::trace_view
