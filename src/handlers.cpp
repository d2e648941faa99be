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
// What the seeded faults below need (test builds only).
#ifdef QUARROW_SEEDED_FAULT_UNCOUNTED_TAKE
#include <atomic>
#endif
#ifdef QUARROW_SEEDED_FAULT_LINGERING_CLOSED_TWICE
#include <unistd.h>
#endif
#ifdef QUARROW_SEEDED_FAULT_EXPIRY_REPORTED
#include <cerrno>
#endif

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

namespace {

// The process ends soon after the handlers: their sockets are given up
// unclosed, and their clients see the close then. Only once the watcher has
// ended (the guard is made before it, so it goes after it): until then a
// last pass may copy the lists, and a socket given up there would be a
// descriptor of -1 to wait on.
class left_open_at_end {
 public:
  explicit left_open_at_end(watch_state& shared) noexcept : shared_(shared) {}
  ~left_open_at_end() {
    const std::lock_guard lock(shared_.mutex);
    shared_.client_sockets.leave_open();
    for (requests::lingering_socket& lingering : shared_.closing_sockets) lingering.leave_open();
  }
  left_open_at_end(const left_open_at_end&) = delete;
  left_open_at_end& operator=(const left_open_at_end&) = delete;

 private:
  watch_state& shared_;
};

}  // namespace

void handler::run(owner_thread::started& started) noexcept {
  watch_state shared;
  const left_open_at_end sockets_left(shared);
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
    owner_thread::name_this_thread("handler " + std::to_string(id_));
    companion.name("watcher " + std::to_string(id_));
    companion.start.call();
    serving_ = true;
  });
  trace({"start client handler with id: ", std::to_string(id_)});
}

// `handle` and `command` need nothing of this thread, only the handler's
// state: a caller that finds the handler waiting runs them itself (the
// dispatcher `handle`, the watcher `command`), so that a request wakes no
// handler thread at all. What others see of them comes once the wait has
// reopened: the watcher that the tail of `handle` wakes may call `command` at
// once, and a client that sees its answer end (the last step of `command`)
// may connect again at once, and finds this handler waiting for it. Their
// lines go out before the reopen, so that the handler's lines keep the order
// of its steps whichever thread makes them.
void handler::main_loop(watch_state& shared) {
  bool stopped = false;
  while (!stopped) {
    owner_.select(
        std::nullopt,
        when([&] { return takes_sockets(shared); }, handle,
             [&](socket_handle socket) { return take(shared, std::move(socket)); })
            .run_by_caller()
            .then([&shared](bool taken) { wake_watcher(shared, taken); }, trace_taken),
        when(command, [&](int descriptor) { return serve(shared, descriptor); })
            .run_by_caller()
            .ending_with([&shared](ended_answer& end) { end_answer(shared, end); }, trace_end),
        when(stop,
             [&] {
               halt(shared);
               stopped = true;
             }),
        when(watch_stalled, [&](bool stalled) { watcher_stalled_ = stalled; }),
        when(watch_ended, [&] { abandon(shared); }));
  }
  trace("end client handler");
}

// A full list, or no watcher, leaves `handle` out, so the dispatcher's offer
// fails. Read by whoever runs the handler's bodies, one at a time.
bool handler::takes_sockets(const watch_state& shared) const noexcept {
  return serving() && !watcher_stalled_ && !shared.client_sockets.full();
}

// After `handle`: the watcher's next pass waits on the new socket too.
void handler::wake_watcher(watch_state& shared, bool taken) {
  if (!taken) return;
#ifndef QUARROW_SEEDED_FAULT_EARLY_COPY  // the fault's wake-up came before the socket was listed
  shared.watch_selector.abort();
#else
  (void)shared;
#endif
#ifdef QUARROW_SEEDED_FAULT_LATE_TAIL_LINE
  trace("Socket consumed by client handler");  // seeded fault: the line after the act, gathered
#endif
}

void handler::trace_taken(bool taken) noexcept {
#ifdef QUARROW_SEEDED_FAULT_UNCOUNTED_TAKE
  static std::atomic<int> takes{0};  // seeded fault (a test build only): one take in 60 untraced
  if (taken && ++takes % 60 == 0) return;
#endif
#ifndef QUARROW_SEEDED_FAULT_LATE_TAIL_LINE
  if (taken) trace("Socket consumed by client handler");
#else
  (void)taken;
#endif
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

// Body of `command`, run by the watcher itself or by this thread while the
// watcher is blocked in the call: either way the watcher is not waiting on
// the lists, and only the one who runs the handler's bodies changes them,
// so their sockets are its to use. A socket readable in the closing list is
// one whose client sent more, or closed its side. Lingering sockets past
// their time are closed whenever the handler serves, so that a client that
// never sends again is let go then. An answered socket leaves the list here;
// its connection ends in the last step.
handler::ended_answer handler::serve(watch_state& shared, int descriptor) {
  const auto now = requests::lingering_socket::clock_type::now();
  std::optional<requests::answer_end> end;
  if (const std::optional<std::size_t> at = shared.client_sockets.find(descriptor)) {
    end = answer(shared.client_sockets.element(*at));
    const std::lock_guard lock(shared.mutex);
    shared.client_sockets.remove(*at);
  } else {
    drain_lingering(shared, descriptor, now);
  }
  close_expired(shared, now);
  return end;
}

// The last step of `command`: the client sees the end of its answer. A
// socket left to linger joins the closing list, before the watcher's next
// pass copies it. The step's line is traced apart (trace_line); an end that
// failed drops it, and so has none to trace after it.
void handler::end_answer(watch_state& shared, ended_answer& end) {
  if (!end) return;
  std::optional<requests::lingering_socket> lingering;
  try {
    lingering = end->make_untraced();
  } catch (const std::exception& failure) {
    end.reset();
    report(failure);
  }
  if (!lingering) return;
  const std::lock_guard lock(shared.mutex);
  keep_lingering(shared, std::move(*lingering));
}

void handler::trace_end(const ended_answer& end) noexcept {
  if (end) end->trace_line();
}

// A failed request costs only its own connection: the handler stays
// reachable for the dispatcher and the watcher. answer_request empties the
// owner when it has answered, so what is left to close here is only what a
// failed request left open (with a reset, when part of an answer had gone
// out).
std::optional<requests::answer_end> handler::answer(socket_handle& socket) {
  try {
    return requests::answer_request(socket, root_, linger_for_);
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
#ifdef QUARROW_SEEDED_FAULT_LINGERING_CLOSED_TWICE
  (void)::close(descriptor);  // seeded fault (a test build only): its descriptor closed again
#endif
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
#ifdef QUARROW_SEEDED_FAULT_EXPIRY_REPORTED
    // Seeded fault (a test build only): a lingering socket's time told as a failure.
    report(socket_error(system_text(ETIMEDOUT), ETIMEDOUT));
#endif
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
