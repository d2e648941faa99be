#include "signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"
#include "facilities/trace.hpp"

namespace quarrow::signals {
namespace {

sigset_t sigint_only() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// pthread_sigmask fails only for a bad `how`, which these never pass.
void change_mask(int how) noexcept {
  const sigset_t set = sigint_only();
  ::pthread_sigmask(how, &set, nullptr);
}

unique_fd make_signalfd() {
  const sigset_t set = sigint_only();
  unique_fd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd) throw_socket_error(errno);
  return fd;
}

unique_fd make_eventfd() {
  unique_fd fd(::eventfd(0, EFD_CLOEXEC));
  if (!fd) throw_socket_error(errno);
  return fd;
}

}  // namespace

void ignore_write_signals() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void block_sigint() { change_mask(SIG_BLOCK); }

void unblock_sigint() { change_mask(SIG_UNBLOCK); }

sigint_handler::sigint_block::sigint_block() {
  const sigset_t set = sigint_only();
  sigset_t before;
  sigemptyset(&before);
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  was_blocked_ = sigismember(&before, SIGINT) == 1;
}

sigint_handler::sigint_block::~sigint_block() {
  // A SIGINT that came after the signal thread's last look is still pending:
  // unblocking delivers it here, with its default action.
  if (!was_blocked_) unblock_sigint();
}

sigint_handler::sigint_handler() : signals_(make_signalfd()), detach_(make_eventfd()) {
  thread_.start([this](owner_thread::started& started) {
    owner_thread::name_this_thread("sigint monitor");
    started.ready();
    run();
  });
}

sigint_handler::~sigint_handler() {
  const std::uint64_t one = 1;
  (void)retry_interrupted([&] { return ::write(detach_.get(), &one, sizeof one); });
  thread_.join();
}

void sigint_handler::selector(socket_selector& target) {
  const std::lock_guard lock(mutex_);
  stored_selector_ = &target;
}

void sigint_handler::release_selector() {
  const std::lock_guard lock(mutex_);
  stored_selector_ = nullptr;
}

void sigint_handler::handle() {
  const std::lock_guard lock(mutex_);
  trace("SIGINT handled");
  // Out before the look at the selector: a SIGINT that came before the
  // listener's selector was open, which stops nothing, then shows in the
  // trace ahead of the listener's "Binded", written after the selector opened.
  flush_trace();
  if (stored_selector_ != nullptr && stored_selector_->is_open()) stored_selector_->abort();
}

bool sigint_handler::take_signal() noexcept {
  signalfd_siginfo info{};
  const ssize_t n = retry_interrupted([&] { return ::read(signals_.get(), &info, sizeof info); });
  return n == static_cast<ssize_t>(sizeof info);
}

void sigint_handler::run() noexcept {
  for (;;) {
    pollfd waits[2] = {{signals_.get(), POLLIN, 0}, {detach_.get(), POLLIN, 0}};
    flush_trace();  // before the wait
    if (retry_interrupted([&] { return ::poll(waits, 2, -1); }) < 0) {
      report(socket_error(system_text(errno), errno));
      return;
    }
    // A SIGINT already pending is handled before the request to end is
    // honoured, so a signal that raced with the detach is never dropped.
    if (waits[0].revents != 0 && take_signal()) {
      try {
        handle();
      } catch (const std::exception& failure) {
        // The abort could not be written; the server keeps its stop command
        // for the next SIGINT.
        report(failure);
      }
      continue;
    }
    if (waits[1].revents != 0) return;
  }
}

}  // namespace quarrow::signals
