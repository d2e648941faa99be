// The watcher thread. It owns nothing but its entry: the selector and the list
// it watches belong to its handler's `watch_state`, which outlives it.
#include "watchers.hpp"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "facilities/trace.hpp"

namespace quarrow::handlers {
namespace {

// What one pass waits on: the listed sockets, which the trace counts, and
// after them the lingering ones.
struct watched {
  std::vector<int> descriptors;
  std::size_t listed;
};

watched descriptors_of(watch_state& shared) {
  const std::lock_guard lock(shared.mutex);
  watched copy{shared.client_sockets.descriptors(), shared.client_sockets.length()};
  for (const auto& lingering : shared.closing_sockets)
    copy.descriptors.push_back(lingering.descriptor());
  return copy;
}

bool still_running(watch_state& shared) {
  const std::lock_guard lock(shared.mutex);
  return shared.running;
}

// Every pass but the last ends with this line.
bool next_pass() {
  trace("Watch loop end");
  return true;
}

}  // namespace

watcher::watcher(watch_state& shared, entry<int>& command, entry<bool>& stalled, entry<>& ended,
                 placement::group placed)
    : shared_(shared), command_(command), stalled_(stalled), ended_(ended) {
  thread_.start([this](owner_thread::started& started) { run(started); }, placed);
}

watcher::~watcher() {
  release();
  owner_.cancel();  // a watcher still waiting for `start`
  thread_.join();
}

// Ends the passes of a watcher that the handler did not stop through `stop`.
void watcher::release() noexcept {
  const std::lock_guard lock(shared_.mutex);
  if (!shared_.running) return;
  shared_.running = false;
  try {
    if (shared_.watch_selector.is_open()) shared_.watch_selector.abort();
  } catch (const std::exception& failure) {
    report(failure);
  }
}

void watcher::run(owner_thread::started& started) noexcept {
  const scoped_end refuse_calls(owner_);
  started.ready();
  try {
    owner_.accept(start, [this] { shared_.watch_selector.open(); });
  } catch (const std::exception&) {
    return;  // cancelled, or the pipe failed: the handler's call raises that
  }
  trace("start watcher");
  watch();
}

void watcher::watch() noexcept {
  socket_set read;
  try {
    while (pass(read)) {
    }
  } catch (const entry_error&) {
    // The handler took `stop` before this `command`: it owns the selector.
  } catch (const std::exception& failure) {
    report(failure);  // the selector stays open until the handler drops it
  }
}

// One pass; false once the watcher must end.
bool watcher::pass(socket_set& read) {
  trace("Watch loop start");
  read.empty();
  const watched copy = descriptors_of(shared_);
  trace({"There is ", std::to_string(copy.listed), " sockets to watch"});
  trace("setting to read sockets");
  for (const int socket : copy.descriptors) read.add(socket);
  trace("start of check_selector");
  const std::optional<wait_status> status = wait(read);
  if (!status) return false;
  trace("end of check_selector");
  if (*status == wait_status::aborted) {
    if (still_running(shared_)) return next_pass();
    shared_.watch_selector.close();
    trace("exit watcher");
    return false;
  }
  trace("Sending command to client handler");
  if (const std::optional<int> ready = read.take_highest()) command_.call(*ready);
  return next_pass();
}

// The wait of one pass, tried again when it failed for want of memory;
// nullopt once the watcher must end. While such waits fail, the handler is
// told that its sockets are not watched, so that it takes no new ones, and
// after each pause a select that does not block tells whether they would
// work again: the handler then hears so before the wait, which may sleep
// until a socket it has not yet taken comes. A stop that comes meanwhile
// ends the retries as its abort would have ended the wait.
std::optional<wait_status> watcher::wait(socket_set& read) {
  for (;;) {
    try {
      return shared_.watch_selector.wait(read);
    } catch (const socket_error& failure) {
      if (failure.error_number() != ENOMEM) {
        report(failure);
        ended_.call();
        return std::nullopt;
      }
      stalled_.call(true);  // first, so that the report says it is done
      report(failure);
    }
    do {
      std::this_thread::sleep_for(wait_failure_pause);
      if (!still_running(shared_)) return wait_status::aborted;
    } while (!shared_.watch_selector.can_wait(read));
    stalled_.call(false);
  }
}

}  // namespace quarrow::handlers
