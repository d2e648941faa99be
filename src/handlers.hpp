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
// both threads run and are about to wait for their `start`. After `stop` the
// handler refuses every call (a watcher whose late `command` is refused ends
// at once), waits for its watcher and ends; wait_for_end() joins it. The
// destructor joins it too; a handler that was never stopped is cancelled
// first and serves nothing more.
//
// Sockets: a socket belongs to the handler from the moment its `handle` call
// is accepted. `handle_socket` closes it; when a request fails, the handler
// reports the error on standard error, closes the socket and goes on. A
// socket whose descriptor no socket set can hold is closed and reported at
// once, never listed. With the list full, `handle` is left out of the wait,
// so the dispatcher's offer fails. Sockets still listed when the handler ends
// are not closed.

#include <cstdint>
#include <future>
#include <mutex>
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

// The watcher of one handler: waits on `watch_selector` for the listed
// sockets and passes the ready one with the highest descriptor to `command`,
// one per pass. It ends after an aborted wait that finds `running` false
// (closing the selector), or at once when its `command` call is refused (the
// handler's state then closes the selector). A failed wait is reported and
// ends it too; the handler's sockets are then no longer watched.
class watcher {
 public:
  // Returns once the thread runs and is about to wait for `start`.
  watcher(watch_state& shared, entry<socket_handle>& command);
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
  void release() noexcept;

  watch_state& shared_;
  entry<socket_handle>& command_;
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

  // Blocks until the thread has ended (after `stop`).
  void wait_for_end();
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

  std::string root_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quarrow::handlers
