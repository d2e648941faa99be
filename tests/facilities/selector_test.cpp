/*
 * Checks sets of descriptors and a selector that waits on three of them until a socket is ready or
 * an abort comes. The sets go in as what to watch and come back as what was found, so a set has to
 * be filled again before the next wait that needs it. In the timing tests the waits run on a
 * second thread, and a promise or a latch tells the test's own thread how far the waiter has come
 * before it sends a byte, a signal or an abort. Sleeping is told from polling by the processor
 * time of the waiting thread.
 */
#include "facilities/selector.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::socket_selector;
using quarrow::socket_set;
using quarrow::unique_fd;
using quarrow::wait_status;

// A limit for failures: a wait that ends as it should returns long before, so a generous value
// costs a passing run nothing.
constexpr auto patience = 10s;

// A byte sent into one end makes the other ready to read, and it stays ready as long as nobody
// receives the byte.
std::pair<unique_fd, unique_fd> connected_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair");
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

void send_byte(const unique_fd& socket) {
  const char byte = 'x';
  ASSERT_EQ(::send(socket.get(), &byte, 1, MSG_NOSIGNAL), 1);
}

// The count also takes in "." and ".." and the descriptor of the listing itself, so it is of use
// just for comparison with another count made the same way.
std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    while (::readdir(listing) != nullptr) ++count;
    ::closedir(listing);
  }
  return count;
}

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A selector opened for the test, and the three sets of its waits. Each wait
// also watches a spare socket, written only when the wait has not ended in
// time: a faulty selector then fails the test instead of hanging it.
struct open_selector : ::testing::Test {
  open_selector() { selector.open(); }

  // `first` runs on the waiting thread just before the wait, so it can hand out that thread's id
  // or clock. From here until finish returns, the three sets belong to the waiting thread and the
  // test must not touch them.
  template <class First>
  std::future<wait_status> start_wait(First first) {
    read.add(rescue.first.get());
    return std::async(std::launch::async, [this, first] {
      first();
      return selector.wait(read, write, exceptional);
    });
  }
  // The future must come from start_wait, which put the rescue socket into the read set. If the
  // wait threw, get throws it again here and the removal is skipped, so a test that expects a
  // failure empties the read set itself.
  wait_status finish(std::future<wait_status>& waiting) {
    if (waiting.wait_for(patience) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      send_byte(rescue.second);
    }
    const wait_status status = waiting.get();
    read.remove(rescue.first.get());
    return status;
  }
  wait_status wait() {
    auto waiting = start_wait([] {});
    return finish(waiting);
  }

  socket_selector selector;
  socket_set read, write, exceptional;
  std::pair<unique_fd, unique_fd> rescue = connected_pair();
};

TEST(socket_set, take_highest_removes_the_highest_and_leaves_the_rest) {
  socket_set set;
  set.add(9);
  set.add(7);
  EXPECT_EQ(set.take_highest(), 9);
  EXPECT_TRUE(set.contains(7));
  EXPECT_FALSE(set.contains(9));
  EXPECT_EQ(set.take_highest(), 7);
  EXPECT_TRUE(set.is_empty());
  EXPECT_EQ(set.take_highest(), std::nullopt);
}

// Descriptor 3 and the highest one a set can hold lie far apart, so clearing just the start of the
// set would be noticed.
TEST(socket_set, empty_removes_every_descriptor) {
  socket_set set;
  set.add(3);
  set.add(FD_SETSIZE - 1);
  set.empty();
  EXPECT_TRUE(set.is_empty());
  EXPECT_FALSE(set.contains(3));
  EXPECT_FALSE(set.contains(FD_SETSIZE - 1));
  EXPECT_EQ(set.limit(), 0);
}

// The limit is the highest descriptor plus one, as select wants it: with 5 in the set it is 6. It
// must still be 6 after the refused add, and 5 must be the sole member.
TEST(socket_set, descriptor_the_set_cannot_hold_is_refused_and_nothing_written) {
  for (const int fd : {FD_SETSIZE, FD_SETSIZE + 1, 4 * FD_SETSIZE, -1}) {
    socket_set set;
    set.add(5);
    EXPECT_FALSE(socket_set::can_hold(fd)) << fd;
    EXPECT_THROW(set.add(fd), quarrow::usage_error) << fd;
    EXPECT_EQ(set.limit(), 6) << fd;
    EXPECT_EQ(set.take_highest(), 5) << fd;
    EXPECT_TRUE(set.is_empty()) << fd;
  }
  socket_set set;
  set.add(FD_SETSIZE - 1);
  EXPECT_TRUE(set.contains(FD_SETSIZE - 1));
}

