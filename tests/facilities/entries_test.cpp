#include "facilities/entries.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::entry;
using quarrow::entry_owner;
using quarrow::wait_outcome;
using quarrow::when;
using clock_type = std::chrono::steady_clock;

constexpr auto patience = 10s;  // how long a test waits for something that must happen

// Waits until `condition` holds, for states that no thread announces (a call
// sitting in a queue, an owner asleep in its wait).
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = clock_type::now() + patience;
  while (!condition()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `steps` on a thread of its own as the owner's thread function, which
// ends the owner on the way out whatever happens.
template <class Steps>
auto owner_thread(entry_owner& owner, Steps steps) {
  return std::async(std::launch::async, [&owner, steps = std::move(steps)]() mutable {
    const quarrow::scoped_end ending(owner);
    return steps();
  });
}

template <class Future>
bool finishes(Future& future) {
  return future.wait_for(patience) == std::future_status::ready;
}

// A thread's CPU time so far.
std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(entry_call, runs_the_body_on_the_owner_thread_before_the_caller_goes_on) {
  entry_owner owner("owner");
  entry<std::string> put(owner, "put");
  std::string received;         // written by the owner, read after the call
  std::thread::id body_thread;  // likewise
  auto served = owner_thread(owner, [&] {
    owner.accept(put, [&](const std::string& value) {
      received = value;
      body_thread = std::this_thread::get_id();
    });
    return std::this_thread::get_id();
  });

  put.call("parcel");

  EXPECT_EQ(received, "parcel");
  ASSERT_TRUE(finishes(served));
  EXPECT_EQ(body_thread, served.get());
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(conditional_call, busy_owner_refuses_at_once_and_never_sees_the_call) {
  entry_owner owner("owner");
  entry<> hold(owner, "hold");
  entry<int> offer(owner, "offer");
  std::latch in_own_steps(1), leave_own_steps(1), in_body(1), leave_body(1);
  std::atomic<int> offers_served{0};
  auto served = owner_thread(owner, [&] {
    in_own_steps.count_down();
    leave_own_steps.wait();
    owner.accept(hold, [&] {
      in_body.count_down();
      leave_body.wait();
    });
    return owner.select(100ms, when(offer, [&](int) { ++offers_served; }));
  });

  in_own_steps.wait();
  EXPECT_FALSE(offer.try_call(1)) << "owner running its own steps";
  leave_own_steps.count_down();

  auto holder = std::async(std::launch::async, [&] { hold.call(); });
  in_body.wait();
  EXPECT_FALSE(offer.try_call(2)) << "owner running a body";
  EXPECT_EQ(offer.count(), 0u) << "a refused conditional call must not be queued";
  leave_body.count_down();

  ASSERT_TRUE(finishes(served));
  EXPECT_EQ(served.get(), wait_outcome::timed_out);
  EXPECT_EQ(offers_served.load(), 0);
  holder.get();
}

TEST(conditional_call, waiting_owner_accepts_and_runs_the_body_before_true) {
  entry_owner owner("owner");
  entry<int> offer(owner, "offer");
  int received = 0;  // written by the owner's body, read after the call
  auto served =
      owner_thread(owner, [&] { owner.accept(offer, [&](int value) { received = value; }); });

  ASSERT_TRUE(eventually([&] { return offer.try_call(17); }));
  EXPECT_EQ(received, 17);
  ASSERT_TRUE(finishes(served));
  served.get();
}

TEST(conditional_call, racing_callers_win_each_wait_once_and_none_is_lost) {
  constexpr int rounds = 200;
  constexpr int callers = 4;
  entry_owner owner("owner");
  entry<int> offer(owner, "offer");
  std::vector<int> served_for(callers, 0);  // owner only until it has ended
  auto serving = owner_thread(owner, [&] {
    int timeouts = 0;
    for (int round = 0; round < rounds; ++round) {
      if (owner.select(patience, when(offer, [&](int who) { ++served_for[who]; })) ==
          wait_outcome::timed_out) {
        ++timeouts;
      }
    }
    return timeouts;
  });

  std::atomic<int> won_total{0};
  std::vector<int> won_by(callers, 0);
  std::latch go(callers);
  std::vector<std::thread> racers;
  for (int who = 0; who < callers; ++who) {
    racers.emplace_back([&, who] {
      go.arrive_and_wait();
      const auto deadline = clock_type::now() + patience;
      while (won_total.load() < rounds && clock_type::now() < deadline) {
        if (offer.try_call(who)) {
          ++won_by[who];
          ++won_total;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& racer : racers) racer.join();

  ASSERT_TRUE(finishes(serving));
  EXPECT_EQ(serving.get(), 0);
  EXPECT_EQ(won_total.load(), rounds);
  EXPECT_EQ(won_by, served_for) << "every true must match exactly one body run for that caller";
}

TEST(selective_wait, queued_calls_go_by_preference_then_by_age) {
  entry_owner owner("dispatcher");
  entry<int> dispatch(owner, "dispatch");
  entry<> stop(owner, "stop");
  std::latch calls_queued(1);
  std::vector<std::string> served;  // owner only until it has ended
  auto serving = owner_thread(owner, [&] {
    calls_queued.wait();
    for (int i = 0; i < 3; ++i) {
      owner.select(
          std::nullopt,
          when(dispatch,
               [&](int socket) { served.push_back("dispatch " + std::to_string(socket)); }),
          when(stop, [&] { served.push_back("stop"); }));
    }
  });

  // Queued in this order while the owner is busy: dispatch 1, stop, dispatch 2.
  auto first = std::async(std::launch::async, [&] { dispatch.call(1); });
  ASSERT_TRUE(eventually([&] { return dispatch.count() == 1; }));
  auto stopper = std::async(std::launch::async, [&] { stop.call(); });
  ASSERT_TRUE(eventually([&] { return stop.count() == 1; }));
  auto second = std::async(std::launch::async, [&] { dispatch.call(2); });
  ASSERT_TRUE(eventually([&] { return dispatch.count() == 2; }));
  calls_queued.count_down();

  ASSERT_TRUE(finishes(serving));
  serving.get();
  first.get();
  stopper.get();
  second.get();
  EXPECT_THAT(served, ::testing::ElementsAre("dispatch 1", "dispatch 2", "stop"));
}

TEST(selective_wait, entry_left_out_of_a_wait_is_not_accepted_until_named) {
  entry_owner owner("handler");
  entry<int> handle(owner, "handle");
  entry<int> command(owner, "command");
  std::vector<std::string> served;  // owner only until it has ended
  auto serving = owner_thread(owner, [&] {
    const auto record = [&](const char* what) {
      return [&served, what](int socket) { served.push_back(what + std::to_string(socket)); };
    };
    owner.select(std::nullopt, when(handle, record("handle ")),
                 when(false, command, record("command ")));
    owner.accept(command, record("command "));
  });

  auto commander = std::async(std::launch::async, [&] { command.call(5); });
  ASSERT_TRUE(eventually([&] { return command.count() == 1 && owner.is_waiting(); }));
  EXPECT_FALSE(command.try_call(6)) << "conditional call on an entry left out of the wait";
  handle.call(4);

  ASSERT_TRUE(finishes(serving));
  serving.get();
  commander.get();
  EXPECT_THAT(served, ::testing::ElementsAre("handle 4", "command 5"));
}

TEST(selective_wait, time_limit_runs_out_when_no_call_comes) {
  entry_owner owner("owner");
  entry<> never(owner, "never");
  const auto start = clock_type::now();
  EXPECT_EQ(owner.select(500ms, when(never, [] { FAIL() << "no call was made"; })),
            wait_outcome::timed_out);
  const auto waited = clock_type::now() - start;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 5s);
}

TEST(selective_wait, call_ends_a_timed_wait_at_once_and_the_next_wait_starts_afresh) {
  entry_owner owner("dispatcher");
  entry<int> dispatch(owner, "dispatch");
  std::latch waiting(1);
  clock_type::time_point wait_started, body_started, second_started, second_ended;
  auto serving = owner_thread(owner, [&] {
    const auto body = [&](int) { body_started = clock_type::now(); };
    wait_started = clock_type::now();
    waiting.count_down();
    const auto first = owner.select(500ms, when(dispatch, body));
    second_started = clock_type::now();
    const auto second = owner.select(500ms, when(dispatch, body));
    second_ended = clock_type::now();
    return std::pair(first, second);
  });

  waiting.wait();
  std::this_thread::sleep_for(300ms);  // the call comes about 0.3 s into the wait
  const auto called = clock_type::now();
  dispatch.call(3);

  ASSERT_TRUE(finishes(serving));
  const auto [first, second] = serving.get();
  EXPECT_EQ(first, wait_outcome::accepted);
  EXPECT_GE(body_started - wait_started, 300ms);
  EXPECT_LT(body_started - called, 150ms) << "the call must end the wait, not the time limit";
  EXPECT_EQ(second, wait_outcome::timed_out);
  EXPECT_GE(second_ended - second_started, 500ms) << "each wait allows its whole limit";
  EXPECT_LT(second_ended - second_started, 5s);
}

TEST(entry_owner_end, queued_and_later_calls_fail_at_once) {
  entry_owner owner("handler");
  entry<> stop(owner, "stop");
  entry<int> handle(owner, "handle");
  std::latch leave_main_loop(1);
  auto serving = owner_thread(owner, [&] { leave_main_loop.wait(); });

  auto queued = std::async(std::launch::async, [&] { stop.call(); });
  ASSERT_TRUE(eventually([&] { return stop.count() == 1; }));
  leave_main_loop.count_down();

  ASSERT_TRUE(finishes(queued)) << "a call queued on an ended owner must be released";
  EXPECT_THROW(queued.get(), quarrow::entry_error);
  ASSERT_TRUE(finishes(serving));
  serving.get();
  EXPECT_THROW(stop.call(), quarrow::entry_error);
  EXPECT_FALSE(handle.try_call(1));
  EXPECT_THROW(owner.accept(stop, [] {}), quarrow::usage_error) << "a wait after the end";
}

TEST(entry_owner_end, error_names_the_entry_and_the_thread) {
  entry_owner owner("watcher");
  entry<> start(owner, "start");
  owner.end();
  try {
    start.call();
    FAIL() << "call on an ended owner returned";
  } catch (const quarrow::entry_error& failure) {
    EXPECT_THAT(failure.what(), ::testing::HasSubstr("'start'"));
    EXPECT_THAT(failure.what(), ::testing::HasSubstr("'watcher'"));
  }
}

class body_failure : public ::testing::TestWithParam<bool> {};

TEST_P(body_failure, reaches_the_caller_and_the_owner) {
  const bool conditional = GetParam();
  entry_owner owner("handler");
  entry<int> command(owner, "command");
  auto serving = owner_thread(owner, [&] {
    owner.accept(command, [](int socket) {
      throw std::runtime_error("cannot serve " + std::to_string(socket));
    });
  });

  try {
    if (conditional) {
      ASSERT_TRUE(eventually([&] { return command.try_call(8); }));
    } else {
      command.call(8);
    }
    FAIL() << "the body's error did not reach the caller";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "cannot serve 8");
  }
  ASSERT_TRUE(finishes(serving));
  try {
    serving.get();
    FAIL() << "the body's error did not reach the owner";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "cannot serve 8");
  }
}

INSTANTIATE_TEST_SUITE_P(kinds_of_call, body_failure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                           return kind.param ? "conditional" : "ordinary";
                         });

TEST(entry_body, may_make_entry_calls_of_its_own) {
  entry_owner dispatcher("dispatcher");
  entry<int> dispatch(dispatcher, "dispatch");
  entry_owner handler("handler");
  entry<int> handle(handler, "handle");
  int handled = 0;     // written by the handler, read after the outer call
  bool taken = false;  // written by the dispatcher, likewise
  auto handling =
      owner_thread(handler, [&] { handler.accept(handle, [&](int socket) { handled = socket; }); });
  auto dispatching = owner_thread(dispatcher, [&] {
    dispatcher.accept(dispatch, [&](int socket) {
      // As the dispatcher offers a socket: the handler is idle, or soon is.
      taken = eventually([&] { return handle.try_call(socket); });
    });
  });

  dispatch.call(12);

  EXPECT_TRUE(taken);
  EXPECT_EQ(handled, 12);
  ASSERT_TRUE(finishes(dispatching));
  ASSERT_TRUE(finishes(handling));
  dispatching.get();
  handling.get();
}

TEST(selective_wait, misuse_is_refused) {
  entry_owner owner("owner");
  entry<> start(owner, "start");
  EXPECT_THROW(owner.select(std::nullopt, when(false, start, [] {})), quarrow::usage_error)
      << "a wait that nothing could end";
  EXPECT_EQ(owner.select(1ms, when(false, start, [] {})), wait_outcome::timed_out);
}

TEST(selective_wait, limit_beyond_the_clock_waits_like_none) {
  entry_owner owner("owner");
  entry<> start(owner, "start");
  auto serving = owner_thread(
      owner, [&] { return owner.select(entry_owner::duration::max(), when(start, [] {})); });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  start.call();
  ASSERT_TRUE(finishes(serving));
  EXPECT_EQ(serving.get(), wait_outcome::accepted);
}

TEST(entry_owner_cancel, ends_a_wait_with_no_limit) {
  entry_owner owner("owner");
  entry<> start(owner, "start");
  auto serving = owner_thread(owner, [&] { owner.accept(start, [] {}); });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  owner.cancel();
  ASSERT_TRUE(finishes(serving));
  EXPECT_THROW(serving.get(), quarrow::cancelled_error);
}

// A call accepted as a cancel comes is served, or refused once the owner
// ends: never left waiting. Rounds, since which comes first is a race.
TEST(entry_owner_cancel, a_call_it_meets_is_served_or_refused_never_left_waiting) {
  for (int round = 0; round < 50; ++round) {
    entry_owner owner("handler");
    entry<> command(owner, "command");
    auto serving = owner_thread(owner, [&] {
      try {
        owner.accept(command, [] {});
      } catch (const quarrow::cancelled_error&) {
      }
    });
    ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
    auto calling = std::async(std::launch::async, [&] {
      try {
        command.call();
      } catch (const quarrow::entry_error&) {
      }
    });
    owner.cancel();
    ASSERT_TRUE(finishes(calling)) << "round " << round << ": the call was left waiting";
    ASSERT_TRUE(finishes(serving));
    calling.get();
    serving.get();
  }
}

TEST(entry_owner_wait, sleeps_without_using_the_processor) {
  entry_owner owner("owner");
  entry<> start(owner, "start");
  std::promise<clockid_t> owner_clock;
  auto serving = owner_thread(owner, [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    owner_clock.set_value(clock);
    owner.accept(start, [] {});
  });
  const clockid_t clock = owner_clock.get_future().get();
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));

  const auto before = cpu_time(clock);
  std::this_thread::sleep_for(200ms);  // the interval measured, not an ordering
  const auto used = cpu_time(clock) - before;
  start.call();

  EXPECT_LT(used, 20ms);
  ASSERT_TRUE(finishes(serving));
  serving.get();
}

}  // namespace

