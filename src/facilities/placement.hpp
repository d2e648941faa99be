#pragma once
// Where the server's threads run.
//
// A request is handed from thread to thread: the listener takes the
// connection, and wakes the watcher that serves it. Between two threads of
// one processor a hand-off is a direct switch of a few microseconds; between
// processors it is the wake-up of a sleeping thread elsewhere, tens of
// microseconds on a virtual machine, and an idle processor that has to wake
// first. So the
// threads that serve a request are held to one processor: the road of a
// request runs there, whatever else the machine does.
//
// Groups. Every thread of the server joins one for its life (`member`):
//  - `road`: the listener, the dispatcher, the SIGINT monitor, and handler 1
//    with its watcher: every request crosses them;
//  - `second_handler`: handler 2 with its watcher, which serve only when
//    handler 1 is busy. In the `one` layout (built in) they share the road's
//    processor; in the `split` layout, when the process may use two
//    processors or more, they have one of their own, so that the two
//    handlers can serve at once. On the machines measured, a second handler
//    on a processor of its own is woken from idle there for every request it
//    takes, which cost more than serving on the road's processor saved, at
//    two requests in flight as on a busy host (docs/benchmarks.md).
//
// Which processors. The plan is made once, when the first thread joins: the
// processors of the process's affinity mask at that moment (as a user or a
// service manager set it; the server never widens it), as many of them as a
// cgroup CPU quota lets the process keep busy (processor_share). The road
// takes the processor the first thread runs on; the second group the next
// one of the mask.
//
// Moving on. Other work may take the road's processor. While requests come,
// the dispatcher looks, no more often than `look_interval`, at how long the
// road's threads waited to run and ran (/proc/self/task/*/schedstat): when
// they waited for a sizeable share of the time, and longer than they ran,
// on a processor they did not keep busy themselves, the road is let go to
// the whole mask for one interval, so that the kernel puts it where there is
// room, and then held again to the processor it runs on by then. A move that did
// not help makes the next look wait twice as long (up to `longest_interval`).
// An idle server looks at nothing.
//
// Refusals. Where the system refuses a placement call (a sandbox whose
// system call filter denies sched_setaffinity, or /proc hidden), placement
// stops for the process and the threads run where the kernel puts them, as
// if it were off: no error, no report. Placement stops the same way when a
// member's mask is found changed by someone else since placement set it (a
// user's `taskset -p` while the server runs): what they chose stays. (A mask
// changed to exactly the set placement gave cannot be told apart.)
//
// Scheduling. Placement changes the scheduling of a thread only when it runs
// under the ordinary policy (SCHED_OTHER), and keeps its nice value: an
// idle, batch or real-time policy that a user chose (chrt, a unit's
// CPUSchedulingPolicy=) stays as it is.
//
// The layout is built in (the CMake cache variable QUARROW_PLACEMENT: one,
// split or off); tests set it at run time so that every path runs anywhere.
// It is read when the first thread joins.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace quarrow::placement {

enum class layout { off, one, split };

layout current_layout() noexcept;
// Sets the layout of a plan made from now on and returns the one before; for
// tests, before the first thread joins (a later one joins the plan made).
layout set_layout(layout planned) noexcept;
// Forgets the plan, so that the next thread to join makes a new one with
// the current layout; for tests, while no thread is a member.
void forget_plan() noexcept;

enum class group { road, second_handler };

// Every member of the ordinary policy asks for a short time slice, so that,
// woken, it takes the processor back from other work without waiting for
// that work's turn to end. (A watcher once ran as a batch thread, so as not
// to take the processor from the handler that woke it; since it runs the
// request itself, that only cost it its place beside other work on a busy
// host: the measurements are in docs/benchmarks.md.) How short, its `turn`:
//  - `at_once`, the shortest the kernel grants: the threads that serve a
//    request (the watchers and handlers), which so take the processor from
//    any thread with a longer slice as soon as they wake;
//  - `after_serving`: the listener. Like the others, the shortest while
//    requests come one at a time. While the road's own threads keep its
//    processor busy (they ran for `busiest_own_share` of a look's interval,
//    as when two requests are in flight), a longer one, yet shorter than
//    the ordinary: a connection that comes while a request is served then
//    waits until the watcher blocks, rather than take the processor in the
//    middle of the answer (and meet the watcher's hold of the trace), and
//    the watcher that the listener's abort wakes takes the processor from
//    it at once. Other work of the ordinary slice (0.75 ms and more, by the
//    number of processors) still gives way to it as to the others. One
//    request at a time, that would cost a switch more per request: the
//    watcher's preemption of the listener, which is then handed back.
enum class turn { at_once, after_serving };
inline constexpr std::chrono::microseconds shortest_slice{100};
inline constexpr std::chrono::microseconds slice_after_serving{500};
// Of a look's interval, the share that the road's threads must run for to
// keep its processor busy themselves.
inline constexpr double busiest_own_share = 0.75;

inline constexpr std::chrono::milliseconds look_interval{100};
inline constexpr std::chrono::milliseconds longest_interval{3200};

// The calling thread's membership of a group, from construction to
// destruction: it is held to the group's processor meanwhile, and moved
// with the group, and takes its `turn`.
class member {
 public:
  explicit member(group joined, turn taken = turn::at_once) noexcept;
  ~member();
  member(const member&) = delete;
  member& operator=(const member&) = delete;

 private:
  pid_t thread_;
};

// Looks, when a look is due, whether the road's processor is taken by other
// work, and moves the road when it is. The dispatcher calls it for every
// connection; it costs a reading of the clock when no look is due.
void look_after() noexcept;

// The two moves of a look: the road let go to the whole mask, or held again
// to the processor its caller runs on. look_after makes them when the
// figures say so; tests make them directly, without other work.
enum class road_move { let_go, hold_again };
void move_road(road_move move) noexcept;

// Whether the listener's turn comes after the serving threads' (`on`) or at
// once, as above. look_after sets it when the figures say so; tests set it
// directly.
void serve_first(bool on) noexcept;

// The processors a group is held to now, as "N" or "all" (the mask), or
// nothing when placement is off or refused; for tests and traces.
[[nodiscard]] std::optional<int> processor_of(group held) noexcept;
// Whether placement was refused by the system.
[[nodiscard]] bool refused() noexcept;

// The figures of one /proc/.../schedstat text: time run and time waited to
// run, in nanoseconds, and the number of times the thread was run.
struct schedule_figures {
  long long ran_ns = 0;
  long long waited_ns = 0;
  long long runs = 0;
};
std::optional<schedule_figures> parse_schedstat(std::string_view text);

// Whether the figures of a look show other work on the processor: over
// `elapsed`, the road's threads `waited` to run and `ran`, in all.
bool taken_by_other_work(std::chrono::nanoseconds waited, std::chrono::nanoseconds ran,
                         std::chrono::nanoseconds elapsed) noexcept;
// Whether the road's threads kept its processor busy themselves: they ran
// for `busiest_own_share` of `elapsed` or more.
bool own_work_fills(std::chrono::nanoseconds ran, std::chrono::nanoseconds elapsed) noexcept;

}  // namespace quarrow::placement
