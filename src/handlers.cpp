// Handler and watcher threads. A handler owns its watcher and their shared
// `watch_state`, both on the handler thread's stack; it is created by the
// dispatcher and ends through `stop` (or cancellation by its destructor).
// The watcher ends when an aborted wait finds `running` false, when the
// handler refuses its `command` call, or once it has reported through
// `watch_ended` that it cannot wait any more.
#include "handlers.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facilities/errors.hpp"
#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::handlers {
namespace {

std::vector<socket_handle> copy_of(watch_state& shared) {
  const std::lock_guard lock(shared.mutex);
  return {shared.client_sockets.begin(), shared.client_sockets.end()};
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

// ---------------------------------------------------------------- watcher

// The three sets of every wait; only `read` is ever filled.
struct watcher::sets {
  socket_set read;
  socket_set write;
  socket_set exceptional;
};

watcher::watcher(watch_state& shared, entry<socket_handle>& command, entry<>& ended)
    : shared_(shared), command_(command), ended_(ended) {
  start_thread(thread_, [this](std::promise<void> ready) { run(std::move(ready)); });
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

void watcher::run(std::promise<void> ready) noexcept {
  const scoped_end refuse_calls(owner_);
  sets watched;
  ready.set_value();
  try {
    owner_.accept(start, [this] { shared_.watch_selector.open(); });
  } catch (const std::exception&) {
    return;  // cancelled, or the pipe failed: the handler's call raises that
  }
  trace("start watcher");
  try {
    while (pass(watched)) {
    }
  } catch (const entry_error&) {
    // The handler took `stop` before this `command`: it owns the selector.
  } catch (const std::exception& failure) {
    report(failure);  // the selector stays open until the handler drops it
  }
}

// One pass; false once the watcher has closed the selector and must end.
bool watcher::pass(sets& watched) {
  trace("Watch loop start");
  watched.read.empty();
  watched.write.empty();
  watched.exceptional.empty();
  const std::vector<socket_handle> listed = copy_of(shared_);
  trace({"There is ", std::to_string(listed.size()), " sockets to watch"});
  trace("setting to read sockets");
  for (const socket_handle socket : listed) watched.read.add(socket);
  trace("start of check_selector");
  const std::optional<wait_status> status = wait(watched);
  if (!status) return false;
  trace("end of check_selector");
  if (*status == wait_status::aborted) {
    if (still_running(shared_)) return next_pass();
    shared_.watch_selector.close();
    trace("exit watcher");
    return false;
  }
  trace("Sending command to client handler");
  if (const std::optional<int> ready = watched.read.take_highest()) command_.call(*ready);
  return next_pass();
}

// The wait of one pass, retried (by a new pass, after a pause) when it failed
// for want of memory; nullopt once the watcher must end.
std::optional<wait_status> watcher::wait(sets& watched) {
  for (;;) {
    try {
      return shared_.watch_selector.wait(watched.read, watched.write, watched.exceptional);
    } catch (const socket_error& failure) {
      if (!recover(failure)) return std::nullopt;
    }
  }
}

// Reports a failed wait; true when the same wait may be tried again. Any
// failure but a shortage of memory means that the sets or the selector are
// broken, and no retry would mend them: the handler hears of it instead.
bool watcher::recover(const socket_error& failure) {
  report(failure);
  if (failure.error_number() == ENOMEM) {
    std::this_thread::sleep_for(wait_failure_pause);
    return true;
  }
  ended_.call();
  return false;
}

// ---------------------------------------------------------------- handler

handler::handler(std::string_view root) : root_(root) {
  start_thread(thread_, [this](std::promise<void> started) { run(std::move(started)); });
}

handler::~handler() {
  owner_.cancel();  // does nothing to a handler that has left its main loop
  wait_for_end();
}

void handler::wait_for_end() {
  if (thread_.joinable()) thread_.join();
}

void handler::run(std::promise<void> started) noexcept {
  watch_state shared;
  std::optional<watcher> companion;
  try {
    companion.emplace(shared, command, watch_ended);
  } catch (...) {
    started.set_exception(std::current_exception());
    return;
  }
  // Ends the entries before ~watcher waits for the watcher, so that a late
  // `command` of the watcher fails instead of waiting for this thread.
  const scoped_end refuse_calls(owner_);
  started.set_value();
  try {
    start_up(*companion);
  } catch (const std::exception&) {
    return;  // cancelled, or the watcher could not open: the dispatcher's call raises that
  }
  try {
    main_loop(shared);
  } catch (const cancelled_error&) {
    // Torn down without `stop`: nothing more is served.
  } catch (const std::exception& failure) {
    report(failure);
  }
  serving_ = false;
}  // then `shared` goes; sockets still listed stay open

// The dispatcher's `start` call returns only once the watcher has opened its
// selector: a handler that could not watch its sockets never takes one.
void handler::start_up(watcher& companion) {
  owner_.accept(start, [&](std::int32_t given) {
    id_ = given;
    companion.start.call();
    serving_ = true;
  });
  trace({"start client handler with id: ", std::to_string(id_)});
}

void handler::main_loop(watch_state& shared) {
  enum class outcome { other, taken, stopped };
  for (;;) {
    outcome done = outcome::other;
    owner_.select(std::nullopt,
                  // A full list, or no watcher, leaves `handle` out, so the
                  // dispatcher's offer fails.
                  when(serving() && !shared.client_sockets.full(), handle,
                       [&](socket_handle socket) {
                         done = take(shared, socket) ? outcome::taken : outcome::other;
                       }),
                  when(command, [&](socket_handle socket) { serve(shared, socket); }),
                  when(stop,
                       [&] {
                         halt(shared);
                         done = outcome::stopped;
                       }),
                  when(watch_ended, [&] { abandon(shared); }));
    if (done == outcome::taken) {
      shared.watch_selector.abort();
      trace("Socket consumed by client handler");
    } else if (done == outcome::stopped) {
      trace("end client handler");
      return;
    }
  }
}

// Body of `stop`. The abort is made under the lock, so a watcher that has
// seen `running` false may close the selector: no abort is under way.
void handler::halt(watch_state& shared) {
  trace("Got command to stop");
  const std::lock_guard lock(shared.mutex);
  shared.running = false;
  shared.watch_selector.abort();
}

// Body of `handle`: lists the socket, unless select could never watch it.
bool handler::take(watch_state& shared, socket_handle socket) {
  if (!socket_set::can_hold(socket)) {
    unique_fd dropped(socket);
    report(usage_error("client socket " + std::to_string(socket) +
                       " is beyond what a socket set can hold; connection closed"));
    return false;
  }
  const std::lock_guard lock(shared.mutex);
  shared.client_sockets.append(socket);
  return true;
}

// Body of `command`: the watcher is blocked in this call meanwhile.
void handler::serve(watch_state& shared, socket_handle socket) {
  if (!answer(socket)) return;  // still open: watched again
  const std::lock_guard lock(shared.mutex);
  if (const auto at = shared.client_sockets.find(socket)) shared.client_sockets.remove(*at);
}

// True once the socket is closed. A failed request costs only its own
// connection: the handler stays reachable for the dispatcher and the watcher.
bool handler::answer(socket_handle socket) {
  // Owns the socket from here on. handle_socket empties it when it closes the
  // socket, also when that close fails, so the owner closes only what a
  // failed request left open.
  unique_fd owner(socket);
  try {
    return handle_socket(owner, root_);
  } catch (const std::exception& failure) {
    report(failure);
  }
  return true;
}

// Body of `watch_ended`: the watcher cannot wait any more, so the listed
// sockets would never be served. They are closed, and `handle` stays out of
// every later wait, so the dispatcher's offers go to the other handler.
void handler::abandon(watch_state& shared) {
  serving_ = false;
  std::size_t closed = 0;
  {
    const std::lock_guard lock(shared.mutex);
    for (; !shared.client_sockets.empty(); ++closed) {
      const unique_fd dropped(shared.client_sockets.element(0));
      shared.client_sockets.remove(0);
    }
  }
  report(service_error("handler " + std::to_string(id_) +
                       " takes no more sockets: its watcher cannot wait (sockets it held, now "
                       "closed: " +
                       std::to_string(closed) + ")"));
}

}  // namespace quarrow::handlers
