// The dispatcher thread. It owns the pool of handlers (members, created
// before the thread starts and stopped by it) and the queue of sockets that
// no handler took (on its own stack); the listener is its only caller. It
// ends after `stop` once both handlers have ended, or when its destructor
// cancels it.
#include "dispatchers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "facilities/errors.hpp"
#include "facilities/placement.hpp"
#include "facilities/trace.hpp"

namespace quarrow::dispatchers {

using handlers::handler;

dispatcher_thread::dispatcher_thread(std::string_view root, std::chrono::nanoseconds retry,
                                     pool_lost_action pool_lost)
    : root_(root),
      retry_(retry),
      pool_lost_(std::move(pool_lost)),
      handlers_{handler{root_, requests::linger_time, placement::group::road},
                handler{root_, requests::linger_time, placement::group::second_handler}} {
  thread_.start([this](owner_thread::started& started) { run(started); });
}

dispatcher_thread::~dispatcher_thread() {
  owner_.cancel();  // does nothing to a dispatcher that has left its main loop
  thread_.join();
}  // then each ~handler cancels a handler that was not stopped

bool dispatcher_thread::handlers_waiting() const {
  for (const handler& each : handlers_) {
    if (!each.waiting()) return false;
  }
  return true;
}

void dispatcher_thread::run(owner_thread::started& started) noexcept {
  owner_thread::name_this_thread("dispatcher");
  std::optional<Socket_Vector> pending_sockets;
  try {
    pending_sockets.emplace();
  } catch (...) {
    started.failed();
    return;
  }
  started.ready();
  serve(*pending_sockets);
  pending_sockets->leave_open();  // the process ends soon after the dispatcher
}

void dispatcher_thread::serve(Socket_Vector& pending) noexcept {
  const scoped_end refuse_calls(owner_);
  try {
    owner_.accept(start, [this] { give_ids(); });
  } catch (const cancelled_error&) {
    return;  // torn down without `stop`: ~handler cancels the handlers too
  } catch (const std::exception&) {
    // A handler could not start: the listener's `start` call raises that,
    // and the process ends. A handler still waiting for its own `start`
    // would never take `stop`: each ~handler cancels its handler instead.
    return;
  }
  try {
    main_loop(pending);
  } catch (const cancelled_error&) {
    return;
  } catch (const std::exception& failure) {
    report(failure);
  }
  owner_.end();  // no call is accepted after `stop`
  stop_handlers();
}

void dispatcher_thread::give_ids() {
  std::int32_t id = 1;
  for (handler& each : handlers_) each.start.call(id++);
}

// `dispatch` needs nothing of this thread: the listener runs it itself when
// it finds the dispatcher waiting, and the handler's `handle` within it, so
// that a connection is handed on without waking either thread. The look at
// the pool follows each call, as its tail.
void dispatcher_thread::main_loop(Socket_Vector& pending) {
  bool serving = true;
  while (serving) {
    const wait_outcome outcome = owner_.select(
        retry_,
        when(dispatch, [&](socket_handle socket) { take(pending, std::move(socket)); })
            .run_by_caller()
            .then([this] { check_pool(); }),
        when(stop, [&] {
          trace("stop command, stopping dispatcher");
          serving = false;
        }));
    if (outcome == wait_outcome::timed_out) {
      retry_oldest(pending);
      check_pool();
    }
  }
}

// Reads only what every thread may read (whether each handler serves), and
// tells the loss once, whichever thread finds it first.
void dispatcher_thread::check_pool() {
  for (const handler& each : handlers_) {
    if (each.serving()) return;
  }
  if (pool_lost_told_.exchange(true)) return;
  pool_lost_(service_error("no handler left that can serve"));
}

// Body of `dispatch`: the listener waits until the socket is handed over,
// queued, or (with the queue full) closed as `socket` goes.
void dispatcher_thread::take(Socket_Vector& pending, socket_handle socket) {
  trace("dispatch command");
  if (find_free_handler(socket)) return placement::look_after();
  trace("All handlers are busy");
  if (!pending.full()) {
    pending.append(std::move(socket));
    return placement::look_after();
  }
  report(usage_error("no free handler and " + std::to_string(Socket_Vector::capacity) +
                     " sockets already queued: client socket " + std::to_string(socket.get()) +
                     " closed"));
}

// After an idle period: only the oldest queued socket is offered, once.
void dispatcher_thread::retry_oldest(Socket_Vector& pending) {
  if (pending.empty()) return;
#ifdef QUARROW_SEEDED_FAULT_NEWEST_QUEUED
  // Seeded fault (a test build only): of three or more queued, the newest goes first.
  if (const std::size_t newest = pending.length() - 1; newest >= 2) {
    if (!find_free_handler(pending.element(newest))) return;
    pending.remove(newest);
    return trace("Handled undispatched client");
  }
#endif
  if (!find_free_handler(pending.element(0))) return;
  pending.remove(0);  // its owner was handed over, and is empty
  trace("Handled undispatched client");
}

// Handler 1 is always asked first: no rotation. A handler that is busy, or
// has ended, refuses at once and leaves `socket` as it was; the one that
// takes it takes its owner.
bool dispatcher_thread::find_free_handler(socket_handle& socket) {
  for (handler& each : handlers_) {
    if (each.handle.try_call(socket)) return true;
  }
  return false;
}

// In order: a busy handler 1 holds up the stop of handler 2. Then both
// threads are awaited, so the dispatcher ends after its handlers.
void dispatcher_thread::stop_handlers() noexcept {
  for (handler& each : handlers_) {
    try {
      each.stop.call();
    } catch (const entry_error&) {
      // That handler has ended already.
    } catch (const std::exception& failure) {
      report(failure);
    }
  }
  for (handler& each : handlers_) each.wait_for_end();
}

}  // namespace quarrow::dispatchers