namespace {

// After a call taken at once the owner waits for the next one asleep: it
// counts as waiting, takes a conditional call, and uses no processor time.
TEST(entry_owner_wait, owner_that_has_just_served_takes_calls_and_sleeps) {
  entry_owner owner("owner");
  entry<int> work(owner, "work");
  entry<> stop(owner, "stop");
  std::latch queued(1);
  std::promise<clockid_t> owner_clock;
  int sum = 0;  // only the owner touches it until it has ended
  auto serving = owner_thread(owner, [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    owner_clock.set_value(clock);
    queued.wait();
    bool running = true;
    while (running) {
      owner.select(std::nullopt, when(work, [&](int v) { sum += v; }),
                   when(stop, [&] { running = false; }));
    }
    return sum;
  });
  const clockid_t clock = owner_clock.get_future().get();
  auto first = std::async(std::launch::async, [&] { work.call(1); });
  ASSERT_TRUE(eventually([&] { return work.count() == 1; }));
  queued.count_down();  // taken from the queue at once
  ASSERT_TRUE(finishes(first));
  first.get();

  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  EXPECT_TRUE(work.try_call(2)) << "an owner asleep in its wait takes a conditional call";
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  const auto before = cpu_time(clock);
  std::this_thread::sleep_for(200ms);  // the interval measured, not an ordering
  const auto used = cpu_time(clock) - before;
  stop.call();

  ASSERT_TRUE(finishes(serving));
  EXPECT_EQ(serving.get(), 3);
  EXPECT_LT(used, 20ms);
}

}  // namespace

