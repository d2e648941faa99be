#pragma once
// The connection handlers: a handler thread keeps the client sockets it was
// given and serves their requests one at a time; its watcher thread waits
// until one of those sockets is readable and hands it over through `command`.
//
// Who calls what:
//  - the dispatcher creates a handler, gives it its id through `start`,
//    offers sockets by a conditional call on `handle` and ends it through
//    `stop`;
//  - the handler's own watcher calls `command` with a readable socket;
//  - the handler calls its watcher's `start` once, which opens the selector.
//
// A handler is its own thread, and it creates its watcher and the state the
// two share (`watch_state`) on its own stack. The constructor returns once
// both threads run and are about to wait for their `start`. The handler's
// `start` call returns once the watcher has opened its selector, so a failure
// to do that reaches the dispatcher's call instead of leaving a handler that
// cannot watch. After `stop` the handler refuses every call (a watcher whose
// late `command` is refused ends at once), waits for its watcher and ends;
// wait_for_end() joins it. The destructor joins it too; a handler that was
// never stopped is cancelled first and serves nothing more.
//
// A watcher whose wait fails reports it; when memory was short it waits
// `wait_failure_pause` and tries again. Any other failure means its selector
// cannot be used again: it tells its handler through `watch_ended` and ends.
// The handler then closes the sockets it listed, which nobody could watch any
// more, says so on standard error, and takes no more sockets, so that the
// dispatcher's offers go to the other handler; serving() turns false.
//
// Sockets: a socket belongs to the handler from the moment its `handle` call
// is accepted. `handle_socket` closes it; when a request fails, the handler
// reports the error on standard error, closes the socket and goes on. A
// socket whose descriptor no socket set can hold is closed and reported at
// once, never listed. With the list full, `handle` is left out of the wait,
// so the dispatcher's offer fails. Sockets still listed when the handler ends
// are not closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "facilities/entries.hpp"
#include "facilities/selector.hpp"
#include "facilities/socket_vector.hpp"
#include "requests.hpp"

namespace quarrow::handlers {

// Starts `thread` on `body`, which is given a promise and fulfils it once it
// runs, and waits for that; a failure on the way is raised here, after the
// thread has been joined. Every thread of the pool is started this way.
template <class Body>
void start_thread(std::thread& thread, Body body) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread =
      std::thread([body, promise = std::move(started)]() mutable { body(std::move(promise)); });
  try {
    running.get();
  } catch (...) {
    thread.join();
    throw;
  }
}

// What a handler shares with its watcher, and nobody else touches.
struct watch_state {
  std::mutex mutex;
  // Guarded by mutex; only the handler writes it, the watcher takes copies.
  Socket_Vector client_sockets;
  // Guarded by mutex; only the handler writes it. Setting it false and the
  // abort that follows happen under the lock, so a watcher that sees false
  // can close the selector without meeting an abort in progress.
  bool running = true;
  // The watcher opens, waits on and closes it; the handler only aborts it.
  socket_selector watch_selector;
};

// How long a watcher rests after a wait that failed for want of memory.
inline constexpr std::chrono::milliseconds wait_failure_pause{50};

// The watcher of one handler: waits on `watch_selector` for the listed
// sockets and passes the ready one with the highest descriptor to `command`,
// one per pass. It ends after an aborted wait that finds `running` false
// (closing the selector), at once when its `command` call is refused (the
// handler's state then closes the selector), or after a failed wait that
// cannot be retried, once it has told its handler through `ended`.
class watcher {
 public:
  // Returns once the thread runs and is about to wait for `start`.
  watcher(watch_state& shared, entry<socket_handle>& command, entry<>& ended);
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;
  // Wakes a watcher that was never told to stop, then joins it.
  ~watcher();

 private:
  entry_owner owner_{"watcher"};

 public:
  entry<> start{owner_, "start"};

 private:
  struct sets;
  void run(std::promise<void> ready) noexcept;
  bool pass(sets& watched);
  std::optional<wait_status> wait(sets& watched);
  bool recover(const socket_error& failure);
  void release() noexcept;

  watch_state& shared_;
  entry<socket_handle>& command_;
  entry<>& ended_;
  std::thread thread_;  // last: starts once everything above exists
};

class handler {
 public:
  // Returns once the handler and its watcher run and wait for `start`;
  // raises what stopped them from getting there.
  explicit handler(std::string_view root = root_path);
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;
  ~handler();

 private:
  entry_owner owner_{"handler"};

 public:
  entry<std::int32_t> start{owner_, "start"};
  entry<socket_handle> handle{owner_, "handle"};
  entry<socket_handle> command{owner_, "command"};
  entry<> stop{owner_, "stop"};
  // Called by the handler's own watcher when it can no longer wait.
  entry<> watch_ended{owner_, "watch_ended"};

  // Blocks until the thread has ended (after `stop`).
  void wait_for_end();
  // Whether the handler has started and still takes and serves sockets: false
  // before its `start` has returned, once its watcher has ended on a failure,
  // and once it has left its main loop.
  [[nodiscard]] bool serving() const noexcept { return serving_.load(); }
  // Whether the handler waits in its main loop right now. A snapshot, stale
  // when read: for tests and traces, never for deciding an offer.
  [[nodiscard]] bool waiting() const { return owner_.is_waiting(); }

 private:
  void run(std::promise<void> started) noexcept;
  void start_up(watcher& companion);
  void main_loop(watch_state& shared);
  bool take(watch_state& shared, socket_handle socket);
  void halt(watch_state& shared);
  void serve(watch_state& shared, socket_handle socket);
  bool answer(socket_handle socket);
  void abandon(watch_state& shared);

  std::string root_;
  std::int32_t id_ = 0;               // handler thread only
  std::atomic<bool> serving_{false};  // written by the handler thread only
  std::thread thread_;                // last: starts once everything above exists
};

}  // namespace quarrow::handlers
