// Round trips between two threads: an entry call, a refused conditional call,
// and the plain mutex and condition-variable ping-pong they are measured
// against. The entry call runs with both threads free to go where the kernel
// puts them (argument 0) and held to one processor (argument 1), as the
// server holds the threads that hand a request on.

#include <sched.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "facilities/entries.hpp"

namespace {

using quarrow::entry;
using quarrow::entry_owner;
using quarrow::when;

// The baseline: one flag handed back and forth under one mutex, each side
// sleeping on its own condition variable and notified after the unlock.
void BM_mutex_condvar_ping_pong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable to_server;
  std::condition_variable to_client;
  bool request = false;  // guarded by mutex
  bool reply = false;    // guarded by mutex
  bool quit = false;     // guarded by mutex
  std::thread server([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      to_server.wait(lock, [&] { return request || quit; });
      if (quit) return;
      request = false;
      reply = true;
      lock.unlock();
      to_client.notify_one();
      lock.lock();
    }
  });
  for (auto _ : state) {
    {
      const std::lock_guard lock(mutex);
      request = true;
    }
    to_server.notify_one();
    std::unique_lock lock(mutex);
    to_client.wait(lock, [&] { return reply; });
    reply = false;
  }
  {
    const std::lock_guard lock(mutex);
    quit = true;
  }
  to_server.notify_one();
  server.join();
}
BENCHMARK(BM_mutex_condvar_ping_pong)->UseRealTime();

// An owner serving one entry in a loop, ended by a second entry.
struct served_owner {
  entry_owner owner{"bench"};
  entry<int> work{owner, "work"};
  entry<> stop{owner, "stop"};
  long sum = 0;  // only the owner thread touches it
  std::thread thread;

  served_owner() {
    thread = std::thread([this] {
      bool running = true;
      while (running) {
        owner.select(std::nullopt, when(work, [this](int v) { sum += v; }),
                     when(stop, [&] { running = false; }));
      }
      owner.end();
    });
  }
  ~served_owner() {
    stop.call();
    thread.join();
  }
};

// Holds the calling thread, and the threads it starts afterwards, to the
// processor it runs on, when the benchmark's argument asks for it.
class processor_of_run {
 public:
  explicit processor_of_run(benchmark::State& state) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    state.SetLabel(state.range(0) == 1 ? "one processor" : "free");
    if (state.range(0) != 1) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  processor_of_run(const processor_of_run&) = delete;
  processor_of_run& operator=(const processor_of_run&) = delete;
  ~processor_of_run() { ::sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_{};
};

void BM_entry_call(benchmark::State& state) {
  const processor_of_run placed(state);
  served_owner served;
  for (auto _ : state) served.work.call(1);
}
BENCHMARK(BM_entry_call)->DenseRange(0, 1)->UseRealTime();

// The owner is held in a body, so every conditional call finds it busy.
void BM_conditional_call_refused(benchmark::State& state) {
  entry_owner owner("bench");
  entry<> hold(owner, "hold");
  entry<int> offer(owner, "offer");
  std::latch held(1);
  std::latch release(1);
  std::thread thread([&] {
    owner.accept(hold, [&] {
      held.count_down();
      release.wait();
    });
    owner.end();
  });
  std::thread holder([&] { hold.call(); });
  held.wait();
  long refused = 0;
  for (auto _ : state) {
    if (!offer.try_call(1)) ++refused;
  }
  release.count_down();
  holder.join();
  thread.join();
  if (refused != static_cast<long>(state.iterations()))
    state.SkipWithError("a conditional call was accepted");
}
BENCHMARK(BM_conditional_call_refused);

}  // namespace

BENCHMARK_MAIN();
