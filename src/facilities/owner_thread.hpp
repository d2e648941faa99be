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
// thread outlives its owner. Only the owner's thread calls start(), join()
// and name(). The waits of start() and join() write the trace lines gathered
// before them, as the end of any thread does (trace.hpp).
//
// A thread has a name that tools show (top -H, ps -L, gdb, perf): that of
// its owner, given by the owner once it knows it.

#include <pthread.h>

#include <array>
#include <exception>
#include <future>
#include <string_view>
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
  // `joined` for its life; see above.
  template <class Body>
  void start(Body body, placement::group joined = placement::group::road) {
    started signal;
    std::future<void> running = signal.promise_.get_future();
    thread_ = std::thread([body = std::move(body), signal = std::move(signal), joined]() mutable {
      const placement::member placed(joined);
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

  // Names the thread as tools show it (at most 15 bytes are kept).
  void name(std::string_view given) noexcept { name_thread(thread_.native_handle(), given); }
  static void name_this_thread(std::string_view given) noexcept {
    name_thread(::pthread_self(), given);
  }

  // Waits for the thread to end; nothing when it has ended and been joined.
  void join() noexcept {
    flush_trace();  // before the wait
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void name_thread(pthread_t thread, std::string_view given) noexcept {
    std::array<char, 16> text{};
    given.copy(text.data(), text.size() - 1);
    (void)::pthread_setname_np(thread, text.data());
  }

  std::thread thread_;
};

}  // namespace quarrow
