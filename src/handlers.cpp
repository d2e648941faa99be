// Handler and watcher threads. A handler owns its watcher and their shared
// `watch_state`, both on the handler thread's stack; it is created by the
// dispatcher and ends through `stop` (or cancellation by its destructor).
// The watcher ends when an aborted wait finds `running` false, or when the
// handler refuses its `command` call.
#include "handlers.hpp"

#include <optional>
#include <string>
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

watcher::watcher(watch_state& shared, entry<socket_handle>& command)
    : shared_(shared), command_(command) {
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
  const wait_status status =
      shared_.watch_selector.wait(watched.read, watched.write, watched.exceptional);
  trace("end of check_selector");
  if (status == wait_status::aborted) {
    if (still_running(shared_)) return next_pass();
    shared_.watch_selector.close();
    trace("exit watcher");
    return false;
  }
  trace("Sending command to client handler");
  if (const std::optional<int> ready = watched.read.take_highest()) command_.call(*ready);
  return next_pass();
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
    companion.emplace(shared, command);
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
    main_loop(shared);
  } catch (const cancelled_error&) {
    // Torn down without `stop`: nothing more is served.
  } catch (const std::exception& failure) {
    report(failure);
  }
}  // then `shared` goes; sockets still listed stay open

void handler::start_up(watcher& companion) {
  std::int32_t id = 0;
  owner_.accept(start, [&id](std::int32_t given) { id = given; });
  companion.start.call();
  trace({"start client handler with id: ", std::to_string(id)});
}

void handler::main_loop(watch_state& shared) {
  enum class outcome { other, taken, stopped };
  for (;;) {
    outcome done = outcome::other;
    owner_.select(std::nullopt,
                  // A full list leaves `handle` out, so the dispatcher's offer fails.
                  when(!shared.client_sockets.full(), handle,
                       [&](socket_handle socket) {
                         done = take(shared, socket) ? outcome::taken : outcome::other;
                       }),
                  when(command, [&](socket_handle socket) { serve(shared, socket); }),
                  when(stop, [&] {
                    halt(shared);
                    done = outcome::stopped;
                  }));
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
  try {
    return handle_socket(socket, root_);
  } catch (const socket_close_error& failure) {
    report(failure);  // the descriptor is gone already: no second close
  } catch (const std::exception& failure) {
    report(failure);
    unique_fd{socket}.reset();  // left open by handle_socket
  }
  return true;
}

}  // namespace quarrow::handlers