TEST(socket_selector, states_open_and_closed) {
  const std::size_t before = open_descriptors();
  socket_selector selector;
  socket_set read, write, exceptional;
  EXPECT_FALSE(selector.is_open());
  EXPECT_THROW(selector.wait(read, write, exceptional), quarrow::usage_error);
  EXPECT_THROW(selector.abort(), quarrow::usage_error);
  selector.close();  // closing a closed selector does nothing

  selector.open();
  EXPECT_TRUE(selector.is_open());
  // The two more are the ends of the pipe that carries the aborts.
  EXPECT_EQ(open_descriptors(), before + 2);
  EXPECT_THROW(selector.open(), quarrow::usage_error);
  EXPECT_EQ(open_descriptors(), before + 2) << "a refused open must not make a pipe";

  selector.abort();  // lost with the pipe
  selector.close();
  EXPECT_FALSE(selector.is_open());
  EXPECT_EQ(open_descriptors(), before);
  selector.close();

  selector.open();
  auto [quiet, peer] = connected_pair();
  auto [ready, writer] = connected_pair();
  // With a socket ready the wait ends in either case, so its status tells whether an old abort is
  // still there.
  send_byte(writer);
  read.add(quiet.get());
  read.add(ready.get());
  EXPECT_EQ(selector.wait(read, write, exceptional), wait_status::completed)
      << "an abort made before the close must not reach the reopened selector";
}

TEST(socket_selector, refuses_to_open_when_its_descriptor_would_not_fit_a_set) {
  std::vector<unique_fd> filler;  // takes every number a set could hold
  const unique_fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null.valid());
  for (;;) {
    // Asking from 0 gives the lowest free number, so the copies close the gaps until FD_SETSIZE -
    // 1 is taken. Whatever is opened after that gets a number too high for a set.
    unique_fd copy(::fcntl(null.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) break;  // out of descriptors below the limit: the pipe fails as well
    const bool last = copy.get() >= FD_SETSIZE - 1;
    filler.push_back(std::move(copy));
    if (last) break;
  }
  const std::size_t before = open_descriptors();
  socket_selector selector;
  EXPECT_THROW(selector.open(), quarrow::socket_error);
  EXPECT_FALSE(selector.is_open());
  EXPECT_EQ(open_descriptors(), before) << "the refused pipe must be closed";
}

TEST_F(open_selector, abort_before_the_first_wait_ends_it_at_once) {
  selector.abort();
  EXPECT_EQ(wait(), wait_status::aborted);
  EXPECT_TRUE(read.is_empty()) << "the wake-up descriptor must be taken out of the read set";
}

TEST_F(open_selector, completed_wait_leaves_only_the_ready_descriptors) {
  auto [quiet, quiet_peer] = connected_pair();
  auto [ready, ready_peer] = connected_pair();
  send_byte(ready_peer);
  read.add(quiet.get());
  read.add(ready.get());
  // Nothing was sent from this end, so its buffer has room and it is ready to write at once, while
  // the same pair's other end has nothing to read.
  write.add(quiet_peer.get());
  exceptional.add(quiet.get());

  EXPECT_EQ(wait(), wait_status::completed);
  EXPECT_TRUE(read.contains(ready.get()));
  EXPECT_FALSE(read.contains(quiet.get()));
  EXPECT_TRUE(write.contains(quiet_peer.get()));
  EXPECT_TRUE(exceptional.is_empty());
  EXPECT_EQ(read.take_highest(), ready.get());
  EXPECT_TRUE(read.is_empty()) << "nothing but the ready socket, the wake-up descriptor neither";
}

// The byte is not received between the waits, so the socket is still ready at the second one: an
// abort puts off the report of a socket but does not lose it.
TEST_F(open_selector, abort_wins_over_a_ready_socket_which_the_next_wait_reports) {
  auto [ready, peer] = connected_pair();
  send_byte(peer);
  selector.abort();

  read.add(ready.get());
  EXPECT_EQ(wait(), wait_status::aborted);

  read.empty();
  read.add(ready.get());
  EXPECT_EQ(wait(), wait_status::completed);
  EXPECT_EQ(read.take_highest(), ready.get());
  EXPECT_TRUE(read.is_empty());
}

// Aborts are counted, not merged: two made before any wait end two waits, though a socket is ready
// each time, and the third wait reports the socket.
TEST_F(open_selector, each_abort_ends_exactly_one_wait) {
  auto [ready, peer] = connected_pair();
  send_byte(peer);
  selector.abort();
  selector.abort();
  for (const auto expected : {wait_status::aborted, wait_status::aborted, wait_status::completed}) {
    read.empty();
    read.add(ready.get());
    EXPECT_EQ(wait(), expected);
  }
  EXPECT_TRUE(read.contains(ready.get()));
}

