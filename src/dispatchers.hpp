#pragma once
// The dispatcher: the one thread between the listener and the pool of two
// handlers. It offers each socket from `dispatch` to handler 1, then handler
// 2, by conditional calls, and queues it when both are busy; a queued socket
// is offered again, oldest first and one per idle period, each time no call
// has come for `retry_interval`. `stop` releases the listener, then stops
// the handlers in order; the thread ends after them.
//
// The constructor returns once the dispatcher, both handlers and their
// watchers run. The destructor waits for the thread; a dispatcher that was
// never stopped is cancelled first.

#include <chrono>
#include <string_view>
#include <thread>

#include "facilities/entries.hpp"
#include "facilities/socket_vector.hpp"
#include "requests.hpp"

namespace quarrow::dispatchers {

inline constexpr std::size_t pool_size = 2;
inline constexpr std::chrono::nanoseconds retry_interval{500'000'000};

class dispatcher_thread {
 public:
  explicit dispatcher_thread(std::string_view root = handlers::root_path,
                             std::chrono::nanoseconds retry = retry_interval);
  dispatcher_thread(const dispatcher_thread&) = delete;
  dispatcher_thread& operator=(const dispatcher_thread&) = delete;
  ~dispatcher_thread();

  // Blocks until the thread has ended (after `stop`).
  void wait_for_end();

 private:
  entry_owner owner_{"dispatcher"};

 public:
  entry<> start{owner_, "start"};
  entry<socket_handle> dispatch{owner_, "dispatch"};
  entry<> stop{owner_, "stop"};

 private:
  struct state;
  friend struct state;
  std::string_view root_;
  std::chrono::nanoseconds retry_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quarrow::dispatchers
