// The handler thread. It owns its watcher and their shared `watch_state`,
// both on its own stack; it is created by the dispatcher and ends through
// `stop` (or cancellation by its destructor).
#include "handlers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "facilities/errors.hpp"
#include "facilities/trace.hpp"

namespace quarrow::handlers {

handler::handler(std::string_view root, std::chrono::milliseconds linger_for,
                 placement::group placed)
    : root_(root), linger_for_(linger_for), placed_(placed) {
  thread_.start([this](owner_thread::started& started) { run(started); }, placed_);
}

handler::~handler() {
  owner_.cancel();  // does nothing to a handler that has left its main loop
  thread_.join();
}

void handler::run(owner_thread::started& started) noexcept {
  watch_state shared;
  std::optional<watcher> companion;
  try {
    companion.emplace(shared, command, watch_stalled, watch_ended, placed_);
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
  for (requests::lingering_socket& lingering : shared.closing_sockets) lingering.leave_open();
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
                  when(serving() && !watcher_stalled_ && !shared.client_sockets.full(), handle,
                       [&](socket_handle socket) {
                         if (take(shared, std::move(socket))) done = outcome::taken;
                       }),
                  when(command, [&](int descriptor) { serve(shared, descriptor); }),
                  when(stop,
                       [&] {
                         halt(shared);
                         done = outcome::stopped;
                       }),
                  when(watch_stalled, [&](bool stalled) { watcher_stalled_ = stalled; }),
                  when(watch_ended, [&] { abandon(shared); }));
    if (done == outcome::taken) {
#ifndef QUARROW_SEEDED_FAULT_EARLY_COPY  // the fault's wake-up came before the socket was listed
      shared.watch_selector.abort();
#endif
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
#ifdef QUARROW_SEEDED_FAULT_EARLY_COPY
  // Seeded fault (a test build only): the watcher is woken, and given the
  // time to copy the lists, before the socket is in them.
  shared.watch_selector.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
#endif
  const std::lock_guard lock(shared.mutex);
  shared.client_sockets.append(std::move(socket));
  return true;
}

// Body of `command`: the watcher is blocked in this call meanwhile, and only
// this thread changes the lists, so their sockets are this thread's to use.
// A socket readable in the closing list is one whose client sent more, or
// closed its side. Lingering sockets past their time are closed whenever the
// handler serves, so that a client that never sends again is let go then.
void handler::serve(watch_state& shared, int descriptor) {
  const auto now = requests::lingering_socket::clock_type::now();
  if (const std::optional<std::size_t> at = shared.client_sockets.find(descriptor)) {
    std::optional<requests::lingering_socket> lingering =
        answer(shared.client_sockets.element(*at));
    const std::lock_guard lock(shared.mutex);
    shared.client_sockets.remove(*at);
    if (lingering) keep_lingering(shared, std::move(*lingering));
  } else {
    drain_lingering(shared, descriptor, now);
  }
  close_expired(shared, now);
}

// A failed request costs only its own connection: the handler stays
// reachable for the dispatcher and the watcher. handle_socket empties the
// owner when it closes the socket or hands it back to linger, also when that
// close fails, so what is left to close here is only what a failed request
// left open (with a reset, when part of an answer had gone out).
std::optional<requests::lingering_socket> handler::answer(socket_handle& socket) {
  try {
    return requests::handle_socket(socket, root_, linger_for_);
  } catch (const std::exception& failure) {
    report(failure);
  }
  socket.reset();
  return std::nullopt;
}

namespace {

void finish(requests::lingering_socket& done) noexcept {
  try {
    done.close();
  } catch (const std::exception& failure) {
    report(failure);
  }
}

}  // namespace

// Under the list's lock. A full closing list lets the newest go at once.
void handler::keep_lingering(watch_state& shared, requests::lingering_socket lingering) {
  if (shared.closing_sockets.size() >= closing_capacity) return finish(lingering);
  shared.closing_sockets.push_back(std::move(lingering));
}

void handler::drain_lingering(watch_state& shared, int descriptor,
                              requests::lingering_socket::clock_type::time_point now) {
  auto& closing = shared.closing_sockets;
  const auto at = std::find_if(closing.begin(), closing.end(), [&](const auto& lingering) {
    return lingering.descriptor() == descriptor;
  });
  if (at == closing.end() || !at->drain(now)) return;
  finish(*at);
  const std::lock_guard lock(shared.mutex);
  closing.erase(at);
}

void handler::close_expired(watch_state& shared,
                            requests::lingering_socket::clock_type::time_point now) {
  auto& closing = shared.closing_sockets;
  const std::lock_guard lock(shared.mutex);
  for (auto at = closing.begin(); at != closing.end();) {
    if (!at->expired(now)) {
      ++at;
      continue;
    }
    finish(*at);
    at = closing.erase(at);
  }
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
