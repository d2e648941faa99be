// Where a thread's gathered trace lines go out: before it blocks, and before
// another thread can see what it did next. A reader of the pipe on standard
// output must find them then; a line still gathered would never come while
// the thread blocks, or would come after what the other thread saw.

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/entries.hpp"
#include "facilities/owner_thread.hpp"
#include "facilities/selector.hpp"
#include "facilities/trace.hpp"
#include "support/stdout_pipe.hpp"

namespace quarrow {
namespace {

using testing::stdout_on_pipe;

// A thread that traces "before the block", then blocks until the test
// releases it.
struct blocking_case {
  std::string name;
  std::function<void()> traces_then_blocks;
  std::function<void()> release;
};

TEST(flush_trace, lines_traced_before_a_thread_blocks_reach_the_reader_while_it_blocks) {
  socket_selector selector;
  selector.open();
  entry_owner called("called");
  entry<> queued(called, "queued");
  entry_owner waiting("waiting");
  entry<> awaited(waiting, "awaited");
  std::latch may_end(1);
  const std::vector<blocking_case> cases = {
      {"a selector wait",
       [&] {
         trace("before the block");
         socket_set read;
         (void)selector.wait(read);
       },
       [&] { selector.abort(); }},
      // The owner is this test's thread, which accepts only once the caller's
      // line has been read.
      {"an entry call that waits for its owner",
       [&] {
         trace("before the block");
         queued.call();
       },
       [&] { called.accept(queued, [] {}); }},
      {"an owner's wait for a call",
       [&] {
         trace("before the block");
         waiting.accept(awaited, [] {});
       },
       [&] { awaited.call(); }},
      // The start waits too: the line to look for comes after it.
      {"a join",
       [&] {
         owner_thread joined;
         joined.start([&](owner_thread::started& started) {
           started.ready();
           may_end.wait();
         });
         trace("before the block");
         joined.join();
       },
       [&] { may_end.count_down(); }},
  };
  for (const blocking_case& c : cases) {
    SCOPED_TRACE(c.name);
    stdout_on_pipe out;
    std::thread blocked([&] {
      trace("first step");
      c.traces_then_blocks();
      trace("after the block");
    });
    EXPECT_TRUE(out.read_until("first step\nbefore the block\n")) << "read: " << out.text();
    c.release();
    blocked.join();
    EXPECT_TRUE(out.read_until("after the block\n")) << "the thread's end writes its lines";
  }
}

// A thread that traces "the step", then does what `seen` sees on the test's
// thread, and then waits for the test without writing anything more.
struct visible_case {
  std::string name;
  std::function<void()> traces_then_acts;
  std::function<void()> seen;
};

TEST(flush_trace, lines_of_a_step_reach_the_reader_before_another_thread_sees_what_follows) {
  socket_selector selector;
  selector.open();
  entry_owner owner("owner");
  entry<> served(owner, "served");
  const std::vector<visible_case> cases = {
      {"an entry's body, before its caller goes on",
       [&] { owner.accept(served, [] { trace("the step"); }); }, [&] { served.call(); }},
      {"an abort of a selector, before its waiter wakes",
       [&] {
         trace("the step");
         selector.abort();
       },
       [&] {
         socket_set read;
         (void)selector.wait(read);
       }},
  };
  for (const visible_case& c : cases) {
    SCOPED_TRACE(c.name);
    stdout_on_pipe out;
    std::latch checked(1);
    std::thread acting([&] {
      c.traces_then_acts();
      checked.wait();
    });
    c.seen();
    EXPECT_EQ(out.read_now(), "the step\n");
    checked.count_down();
    acting.join();
  }
}

// A caller that runs an owner's body has the owner's lines in its own
// gathering; once the wait reopens, another caller may run the owner's next
// body while the first makes its tail's act. The first body's lines, and its
// tail's, must be out by then, or the owner's lines would come out of the
// order of its steps.
TEST(flush_trace, lines_of_a_body_a_caller_ran_and_of_its_tail_come_before_the_owners_next_body) {
  const bool callers_before = set_callers_run(true);
  stdout_on_pipe out;
  entry_owner owner("owner");
  entry<> step(owner, "step");
  entry<> stop(owner, "stop");
  std::latch first_body_begun(1);
  std::latch act_may_end(1);
  int runs = 0;  // the owner's state: one body runs at a time
  std::string seen_by_next_body;
  owner_thread owning;
  owning.start([&](owner_thread::started& started) {
    started.ready();
    for (bool stopped = false; !stopped;) {
      owner.select(std::nullopt,
                   when(step,
                        [&] {
                          if (++runs == 1) {
                            trace("the first body");
                            first_body_begun.count_down();
                            return 1;
                          }
                          seen_by_next_body = out.read_now();
                          return runs;
                        })
                       .run_by_caller()
                       .then(
                           [&](int run) {
                             if (run == 1) act_may_end.wait();
                           },
                           [](int run) {
                             if (run == 1) trace("its tail's line");
                           }),
                   when(stop, [&] { stopped = true; }));
    }
  });
  std::thread first([&] { step.call(); });
  first_body_begun.wait();
  step.call();  // runs once the first caller has reopened the wait
  act_may_end.count_down();
  first.join();
  stop.call();
  owning.join();
  set_callers_run(callers_before);
  EXPECT_EQ(seen_by_next_body, "the first body\nits tail's line\n");
}

TEST(flush_trace, lines_of_a_thread_reach_the_reader_before_its_join_returns) {
  {
    SCOPED_TRACE("a thread of its own");
    stdout_on_pipe out;
    std::thread ending([] { trace("the last step"); });
    ending.join();
    EXPECT_EQ(out.read_now(), "the last step\n");
  }
  {
    SCOPED_TRACE("an owner's thread");
    stdout_on_pipe out;
    owner_thread ending;
    ending.start([](owner_thread::started& started) {
      started.ready();
      trace("the last step");
    });
    ending.join();
    EXPECT_EQ(out.read_now(), "the last step\n");
  }
}

}  // namespace
}  // namespace quarrow