namespace {

// Bodies that a caller runs: the caller that finds the owner waiting runs the
// body on its own thread while the owner sleeps on, the wait closed
// meanwhile and reopened after it, or the owner woken where it must.
class caller_runs : public ::testing::Test {
 protected:
  caller_runs() : previous_(quarrow::set_callers_run(true)) {}
  ~caller_runs() override { quarrow::set_callers_run(previous_); }

 private:
  bool previous_;
};

// The owner's loop: `work` run by callers, with a tail that records where it
// ran, and `stop`; it counts its own wake-ups (each return of select).
struct worker {
  entry_owner owner{"worker"};
  entry<int> work{owner, "work"};
  entry<> stop{owner, "stop"};
  std::thread::id owner_thread{};
  std::vector<std::thread::id> body_threads;  // the worker's state: one thread at a time
  std::vector<std::thread::id> tail_threads;
  std::mutex tails;  // tails run after the wait reopened: not the worker's state
  int sum = 0;
  int wakes = 0;  // returns of select, the owner's own

  template <class Body>
  std::future<int> run(Body body) {
    return owner_thread_of([this, body] {
      owner_thread = std::this_thread::get_id();
      bool running = true;
      while (running) {
        owner.select(std::nullopt,
                     when(work,
                          [&](int v) {
                            body_threads.push_back(std::this_thread::get_id());
                            body(v);
                            return v;
                          })
                         .run_by_caller()
                         .then([this](int) {
                           const std::lock_guard held(tails);
                           tail_threads.push_back(std::this_thread::get_id());
                         }),
                     when(stop, [&] { running = false; }));
        ++wakes;
      }
      return sum;
    });
  }

