#pragma once
// The dispatcher: the one thread between the listener and the pool of two
// handlers. It offers each socket from `dispatch` to handler 1, then handler
// 2, by conditional calls, and queues it when both are busy; a queued socket
// is offered again, oldest first and one per idle period, each time no call
// has come for `retry_interval`. `stop` releases the listener, then stops
// the handlers in order; the thread ends after them.
//
// Process start-up creates the one dispatcher and hands it to server(); the
// listener is its only caller. The constructor creates the two handlers,
// then starts the thread, and returns once the dispatcher, both handlers and
// their watchers run and wait for their `start`. The listener's `start` call
// gives the handlers their ids within its body and returns once both can
// serve: whatever kept one from starting is raised in the listener, so the
// server never listens with a handler short. The queue lives on the
// dispatcher thread and goes with it; queued sockets are not closed. After
// `stop` the thread stops the handlers and waits for them; wait_for_end()
// joins it. Sockets still queued then are left open on purpose: the process
// ends soon after. The destructor joins it too; a dispatcher that was never stopped
// is cancelled first, and so are its handlers.
//
// A socket that finds no free handler while the queue is full is closed and
// reported on standard error. A handler that has stopped serving on its own
// (its watcher failed, or its thread ended) takes no more sockets, and its
// refused `stop` is passed over. Once no handler serves, no socket could ever
// be answered again: after the pass that finds this, `pool_lost` is called
// once (by default it reports and ends the process with status 1).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "facilities/entries.hpp"
#include "facilities/errors.hpp"
#include "facilities/owner_thread.hpp"
#include "facilities/socket_vector.hpp"
#include "handlers.hpp"
#include "requests/requests.hpp"

namespace quarrow::dispatchers {

inline constexpr std::size_t pool_size = 2;
inline constexpr std::chrono::nanoseconds retry_interval{500'000'000};

// What the dispatcher does when no handler is left that can serve.
using pool_lost_action = std::function<void(const service_error&)>;

class dispatcher_thread {
 public:
  explicit dispatcher_thread(std::string_view root = requests::root_path,
                             std::chrono::nanoseconds retry = retry_interval,
                             pool_lost_action pool_lost = exit_on);
  dispatcher_thread(const dispatcher_thread&) = delete;
  dispatcher_thread& operator=(const dispatcher_thread&) = delete;
  ~dispatcher_thread();

  // Blocks until the thread has ended (after `stop`).
  void wait_for_end() noexcept { thread_.join(); }
  // Whether both handlers wait in their main loops right now. A snapshot,
  // stale when read: for tests, never for deciding an offer.
  [[nodiscard]] bool handlers_waiting() const;

 private:
  entry_owner owner_{"dispatcher"};

 public:
  entry<> start{owner_, "start"};
  entry<socket_handle> dispatch{owner_, "dispatch"};
  entry<> stop{owner_, "stop"};

 private:
  using pool = std::array<handlers::handler, pool_size>;

  void run(owner_thread::started& started) noexcept;
  void serve(Socket_Vector& pending) noexcept;
  void give_ids();
  void main_loop(Socket_Vector& pending);
  void take(Socket_Vector& pending, socket_handle socket);
  void retry_oldest(Socket_Vector& pending);
  bool find_free_handler(socket_handle& socket);
  void check_pool();
  void stop_handlers() noexcept;

  std::string root_;
  std::chrono::nanoseconds retry_;
  pool_lost_action pool_lost_;
  std::atomic<bool> pool_lost_told_{false};
  // Only the dispatcher's bodies and its thread call their entries; indexes
  // 0 and 1 hold handlers 1 and 2.
  pool handlers_;
  owner_thread thread_;  // last: starts once everything above exists
};

}  // namespace quarrow::dispatchers
