#pragma once
// The watcher: the companion thread of one handler. It waits on the
// handler's selector until one of the handler's client sockets has data to
// read (or one of its lingering answered connections: the client sent more,
// or closed its side), and passes that socket to the handler's `command`
// entry, one per pass, the one with the highest descriptor first. It never
// reads, writes or closes a client socket. The count it traces is that of the
// listed sockets, which wait for their request.
//
// Its handler creates it, with the state the two share (`watch_state`), and
// calls its one entry, `start`, which opens the selector. The handler wakes it
// by aborting the selector: when it has listed a new socket, so that the
// next pass waits on it too, and when it stops (`running` false), so that the
// watcher closes the selector and ends. It also ends at once when its
// `command` call is refused (the handler took `stop` first; the selector is
// then closed with the handler's state).
//
// A wait that fails is reported on standard error. When memory was short the
// watcher tells its handler through `watch_stalled(true)` that its sockets are
// not watched for now (the handler then takes no new ones), and rests
// `wait_failure_pause` at a time until a select that does not block works
// again; it then tells the handler (`watch_stalled(false)`) before it waits
// again, since that wait may sleep until the handler takes a new socket. A
// stop that comes meanwhile ends it: the watcher closes the selector and
// ends as after the stop's abort. Any other failure means the sets or
// the selector are broken and no retry would mend them: it calls its
// handler's `watch_ended` and ends.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "facilities/entries.hpp"
#include "facilities/errors.hpp"
#include "facilities/owner_thread.hpp"
#include "facilities/placement.hpp"
#include "facilities/selector.hpp"
#include "facilities/socket_vector.hpp"
#include "requests/graceful_close.hpp"

namespace quarrow::handlers {

// How long a watcher rests after a wait that failed for want of memory.
inline constexpr std::chrono::milliseconds wait_failure_pause{50};

// How many answered connections a handler keeps lingering at most; one more
// is closed at once.
inline constexpr std::size_t closing_capacity = Socket_Vector::capacity;

// What a handler shares with its watcher, and nobody else touches.
struct watch_state {
  // Room for every lingering socket is taken at once, so that keeping one
  // never needs memory on the way of a request.
  watch_state() { closing_sockets.reserve(closing_capacity); }

  std::mutex mutex;
  // Guarded by mutex; only the handler's bodies change it (run by the
  // handler, or by a caller while the handler waits: one at a time), the
  // watcher reads its descriptors.
  Socket_Vector client_sockets;
  // Guarded by mutex, like client_sockets: answered connections whose client
  // may still be sending, which the watcher waits on as well, so that the
  // handler drains them as bytes arrive and closes them when they are done.
  std::vector<requests::lingering_socket> closing_sockets;
  // Guarded by mutex; only the handler writes it. Setting it false and the
  // abort that follows happen under the lock, so a watcher that sees false
  // can close the selector without meeting an abort in progress.
  bool running = true;
  // The watcher opens, waits on and closes it; the handler only aborts it.
  socket_selector watch_selector;
};

class watcher {
 public:
  // `command`, `stalled` and `ended` are its handler's entries; its thread
  // runs in its handler's placement group. Returns once the thread runs and
  // is about to wait for `start`.
  watcher(watch_state& shared, entry<int>& command, entry<bool>& stalled, entry<>& ended,
          placement::group placed = placement::group::road);
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;
  // Wakes a watcher that was never told to stop, then joins it.
  ~watcher();

 private:
  entry_owner owner_{"watcher"};

 public:
  entry<> start{owner_, "start"};

  // Names the watcher's thread as tools show it; its handler's thread only.
  void name(std::string_view given) noexcept { thread_.name(given); }

 private:
  void run(owner_thread::started& started) noexcept;
  void watch() noexcept;
  bool pass(socket_set& read);
  std::optional<wait_status> wait(socket_set& read);
  void release() noexcept;

  watch_state& shared_;
  entry<int>& command_;
  entry<bool>& stalled_;
  entry<>& ended_;
  owner_thread thread_;  // last: starts once everything above exists
};

}  // namespace quarrow::handlers
