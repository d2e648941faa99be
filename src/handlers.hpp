#pragma once
// The handler: one thread of the dispatcher's pool of two. It keeps the
// client sockets it was given and serves their requests one at a time; its
// watcher (watchers.hpp) tells it which socket has a request waiting.
//
// Who calls what:
//  - the dispatcher creates a handler, gives it its id through `start`,
//    offers sockets by a conditional call on `handle` and ends it through
//    `stop`;
//  - the handler's own watcher calls `command` with the descriptor of a
//    listed socket that is readable, `watch_stalled` when its waits fail for
//    a while and again when they work, and `watch_ended` when it cannot wait
//    any more;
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
// Sockets: a socket is the handler's from the moment its `handle` call is
// accepted (the call hands over its owner). Once answered it leaves the list,
// and the last step of `command` closes it, or keeps it to linger while its
// client may still send: the handler then
// keeps it in its closing list, which the watcher watches too, drains it
// whenever it is readable, and closes it once its client is done or its time
// is up (looked at whenever the handler serves). No wait for a client ever
// holds the handler. When a request fails, the handler reports the error on
// standard error, closes the socket and goes on. A socket whose descriptor no socket set can hold
// is closed and reported at once, never listed. With the list full, `handle` is left out of the
// wait, so the dispatcher's offer fails. Sockets still listed when the handler ends, lingering ones
// too, are left open on purpose: the process ends soon after.
//
// While its watcher reports through `watch_stalled` that its waits fail, the
// handler leaves `handle` out of its waits, so that new sockets go to the
// other handler instead of to a list that nobody watches.
//
// When its watcher reports through `watch_ended` that it cannot wait any more,
// the handler closes the sockets it listed, which nobody could watch, says so
// on standard error, and takes no more sockets, so that the dispatcher's
// offers go to the other handler; serving() turns false.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/entries.hpp"
#include "facilities/owner_thread.hpp"
#include "facilities/placement.hpp"
#include "facilities/socket_vector.hpp"
#include "requests/requests.hpp"
#include "watchers.hpp"

namespace quarrow::handlers {

class handler {
 public:
  // Returns once the handler and its watcher run and wait for `start`;
  // raises what stopped them from getting there. An answered connection
  // lingers for at most `linger_for`.
  // Its thread and its watcher's run in the placement group `placed`.
  explicit handler(std::string_view root = requests::root_path,
                   std::chrono::milliseconds linger_for = requests::linger_time,
                   placement::group placed = placement::group::road);
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;
  ~handler();

 private:
  entry_owner owner_{"handler"};

 public:
  entry<std::int32_t> start{owner_, "start"};
  entry<socket_handle> handle{owner_, "handle"};
  entry<int> command{owner_, "command"};
  entry<> stop{owner_, "stop"};
  entry<bool> watch_stalled{owner_, "watch_stalled"};
  entry<> watch_ended{owner_, "watch_ended"};

  // Blocks until the thread has ended (after `stop`).
  void wait_for_end() noexcept { thread_.join(); }
  // Whether the handler waits in its main loop right now. A snapshot, stale
  // when read: for tests and traces, never for deciding an offer.
  [[nodiscard]] bool waiting() const { return owner_.is_waiting(); }
  // Whether the handler has started and still takes and serves sockets: false
  // before its `start` has returned, once its watcher has ended on a failure,
  // and once it has left its main loop.
  [[nodiscard]] bool serving() const noexcept { return serving_.load(); }

 private:
  void run(owner_thread::started& started) noexcept;
  void serve_until_stopped(watch_state& shared) noexcept;
  void start_up(watcher& companion);
  void main_loop(watch_state& shared);
  [[nodiscard]] bool takes_sockets(const watch_state& shared) const noexcept;
  // What `command`'s body leaves to its last step: the end of an answer.
  using ended_answer = std::optional<requests::answer_end>;
  // The tails of `handle` and `command`: each act, and the lines that it
  // traces (written before it when a caller makes it, entries.hpp).
  static void wake_watcher(watch_state& shared, bool taken);
  static void trace_taken(bool taken) noexcept;
  bool take(watch_state& shared, socket_handle socket);
  void halt(watch_state& shared);
  ended_answer serve(watch_state& shared, int descriptor);
  static void end_answer(watch_state& shared, ended_answer& end);
  static void trace_end(const ended_answer& end) noexcept;
  std::optional<requests::answer_end> answer(socket_handle& socket);
  static void keep_lingering(watch_state& shared, requests::lingering_socket lingering);
  static void drain_lingering(watch_state& shared, int descriptor,
                              requests::lingering_socket::clock_type::time_point now);
  static void close_expired(watch_state& shared,
                            requests::lingering_socket::clock_type::time_point now);
  void abandon(watch_state& shared);

  std::string root_;
  std::chrono::milliseconds linger_for_;
  placement::group placed_;
  // The handler's state: used by its thread, or by a caller that runs one of
  // its bodies while it waits, one at a time.
  std::int32_t id_ = 0;
  bool watcher_stalled_ = false;
  std::atomic<bool> serving_{false};  // written by the handler thread only
  owner_thread thread_;               // last: starts once everything above exists
};

}  // namespace quarrow::handlers
