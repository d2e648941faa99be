// Process start-up and exit status; everything else lives in the modules.
//
// SIGINT is blocked before any thread exists, so every thread of the
// dispatcher inherits it blocked; the main thread lets it through again once
// they run, so SIGINT ends the process at once except while server() has its
// monitor attached. An error that leaves server() is reported on standard
// error and the process exits with status 1 at once: the dispatcher and the
// handlers may still be running, and only `stop` would end them, which could
// wait on a slow transfer.

#include <sys/resource.h>
#include <sys/select.h>

#include <cstdlib>
#include <exception>

#include "dispatchers.hpp"
#include "facilities/errors.hpp"
#include "server.hpp"
#include "signals.hpp"

namespace {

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
  if (failure != nullptr) {
    quarrow::report(*failure);
  } else {
    quarrow::report(quarrow::usage_error("unknown failure"));
  }
  // The trace and the report are written straight to their descriptors, so
  // nothing is left in a buffer; other threads are not waited for.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main() {
  cap_descriptor_limit();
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
  } catch (const std::exception& failure) {
    fail(&failure);
  } catch (...) {
    fail(nullptr);
  }
  return EXIT_SUCCESS;
}
