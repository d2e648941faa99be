#pragma once
// The thread of an object that owns it: the dispatcher's, each handler's and
// watcher's, the SIGINT monitor's. It joins a placement group (placement.hpp)
// for its life.
//
// The owner's constructor calls start(), which returns once the new thread
// has set itself up, or raises what stopped it (after joining the thread), so
// a constructor that returns has a thread that runs. The thread's body is
// given a `started` to say which: started.ready() when set up,
// started.failed() from inside a catch. The owner's destructor makes the
// thread end (it cancels its waits, or tells it to stop) and then joins it;
// the destructor of owner_thread joins as well, as a last resort, so that no
// thread outlives its owner. Only the owner's thread calls start() and
// join(). The waits of both write the trace lines gathered before them, as
// the end of any thread does (trace.hpp).

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "facilities/placement.hpp"
#include "facilities/trace.hpp"

namespace quarrow {

class owner_thread {
 public:
  // What the body tells start(): set up, or failed.
  class started {
   public:
    void ready() { promise_.set_value(); }
    void failed() { promise_.set_exception(std::current_exception()); }

   private:
    friend class owner_thread;
    std::promise<void> promise_;
  };

  owner_thread() noexcept = default;
  owner_thread(const owner_thread&) = delete;
  owner_thread& operator=(const owner_thread&) = delete;
  ~owner_thread() { join(); }

  // Runs `body(started&)` on a new thread, a member of the placement group
  // `joined` for its life, taking its turns as `taken` says; see above.
  template <class Body>
  void start(Body body, placement::group joined = placement::group::road,
             placement::turn taken = placement::turn::at_once) {
    started signal;
    std::future<void> running = signal.promise_.get_future();
    thread_ =
        std::thread([body = std::move(body), signal = std::move(signal), joined, taken]() mutable {
          const placement::member placed(joined, taken);
          body(signal);
        });
    flush_trace();  // before the wait
    try {
      running.get();
    } catch (...) {
      join();
      throw;
    }
  }

  // Waits for the thread to end; nothing when it has ended and been joined.
  void join() noexcept {
    flush_trace();  // before the wait
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace quarrow
