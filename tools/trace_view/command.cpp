/*
 * Starts a child process with its standard output and error on two pipes, then interrupts and
 * reaps it. The constructor makes the pipes, has spawn_setup describe the child's descriptors and
 * signals, spawns, and keeps the read ends. wait() reaps the child, sets waited_ and words
 * ending_. interrupt() and the destructor consult waited_, so that a child already reaped is
 * neither signalled nor waited for again.
 */
#include "trace_view/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header

namespace quarrow::trace_view {
namespace {

struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

pipe_ends make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw_socket_error(errno);
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// The spawn's own objects, destroyed on every way out.
class spawn_setup {
 public:
  spawn_setup() {
    if (::posix_spawn_file_actions_init(&actions_) != 0) throw_socket_error(errno);
    // A constructor that throws gets no destructor call, so the file actions made above have to be
    // destroyed by hand here.
    if (::posix_spawnattr_init(&attributes_) != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      throw_socket_error(errno);
    }
  }
  ~spawn_setup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  // Standard output and error onto the pipes; the signals as a shell leaves
  // them: none blocked, SIGINT and SIGPIPE at their default actions (the
  // view blocks the one and may ignore the other).
  void prepare(int out, int err) {
    // dup2 leaves close-on-exec off on the new descriptor, so these two copies survive the exec
    // while the pipe ends they came from, opened with O_CLOEXEC, close there.
    check(::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO));
    check(::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO));
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    check(::posix_spawnattr_setsigmask(&attributes_, &none));
    check(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
    // Without these flags the spawn would ignore the mask and the default set stored above.
    check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
  const posix_spawnattr_t* attributes() const noexcept { return &attributes_; }

 private:
  static void check(int failure) {
    if (failure != 0) throw_socket_error(failure);
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

std::string signal_name(int number) {
  const char* abbreviation = ::sigabbrev_np(number);
  // The abbreviation comes without its prefix: 2 gives "INT", hence "SIGINT". A number that has
  // none is shown in digits.
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(number);
}

}  // namespace

command::command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw command_error("no command to start", 2);
  // The write ends close with these locals when the constructor ends. If the parent kept one open,
  // reading the pipe would never reach end of file, even after the child had gone.
  pipe_ends out = make_pipe();
  pipe_ends err = make_pipe();
  spawn_setup setup;
  setup.prepare(out.write.get(), err.write.get());
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  // The pointers borrow from `argv`, which outlives the spawn call; the null pushed after them
  // ends the list, hence the one extra place reserved.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  // posix_spawnp reports a failed exec as its result, so the view can say
  // why the command did not start.
  const int failure = ::posix_spawnp(&pid_, arguments[0], setup.actions(), setup.attributes(),
                                     arguments.data(), environ);
  if (failure != 0) {
    pid_ = -1;
    throw command_error("cannot start " + argv[0] + ": " + system_text(failure),
                        failure == ENOENT ? 127 : 126);
  }
  trace_ = std::move(out.read);
  errors_ = std::move(err.read);
}

command::~command() {
  if (pid_ < 0 || waited_) return;
  interrupt();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void command::interrupt() const noexcept {
  // Once the child is reaped, the system may give its pid to another process, which this signal
  // would then hit.
  if (pid_ > 0 && !waited_) ::kill(pid_, SIGINT);
}

int command::wait() {
  int status = 0;
  // A signal handled in the view can interrupt the wait while the child still runs, so EINTR means
  // wait again.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw_socket_error(errno);
  }
  waited_ = true;
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    ending_ = "was killed by signal " + std::to_string(number) + " (" + signal_name(number) + ")";
    // A child killed by SIGINT, number 2, gives 130.
    return 128 + number;
  }
  const int code = WEXITSTATUS(status);
  ending_ = "exited with status " + std::to_string(code);
  return code;
}

}  // namespace quarrow::trace_view