TEST_F(open_selector, failed_select_is_a_socket_error) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  ::close(ends[1]);
  read.add(ends[0]);  // closed, and nothing opened since took the number
  try {
    wait();
    FAIL() << "select over a closed descriptor succeeded";
  } catch (const quarrow::socket_error& failure) {
    // The message starts with the error number in brackets; 9 is EBADF on Linux, which select
    // gives for a closed descriptor.
    EXPECT_THAT(failure.what(), ::testing::StartsWith("[9] "));
  }
  selector.abort();
  // The failed wait left the closed descriptor and the rescue socket in the set, and with the
  // former the next wait would fail again.
  read.empty();
  EXPECT_EQ(wait(), wait_status::aborted) << "the selector stays usable";
}

TEST_F(open_selector, wait_on_nothing_sleeps_until_another_thread_aborts) {
  std::promise<clockid_t> waiter_clock;
  // The clock is asked for on the waiting thread and names that thread's processor time. It can be
  // read as long as the thread lives, so both readings come before the abort.
  auto waiting = start_wait([&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    waiter_clock.set_value(clock);
  });
  const clockid_t clock = waiter_clock.get_future().get();

  const auto before = cpu_time(clock);
  std::this_thread::sleep_for(200ms);  // the interval measured, not an ordering
  const auto used = cpu_time(clock) - before;
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout)
      << "the wait ended with nothing ready";
  selector.abort();

  EXPECT_EQ(finish(waiting), wait_status::aborted);
  // A waiter that polled through the 200 ms would use far more than a tenth of them.
  EXPECT_LT(used, 20ms);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool handlers_held_back = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// A condition of its own, as a preprocessor without __has_feature could not parse the call even
// behind a defined() in the same line.
constexpr bool handlers_held_back = true;
#else
constexpr bool handlers_held_back = false;
#endif
#else
constexpr bool handlers_held_back = false;
#endif

// Raised in a handler on the waiting thread and read by the test's thread, hence atomic.
std::atomic<int> interruptions{0};
extern "C" void count_interruption(int) { ++interruptions; }

TEST_F(open_selector, interrupted_select_is_resumed_not_reported) {
  struct sigaction counting {};
  counting.sa_handler = count_interruption;
  sigemptyset(&counting.sa_mask);
  counting.sa_flags = 0;  // no SA_RESTART: select sees EINTR
  // Declared before the wait starts, so it is destroyed after the future, whose destructor waits
  // for the thread. A SIGUSR1 that met the default action would end the process.
  struct restored_action {
    struct sigaction previous {};
    ~restored_action() { ::sigaction(SIGUSR1, &previous, nullptr); }
  } restored;
  ASSERT_EQ(::sigaction(SIGUSR1, &counting, &restored.previous), 0);
  interruptions = 0;

  std::promise<pthread_t> waiter_thread;
  auto waiting = start_wait([&] { waiter_thread.set_value(pthread_self()); });
  const pthread_t waiter = waiter_thread.get_future().get();
  // Keep interrupting until several signals have come; most land inside select.
  // ThreadSanitizer holds a handler back until the thread leaves the call, so
  // there only the number sent can be counted.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int sent = 0;
  // Stops at 20 interruptions, at the deadline, or as soon as the wait has ended, so that no
  // signal goes to a thread that is already done.
  while ((handlers_held_back ? sent : interruptions.load()) < 20 &&
         std::chrono::steady_clock::now() < deadline &&
         waiting.wait_for(0s) == std::future_status::timeout) {
    ::pthread_kill(waiter, SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(2ms);
  }
  if (!handlers_held_back) {
    EXPECT_GE(interruptions.load(), 20);
  }
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "an interruption ended the wait";
  selector.abort();

  EXPECT_EQ(finish(waiting), wait_status::aborted);
}

}  // namespace

