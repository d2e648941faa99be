// Process start-up and exit status; everything else lives in the modules.
//
// The command line is looked at first: --help, --version and a refused
// argument end the process before anything is set up (arguments.hpp).
//
// SIGINT is blocked before any thread exists, so every thread of the
// dispatcher inherits it blocked; the main thread lets it through again once
// they run, so SIGINT ends the process at once except while server() has its
// monitor attached. An error that leaves server() is reported on standard
// error and the process exits with status 1 at once: the dispatcher and the
// handlers may still be running, and only `stop` would end them, which could
// wait on a slow transfer. SIGPIPE and SIGXFSZ are ignored from the start, so
// a trace whose reader has gone, or whose file has reached its size limit,
// costs only the trace; and standard output and error are bound, so that a
// reader that stops reading costs at most a short wait, never the server.
//
// Before anything else, descriptors 0, 1 and 2 are made sure to be open (on
// /dev/null where they were closed), as daemons do: otherwise the first
// descriptors the server opens would take their numbers, and the trace would
// be written into the SIGINT monitor's descriptors or a client's socket.
//
// A document root that the server cannot search is reported once at start
// (document_root.hpp), and the server starts all the same.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <span>

#include "arguments.hpp"
#include "dispatchers.hpp"
#include "facilities/errors.hpp"
#include "facilities/placement.hpp"
#include "facilities/trace.hpp"
#include "requests/document_root.hpp"
#include "server.hpp"
#include "signals.hpp"

namespace {

// Opens /dev/null on each of the standard descriptors that is closed. open
// takes the lowest free number, which is the one closed, since the lower ones
// are open by then.
void open_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Keeps every descriptor of the process below FD_SETSIZE: opening one more
// then fails with EMFILE, which the listener handles, instead of handing out a
// descriptor that no socket set can hold.
void cap_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= FD_SETSIZE) return;
  limit.rlim_cur = FD_SETSIZE;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

[[noreturn]] void fail(const std::exception* failure) noexcept {
  if (failure != nullptr) quarrow::exit_on(*failure);
  quarrow::exit_on(quarrow::usage_error("unknown failure"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
    if (const auto status = quarrow::answer_arguments(arguments)) return *status;
  }
  open_standard_streams();
  quarrow::bind_trace_output();
  quarrow::bind_report_output();
  cap_descriptor_limit();
  quarrow::signals::ignore_write_signals();
  // Said once, on standard error; the server serves all the same.
  quarrow::requests::report_unusable_root();
  // The listener is the first thread of the road: the plan of placement is
  // made from where it runs now, before any other thread exists.
  const quarrow::placement::member listener(quarrow::placement::group::road,
                                            quarrow::placement::turn::after_serving);
  quarrow::signals::block_sigint();
  try {
    quarrow::dispatchers::dispatcher_thread dispatcher;
    quarrow::signals::unblock_sigint();
    try {
      quarrow::server(dispatcher);
    } catch (const std::exception& failure) {
      fail(&failure);
    } catch (...) {
      fail(nullptr);
    }
    dispatcher.wait_for_end();
    quarrow::report_lost_trace();
  } catch (const std::exception& failure) {
    fail(&failure);
  } catch (...) {
    fail(nullptr);
  }
  return EXIT_SUCCESS;
}