  template <class Steps>
  std::future<int> owner_thread_of(Steps steps) {
    return ::owner_thread(owner, std::move(steps));
  }
};

TEST_F(caller_runs, a_caller_runs_the_body_and_its_tail_while_the_owner_sleeps_on) {
  worker w;
  auto serving = w.run([&](int v) { w.sum += v; });
  ASSERT_TRUE(eventually([&] { return w.owner.is_waiting(); }));
  for (int v = 1; v <= 3; ++v) {
    w.work.call(v);
    EXPECT_TRUE(w.owner.is_waiting()) << "the wait reopens before the call returns";
  }
  EXPECT_TRUE(w.work.try_call(4));
  w.stop.call();
  ASSERT_TRUE(finishes(serving));
  EXPECT_EQ(serving.get(), 10);
  EXPECT_EQ(w.wakes, 1) << "the owner woke only for stop";
  for (const auto id : w.body_threads) EXPECT_EQ(id, std::this_thread::get_id());
  for (const auto id : w.tail_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// While a caller runs a body the wait is closed: a conditional call is
// refused at once, and an ordinary one queued. After the body, what was
// queued is taken by preference: the call on an entry that callers run goes
// back to its caller, which runs it while the owner sleeps on; then stop,
// the owner's.
TEST_F(caller_runs, the_wait_is_closed_during_a_callers_body) {
  worker w;
  std::latch in_body(1);
  std::latch release(1);
  auto serving = w.run([&](int v) {
    w.sum += v;
    if (v == 1) {
      in_body.count_down();
      release.wait();
    }
  });
  ASSERT_TRUE(eventually([&] { return w.owner.is_waiting(); }));
  auto first = std::async(std::launch::async, [&] { w.work.call(1); });
  in_body.wait();
  EXPECT_FALSE(w.owner.is_waiting());
  EXPECT_FALSE(w.work.try_call(100)) << "a conditional call while a caller runs a body";
  std::promise<std::thread::id> second_caller;
  auto second = std::async(std::launch::async, [&] {
    second_caller.set_value(std::this_thread::get_id());
    w.work.call(2);
  });
  const std::thread::id second_thread = second_caller.get_future().get();
  auto stopping = std::async(std::launch::async, [&] { w.stop.call(); });
  ASSERT_TRUE(eventually([&] { return w.work.count() == 1 && w.stop.count() == 1; }));
  release.count_down();
  ASSERT_TRUE(finishes(first) && finishes(second) && finishes(stopping) && finishes(serving));
  first.get();
  second.get();
  stopping.get();
  EXPECT_EQ(serving.get(), 3) << "the queued call served, by preference before stop";
  ASSERT_EQ(w.body_threads.size(), 2U);
  EXPECT_EQ(w.body_threads[1], second_thread) << "a queued call goes back to its caller";
  EXPECT_EQ(w.wakes, 1) << "the owner woke for stop only";
}

// A call queued while the owner runs its own steps goes back to its caller
// once the owner waits: the owner does not run it.
TEST_F(caller_runs, a_call_queued_while_the_owner_is_busy_goes_back_to_its_caller) {
  worker w;
  std::latch queued(1);
  std::thread::id owner_thread;
  auto serving = w.owner_thread_of([&] {
    owner_thread = std::this_thread::get_id();
    queued.wait();  // the owner's own steps, while the call is queued
    w.owner.select(std::nullopt, when(w.work, [&](int v) {
                                   w.body_threads.push_back(std::this_thread::get_id());
                                   return v;
                                 }).run_by_caller());
    return 0;
  });
  auto calling = std::async(std::launch::async, [&] {
    w.work.call(7);
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(eventually([&] { return w.work.count() == 1; }));
  queued.count_down();
  ASSERT_TRUE(finishes(calling));
  const std::thread::id caller = calling.get();
  ASSERT_EQ(w.body_threads.size(), 1U);
  EXPECT_EQ(w.body_threads[0], caller);
  EXPECT_NE(w.body_threads[0], owner_thread);
  w.owner.cancel();  // the wait reopened after the body: it waits still
  ASSERT_TRUE(finishes(serving));
  EXPECT_THROW(serving.get(), quarrow::cancelled_error);
}

// The guards are evaluated again after a caller's body: one that the body
// closed wakes the owner, whose next wait leaves the entry out.
TEST_F(caller_runs, a_guard_that_the_body_changes_wakes_the_owner_for_its_next_wait) {
  entry_owner owner("handler");
  entry<int> take(owner, "take");
  entry<> stop(owner, "stop");
  int listed = 0;  // the owner's state
  int waits = 0;
  auto serving = owner_thread(owner, [&] {
    bool running = true;
    while (running) {
      ++waits;
      owner.select(std::nullopt,
                   when([&] { return listed < 2; }, take, [&](int) { ++listed; }).run_by_caller(),
                   when(stop, [&] { running = false; }));
    }
    return listed;
  });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  EXPECT_TRUE(take.try_call(1));
  EXPECT_TRUE(owner.is_waiting()) << "still open: the same wait, reopened";
  EXPECT_TRUE(take.try_call(2));
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  EXPECT_FALSE(take.try_call(3)) << "full: the next wait leaves `take` out";
  stop.call();
  ASSERT_TRUE(finishes(serving));
  EXPECT_EQ(serving.get(), 2);
  EXPECT_EQ(waits, 2) << "a second wait only once the list was full";
}

// A timed wait counts its limit from the last call: calls that callers run
// move the deadline on, and the limit runs out only after a pause.
TEST_F(caller_runs, calls_that_callers_run_move_the_deadline_of_a_timed_wait) {
  entry_owner owner("dispatcher");
  entry<int> dispatch(owner, "dispatch");
  std::atomic<int> served{0};
  auto serving = owner_thread(owner, [&] {
    const auto began = clock_type::now();
    const wait_outcome outcome = owner.select(
        std::chrono::milliseconds(300), when(dispatch, [&](int) { ++served; }).run_by_caller());
    return std::make_pair(outcome, clock_type::now() - began);
  });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  const auto first = clock_type::now();
  for (int i = 0; i < 5; ++i) {
    dispatch.call(i);
    std::this_thread::sleep_for(150ms);  // the gaps measured, each within the limit
  }
  const auto last = clock_type::now() - 150ms;
  ASSERT_TRUE(finishes(serving));
  const auto [outcome, waited] = serving.get();
  EXPECT_EQ(outcome, wait_outcome::timed_out);
  EXPECT_EQ(served, 5);
  EXPECT_GE(waited, (last - first) + 300ms - 20ms) << "ran out before the last call's limit";
}

// An exception from a body a caller ran reaches the caller and the owner.
TEST_F(caller_runs, a_failed_body_reaches_the_caller_and_the_owner) {
  entry_owner owner("handler");
  entry<int> command(owner, "command");
  auto serving = owner_thread(owner, [&] {
    owner.select(std::nullopt, when(command, [](int socket) {
                                 throw std::runtime_error("cannot serve " + std::to_string(socket));
                               }).run_by_caller());
  });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  EXPECT_THROW(command.call(8), std::runtime_error);
  ASSERT_TRUE(finishes(serving));
  EXPECT_THROW(serving.get(), std::runtime_error);
}

// A cancel that comes while a caller runs a body waits for its end: the
// owner leaves its wait only then (the body lives in its frame).
TEST_F(caller_runs, a_cancel_during_a_callers_body_waits_for_its_end) {
  entry_owner owner("handler");
  entry<int> command(owner, "command");
  std::latch in_body(1);
  std::latch release(1);
  std::atomic<bool> body_done{false};
  auto serving = owner_thread(owner, [&] {
    owner.select(std::nullopt, when(command, [&](int) {
                                 in_body.count_down();
                                 release.wait();
                                 body_done = true;
                               }).run_by_caller());
    return body_done.load();
  });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  auto calling = std::async(std::launch::async, [&] { command.call(1); });
  in_body.wait();
  owner.cancel();
  EXPECT_EQ(serving.wait_for(100ms), std::future_status::timeout) << "left during the body";
  release.count_down();
  ASSERT_TRUE(finishes(calling) && finishes(serving));
  calling.get();
  EXPECT_TRUE(serving.get()) << "the body a caller took before the cancel is served";
}

// The body's last step: the owner makes it before the caller is released,
// a caller after the wait has reopened.
TEST_F(caller_runs,
       a_last_step_comes_after_the_reopen_for_a_caller_and_before_release_for_the_owner) {
  for (const bool callers : {true, false}) {
    quarrow::set_callers_run(callers);
    entry_owner owner("handler");
    entry<int> command(owner, "command");
    entry<> stop(owner, "stop");
    bool open_in_last_step = false;  // written in the last step, read after the call
    std::thread::id step_thread;
    auto serving = owner_thread(owner, [&] {
      bool running = true;
      while (running) {
        owner.select(std::nullopt,
                     when(command, [](int v) { return v; }).run_by_caller().ending_with([&](int) {
                       open_in_last_step = owner.is_waiting();
                       step_thread = std::this_thread::get_id();
                     }),
                     when(stop, [&] { running = false; }));
      }
    });
    ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
    command.call(1);
    EXPECT_EQ(open_in_last_step, callers) << "callers run: " << callers;
    EXPECT_EQ(step_thread == std::this_thread::get_id(), callers) << "callers run: " << callers;
    stop.call();
    ASSERT_TRUE(finishes(serving));
    serving.get();
  }
}

// The act of a tail or last step and its lines: a caller traces the lines
// first and makes the act once the wait has reopened; the owner makes the act
// first, then traces its lines, for a tail after the caller is released and
// for a last step before.
TEST_F(caller_runs, an_acts_lines_come_before_it_for_a_caller_and_after_it_for_the_owner) {
  struct mode {
    bool callers;
    bool last_step;
  };
  for (const mode m :
       {mode{true, false}, mode{true, true}, mode{false, false}, mode{false, true}}) {
    SCOPED_TRACE("callers run: " + std::to_string(m.callers) +
                 ", last step: " + std::to_string(m.last_step));
    quarrow::set_callers_run(m.callers);
    entry_owner owner("handler");
    entry<int> command(owner, "command");
    entry<> stop(owner, "stop");
    std::mutex held;
    std::vector<std::string> steps;  // guarded by held: a tail may outlive the call
    const auto note = [&](std::string step) {
      const std::lock_guard lock(held);
      steps.push_back(std::move(step));
    };
    const auto act = [&](int) { note(owner.is_waiting() ? "act, the wait open" : "act"); };
    const auto lines = [&](int) { note("lines"); };
    const auto body = [&](int v) {
      note("body");
      return v;
    };
    auto serving = owner_thread(owner, [&] {
      for (bool running = true; running;) {
        const auto ending = [&] { running = false; };
        if (m.last_step) {
          owner.select(std::nullopt, when(command, body).run_by_caller().ending_with(act, lines),
                       when(stop, ending));
        } else {
          owner.select(std::nullopt, when(command, body).run_by_caller().then(act, lines),
                       when(stop, ending));
        }
      }
    });
    ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
    command.call(1);
    stop.call();
    ASSERT_TRUE(finishes(serving));
    serving.get();
    const std::vector<std::string> expected =
        m.callers ? std::vector<std::string>{"body", "lines", "act, the wait open"}
                  : std::vector<std::string>{"body", "act", "lines"};
    EXPECT_EQ(steps, expected);
  }
}

// An act that fails after the wait has reopened reaches the caller, and the
// owner that waits on: its select raises it at once, not at a next wait that
// may never come.
TEST_F(caller_runs, a_failed_act_reaches_the_waiting_owner_at_once) {
  entry_owner owner("handler");
  entry<int> command(owner, "command");
  auto serving = owner_thread(owner, [&] {
    owner.select(std::nullopt,
                 when(command, [](int v) { return v; }).run_by_caller().then([](int socket) {
                   throw std::runtime_error("cannot end " + std::to_string(socket));
                 }));
  });
  ASSERT_TRUE(eventually([&] { return owner.is_waiting(); }));
  EXPECT_THROW(command.call(8), std::runtime_error);
  const bool ended = finishes(serving);
  if (!ended) owner.cancel();  // so that the failed test ends
  ASSERT_TRUE(ended) << "the owner still waits";
  EXPECT_THROW(serving.get(), std::runtime_error);
}

// With caller runs off every body runs on its owner, as an ordinary call.
TEST_F(caller_runs, turned_off_every_body_runs_on_its_owner) {
  quarrow::set_callers_run(false);
  worker w;
  auto serving = w.run([&](int v) { w.sum += v; });
  ASSERT_TRUE(eventually([&] { return w.owner.is_waiting(); }));
  w.work.call(5);
  ASSERT_TRUE(eventually([&] { return w.owner.is_waiting(); }));
  EXPECT_TRUE(w.work.try_call(6));
  w.stop.call();
  ASSERT_TRUE(finishes(serving));
  EXPECT_EQ(serving.get(), 11);
  EXPECT_EQ(w.wakes, 3);
  for (const auto id : w.body_threads) EXPECT_EQ(id, w.owner_thread);
  const std::lock_guard held(w.tails);
  for (const auto id : w.tail_threads) EXPECT_EQ(id, w.owner_thread);
}

}  // namespace