namespace {

// Waits one after another, as a busy watcher makes them: aborts made before,
// during or between the waits each end one wait, and a wait that nothing
// ends sleeps, using no processor time.
TEST(socket_selector, waits_in_a_row_count_aborts_and_sleep_until_one_comes) {
  socket_selector selector;
  selector.open();
  auto ready_ends = connected_pair();
  unique_fd& ready = ready_ends.first;
  unique_fd& peer = ready_ends.second;
  std::promise<clockid_t> waiter_clock;
  std::latch first_done(1);
  auto waiting = std::async(std::launch::async, [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    socket_set read, write, exceptional;
    std::vector<wait_status> seen;
    // Made by the waiter itself before its first wait, so that wait ends without help from the
    // other thread.
    selector.abort();
    seen.push_back(selector.wait(read, write, exceptional));  // at once: activity
    // The other thread holds its two aborts back until now, so they go to the second and third
    // waits, whether they come during a wait or before it.
    first_done.count_down();
    seen.push_back(selector.wait(read, write, exceptional));  // aborted while it waits, likely
    seen.push_back(selector.wait(read, write, exceptional));  // after a quick one again
    // Given out after the third wait, so the time measured falls to the fourth, which has no abort
    // left to end it.
    waiter_clock.set_value(clock);
    seen.push_back(selector.wait(read, write, exceptional));  // sleeps
    read.add(ready.get());
    seen.push_back(selector.wait(read, write, exceptional));  // no byte left over
    return seen;
  });
  first_done.wait();
  selector.abort();
  selector.abort();
  const clockid_t clock = waiter_clock.get_future().get();
  const auto before = cpu_time(clock);
  std::this_thread::sleep_for(200ms);  // the interval measured, not an ordering
  const auto used = cpu_time(clock) - before;
  // The byte goes before the abort, so the socket is ready by the time the fifth wait looks at it.
  // The fourth does not watch this socket, and just the abort can end it.
  send_byte(peer);
  selector.abort();

  if (waiting.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "a wait did not end";
    selector.abort();
  }
  const std::vector<wait_status> seen = waiting.get();
  EXPECT_THAT(
      seen, ::testing::ElementsAre(wait_status::aborted, wait_status::aborted, wait_status::aborted,
                                   wait_status::aborted, wait_status::completed));
  EXPECT_LT(used, 20ms);
}

}  // namespace

namespace {

// A wait on a few sockets after a wait that ended soon looks again and again
// for a while before it sleeps: one that finds a socket ready ends as
// completed with that socket alone, and one that nothing ends soon gives way
// to sleep and still ends with the abort.
TEST(socket_selector, wait_on_a_few_sockets_after_activity_sees_them_and_soon_sleeps) {
  socket_selector selector;
  selector.open();
  auto quiet_ends = connected_pair();
  unique_fd& quiet = quiet_ends.first;
  unique_fd& quiet_peer = quiet_ends.second;
  auto ready_ends = connected_pair();
  unique_fd& ready = ready_ends.first;
  unique_fd& peer = ready_ends.second;
  // Sent before the waiter starts and not received, so the second wait finds this socket ready at
  // its first look.
  send_byte(peer);
  std::promise<clockid_t> waiter_clock;
  auto waiting = std::async(std::launch::async, [&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    socket_set read, write, exceptional;
    std::vector<wait_status> seen;
    std::vector<int> found;
    selector.abort();
    read.add(quiet.get());
    seen.push_back(selector.wait(read, write, exceptional));  // at once: activity
    read.empty();
    read.add(quiet.get());
    read.add(ready.get());
    seen.push_back(selector.wait(read, write, exceptional));  // at once again
    while (const auto fd = read.take_highest()) found.push_back(*fd);
    // Taking out the descriptors found has emptied the read set, so the third wait watches the
    // quiet socket alone.
    waiter_clock.set_value(clock);
    read.add(quiet.get());
    seen.push_back(selector.wait(read, write, exceptional));  // looks, then sleeps
    // An aborted wait must leave the set empty; the -1 stands for a descriptor left in it and
    // makes the comparison of `found` fail.
    if (!read.is_empty()) found.push_back(-1);                // the quiet socket was never ready
    return std::pair(seen, found);
  });
  const clockid_t clock = waiter_clock.get_future().get();
  const auto before = cpu_time(clock);
  std::this_thread::sleep_for(200ms);  // the interval measured, not an ordering
  const auto used = cpu_time(clock) - before;
  selector.abort();

  if (waiting.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "a wait did not end";
    // The third wait watches the other end of this pair, so a byte ends it even if the abort did
    // not.
    send_byte(quiet_peer);
  }
  const auto [seen, found] = waiting.get();
  EXPECT_THAT(seen, ::testing::ElementsAre(wait_status::aborted, wait_status::completed,
                                           wait_status::aborted));
  EXPECT_THAT(found, ::testing::ElementsAre(ready.get()));
  // The third wait may still be looking when the measurement starts, so the limit has to cover
  // those looks as well as the sleep.
  EXPECT_LT(used, 20ms);
}

}  // namespace
