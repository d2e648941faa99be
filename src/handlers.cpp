// The handler thread. It owns its watcher and their shared `watch_state`,
// both on its own stack; it is created by the dispatcher and ends through
// `stop` (or cancellation by its destructor).
#include "handlers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "facilities/errors.hpp"
#include "facilities/trace.hpp"

namespace quarrow::handlers {

handler::handler(std::string_view root) : root_(root) {
  thread_.start([this](owner_thread::started& started) { run(started); });
}

handler::~handler() {
  owner_.cancel();  // does nothing to a handler that has left its main loop
  thread_.join();
}

void handler::run(owner_thread::started& started) noexcept {
  watch_state shared;
  std::optional<watcher> companion;
  try {
    companion.emplace(shared, command, watch_ended);
  } catch (...) {
    started.failed();
    return;
  }
  // Ends the entries before ~watcher waits for the watcher, so that a late
  // `command` of the watcher fails instead of waiting for this thread.
  const scoped_end refuse_calls(owner_);
  started.ready();
  try {
    start_up(*companion);
  } catch (const std::exception&) {
    return;  // cancelled, or the watcher could not open: the dispatcher's call raises that
  }
  serve_until_stopped(shared);
  // The process ends soon after the handlers; their clients see the close then.
  const std::lock_guard lock(shared.mutex);
  shared.client_sockets.leave_open();
}

void handler::serve_until_stopped(watch_state& shared) noexcept {
  try {
    main_loop(shared);
  } catch (const cancelled_error&) {
    // Torn down without `stop`: nothing more is served.
  } catch (const std::exception& failure) {
    report(failure);
  }
  serving_ = false;
}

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
                         if (take(shared, std::move(socket))) done = outcome::taken;
                       }),
                  when(command, [&](int descriptor) { serve(shared, descriptor); }),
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

// Body of `handle`: lists the socket, unless select could never watch it (it
// is then closed as `socket` goes).
bool handler::take(watch_state& shared, socket_handle socket) {
  if (!socket_set::can_hold(socket.get())) {
    report(usage_error("client socket " + std::to_string(socket.get()) +
                       " is beyond what a socket set can hold; connection closed"));
    return false;
  }
  const std::lock_guard lock(shared.mutex);
  shared.client_sockets.append(std::move(socket));
  return true;
}

// Body of `command`: the watcher is blocked in this call meanwhile, and only
// this thread changes the list, so its sockets are this thread's to use.
void handler::serve(watch_state& shared, int descriptor) {
  const std::optional<std::size_t> at = shared.client_sockets.find(descriptor);
  if (!at) return;
  answer(shared.client_sockets.element(*at));
  const std::lock_guard lock(shared.mutex);
  shared.client_sockets.remove(*at);
}

// A failed request costs only its own connection: the handler stays
// reachable for the dispatcher and the watcher. handle_socket empties the
// owner when it closes the socket, also when that close fails, so what is
// left to close here is only what a failed request left open.
void handler::answer(socket_handle& socket) {
  try {
    requests::handle_socket(socket, root_);
  } catch (const std::exception& failure) {
    report(failure);
  }
  socket.reset();
}

// Body of `watch_ended`: the watcher cannot wait any more, so the listed
// sockets would never be served. They are closed, and `handle` stays out of
// every later wait, so the dispatcher's offers go to the other handler.
void handler::abandon(watch_state& shared) {
  serving_ = false;
  std::size_t closed = 0;
  {
    const std::lock_guard lock(shared.mutex);
    for (; !shared.client_sockets.empty(); ++closed) shared.client_sockets.remove(0);
  }
  report(service_error("handler " + std::to_string(id_) +
                       " takes no more sockets: its watcher cannot wait (sockets it held, now "
                       "closed: " +
                       std::to_string(closed) + ")"));
}

}  // namespace quarrow::handlers
