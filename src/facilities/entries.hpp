#pragma once
// Entry calls: the one way the server's long-lived threads talk to each other.
//
// An owner thread has an `entry_owner` and declares `entry<T>` members on it,
// T being the by-value parameter (void for none; it may be move-only, a
// socket's owner: the body takes it over when it runs, and until then it
// stays the caller's).
//
// Callers:
//  - `call(v)` blocks until the body has run. It raises entry_error when the
//    owner has ended, before or while the call waits, and what escaped the
//    body.
//  - `try_call(v)`, the conditional call, is accepted as `call` only when the
//    owner waits with this entry open at this very moment (the test and the
//    acceptance are one step under the owner's lock, so of racing callers one
//    wins a wait); otherwise it is false at once, nothing is queued, and `v`
//    is left as it was. False on an ended owner.
//  - `count()`: the calls queued on the entry now.
//
// The owner (its thread only):
//  - `select(limit, when(e1, b1), when(guard, e2, b2), ...)` waits for a call
//    on the open entries, in order of preference: calls queued while it was
//    busy first (the most preferred entry, then the oldest call), else the
//    first to come. A guard is a bool, or a callable (below). `limit`,
//    counted from the start of the wait, may be nullopt; when it passes the
//    result is `timed_out`. A wait that could never end raises usage_error.
//    `accept(e, body)` waits for `e` alone.
//  - What escapes a body is raised in the caller, then again from `select`.
//  - `end()` (a `scoped_end` on every way out of the main loop): queued and
//    later calls fail at once. `cancel()`, from any thread: the current and
//    later waits raise cancelled_error. `is_waiting()`: a snapshot, for
//    traces and tests, never for deciding a call.
//
// Bodies that a caller runs. A request crosses threads without waking each
// of them: a caller that finds the owner waiting with an entry marked
// `.run_by_caller()` open runs its body on its own thread, and the owner
// sleeps on.
//  - The owner's state is used by one thread at a time: while a caller runs a
//    body the wait is closed (conditional calls refused, ordinary ones
//    queued) and the owner does not leave it.
//  - Then the wait reopens where it was, its limit counted afresh. The caller
//    evaluates the guards again, since a body may change them (a `handle`
//    fills the handler's list, an answer makes room): that is why a guard is
//    a callable. When they open other entries now, when a call came meanwhile
//    on an open entry (a `stop`), or on a failure or a cancel, the owner is
//    woken instead to make its next wait. Every opening of the wait takes
//    queued calls first; one on an entry that callers run goes back to its
//    caller, which runs it as if it had found the wait open.
//  - What follows a body: `.then(act, lines)`, a tail, which the owner makes
//    after it releases the caller, or `.ending_with(act, lines)`, a last step,
//    which it makes before. (Both, because the owner's own run keeps its steps
//    as they are: `handle` releases the dispatcher, then wakes the watcher;
//    `command` ends its connection, then releases the watcher.) A caller
//    makes either after the wait has reopened, so that whoever the act wakes
//    (a watcher woken by an abort, a client that sees its connection end and
//    comes again) finds the owner waiting. So an act may use only what
//    outlives the owner's wait, which may have gone on, even ended: here the
//    handler's selector (only the dispatcher, the caller of `handle`, stops a
//    handler), the dispatcher's pool, and the state a handler shares with its
//    watcher (the caller of `command`; a handler ends after its watcher).
//  - The trace, in one rule: the lines of a body, and those of its tail or
//    last step, which are given apart from its act (`lines`), go out on the
//    caller's thread before the wait reopens; the act follows. So the owner's
//    lines come in the order of its steps whoever carries them out, and before
//    whatever the act shows. In the owner's own run the act comes first, then
//    its lines. (An act that fails has had its lines traced when a caller
//    made it.)
//  - A failure of a body or an act is raised in the caller, and from the
//    owner's `select`: at once when it waits, else at its next wait.
//  - The build setting QUARROW_CALLER_RUNS (default on), and
//    set_callers_run() for tests, turn callers' runs off: every body then runs
//    on its owner.
//
// Lifetime: the owner and its entries outlive every call made on them.
// Nothing polls and nothing spins: the owner and each entry's callers sleep
// on condition variables of their own; timed waits use the steady clock. (The
// threads that hand calls to each other share a processor, placement.hpp: a
// spinner would hold the processor that the thread it waits for needs.)

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "facilities/entry_records.hpp"

namespace quarrow {

enum class wait_outcome { accepted, timed_out };

// Whether a caller runs a body marked run_by_caller (the build setting
// QUARROW_CALLER_RUNS, unless a test changed it); set_callers_run returns
// the setting before. For tests, while no call is under way.
[[nodiscard]] bool callers_run() noexcept;
bool set_callers_run(bool run) noexcept;

template <class T = void>
class entry : public detail::entry_base {
 public:
  using entry_base::entry_base;

  void call(T value) {
    detail::typed_call<T> record(value);
    call_with(record);
  }
  // Takes `value` over only when the call is accepted.
  [[nodiscard]] bool try_call(T& value) {
    detail::typed_call<T> record(value);
    return try_call_with(record);
  }
  // A refused temporary is dropped.
  [[nodiscard]] bool try_call(T&& value) {
    T held = std::move(value);
    return try_call(held);
  }
  // A copy is offered.
  [[nodiscard]] bool try_call(const T& value) requires std::copy_constructible<T> {
    T held = value;
    return try_call(held);
  }
};

template <>
class entry<void> : public detail::entry_base {
 public:
  using entry_base::entry_base;

  void call() {
    detail::call_record record;
    call_with(record);
  }
  [[nodiscard]] bool try_call() {
    detail::call_record record;
    return try_call_with(record);
  }
};

// One alternative of a selective wait. `Guard` is a bool, or a callable that
// tells whether the entry is open (which a caller can evaluate again after
// a body it ran).
template <class T, class Guard, class Body, class Tail = detail::no_tail,
          class Lines = detail::no_tail>
struct alternative {
  using parameter = T;

  entry<T>& target;
  Guard guard;
  Body body;
  Tail tail{};
  Lines lines{};
  bool by_caller = false;
  bool tail_ends_body = false;  // the tail is the body's last step (ending_with)

  [[nodiscard]] bool is_open() const {
    if constexpr (std::is_same_v<Guard, bool>) {
      return guard;
    } else {
      return static_cast<bool>(guard());
    }
  }
  // The body and the tail need nothing of the owner's thread: a caller that
  // finds the owner waiting may run them.
  alternative run_by_caller() && {
    by_caller = true;
    return std::move(*this);
  }
  // What the owner does right after the body, the caller released: the act
  // `next`, which takes what the body returned (by reference), then `traced`,
  // which traces the act's lines (and looks at that result, const).
  template <class NextTail, class NextLines = detail::no_tail>
  alternative<T, Guard, Body, NextTail, NextLines> then(NextTail next, NextLines traced = {}) && {
    return {
        target, std::move(guard), std::move(body), std::move(next), std::move(traced), by_caller,
        false};
  }
  // The body's last step, with its lines, as for `then`: the owner makes it
  // before it releases the caller, a caller that runs the body once the
  // wait has reopened (for a step that others see, which should find the
  // owner waiting again).
  template <class LastStep, class NextLines = detail::no_tail>
  alternative<T, Guard, Body, LastStep, NextLines> ending_with(LastStep last,
                                                               NextLines traced = {}) && {
    return {
        target, std::move(guard), std::move(body), std::move(last), std::move(traced), by_caller,
        true};
  }
};

template <class T, class Body>
alternative<T, bool, Body> when(entry<T>& target, Body body) {
  return {target, true, std::move(body)};
}

// An alternative that takes part in this wait only when `open` holds.
template <class T, class Guard, class Body>
alternative<T, Guard, Body> when(Guard open, entry<T>& target, Body body) {
  return {target, std::move(open), std::move(body)};
}

class entry_owner {
 public:
  using duration = std::chrono::steady_clock::duration;

  explicit entry_owner(std::string_view name) : name_(name) {}
  entry_owner(const entry_owner&) = delete;
  entry_owner& operator=(const entry_owner&) = delete;
  ~entry_owner() { end(); }

  [[nodiscard]] std::string_view name() const noexcept { return name_; }

  template <class... Alternatives>
  wait_outcome select(std::optional<duration> limit, Alternatives&&... alternatives);

  template <class T, class Body>
  void accept(entry<T>& target, Body&& body) {
    select(std::nullopt, when(target, std::forward<Body>(body)));
  }

  void end() noexcept;
  void cancel() noexcept;

  // Whether the owner is waiting for calls at this moment. Only a snapshot,
  // stale by the time it is read: for traces and tests, never for deciding a
  // call (that is what `try_call` is for).
  [[nodiscard]] bool is_waiting() const;

 private:
  friend class detail::entry_base;

  using open_entries = std::span<detail::entry_base* const>;  // nullptr: closed
  using time_point = std::chrono::steady_clock::time_point;

  // What one wait offers its callers.
  struct wait_plan {
    open_entries open;
    std::span<const detail::caller_runner> runners;
    detail::open_set_check check;
    std::optional<duration> limit;
  };
  // How a wait ended: a call for the owner to run, a body a caller ran (and
  // what escaped it), or neither (the time ran out).
  struct wait_result {
    detail::call_record* record = nullptr;
    detail::entry_base* chosen = nullptr;
    bool ran_by_caller = false;
    std::exception_ptr failure;

    static wait_result for_owner(detail::call_record* record, detail::entry_base* chosen) {
      wait_result result;
      result.record = record;
      result.chosen = chosen;
      return result;
    }
    static wait_result ran(std::exception_ptr failure) {
      wait_result result;
      result.ran_by_caller = true;
      result.failure = std::move(failure);
      return result;
    }
  };

  // Blocks until a call on one of the open entries is accepted, a caller has
  // run a body and the owner must make its next wait, or the limit passes.
  wait_result wait_for_call(const wait_plan& plan);
  // The steps of a wait, all under mutex_ (`lock`).
  void check_may_wait();
  void begin_wait(const wait_plan& plan, std::optional<time_point> deadline) noexcept;
  bool take_queued() noexcept;
  void sleep_until_chosen(std::unique_lock<std::mutex>& lock);
  wait_result end_wait(open_entries open);
  // Releases the caller of an accepted call.
  void finish(detail::entry_base& chosen, detail::call_record& record,
              std::exception_ptr failure) noexcept;
  [[noreturn]] void throw_no_open_entry() const;

  // The caller's side of a body it ran: the wait reopens, or the owner is
  // woken to make its next one. And a tail's failure, for the owner.
  void after_callers_body(bool same_open_set, std::exception_ptr failure) noexcept;
  void tell_failure(std::exception_ptr failure) noexcept;

  template <class Alternative>
  static detail::caller_runner runner_for(Alternative& alt) noexcept {
    if (!alt.by_caller) return {};
    return {&run_by_caller<Alternative>, &alt};
  }

  // How a body runs: on the caller's thread, the owner's mutex not held and
  // the wait closed; or on the owner's, once it has chosen the call.
  template <class Alternative>
  static void run_by_caller(void* chosen, detail::call_record& record, entry_owner& owner,
                            detail::open_set_check check);
  template <class Alternative>
  bool serve_if_chosen(Alternative& alt, detail::entry_base* chosen, detail::call_record& record);

  // Where the owner's wait stands (entries.cpp tells the rules).
  enum class wait_state {
    none,         // the owner is not waiting: its own steps, or a body it runs
    open,         // its open entries take calls
    caller_runs,  // a caller runs one of its bodies: closed to everyone else
    chosen,       // a call was handed over for the owner to run (chosen_)
    renew,        // a caller's body ended, and the owner is to make its next wait
  };

  std::string name_;
  mutable std::mutex mutex_;
  // Only the owner sleeps on these: `calls_` while its wait is open, and
  // `caller_done_` while a caller runs one of its bodies, if it woke then.
  std::condition_variable calls_;
  std::condition_variable caller_done_;
  std::vector<detail::entry_base*> entries_;    // guarded by mutex_
  bool ended_ = false;                          // guarded by mutex_
  bool cancelled_ = false;                      // guarded by mutex_
  wait_state state_ = wait_state::none;         // guarded by mutex_
  detail::call_record* chosen_ = nullptr;       // guarded: handed over during a wait
  detail::entry_base* chosen_entry_ = nullptr;  // guarded
  // Of the current wait, for callers that run its bodies; all guarded.
  open_entries open_;  // in order of preference
  detail::open_set_check check_;
  std::optional<duration> limit_;
  std::optional<time_point> deadline_;  // moved on by a caller that reopens the wait
  std::exception_ptr caller_failure_;   // escaped a caller's body or tail
};

// Ends its owner when the scope is left, by return or by exception, so that
// no caller stays queued on a thread that no longer serves it.
class scoped_end {
 public:
  explicit scoped_end(entry_owner& owner) noexcept : owner_(owner) {}
  scoped_end(const scoped_end&) = delete;
  scoped_end& operator=(const scoped_end&) = delete;
  ~scoped_end() { owner_.end(); }

 private:
  entry_owner& owner_;
};

template <class... Alternatives>
wait_outcome entry_owner::select(std::optional<duration> limit, Alternatives&&... alternatives) {
  constexpr std::size_t count = sizeof...(Alternatives);
  const std::array<bool, count> opened{alternatives.is_open()...};
  if (!limit && std::find(opened.begin(), opened.end(), true) == opened.end())
    throw_no_open_entry();
  std::array<detail::entry_base*, count> open{};
  const std::array<detail::caller_runner, count> runners{runner_for(alternatives)...};
  std::size_t at = 0;
  ((open[at] = opened[at] ? &alternatives.target : nullptr, ++at), ...);
  // After a caller's body: whether the guards open the same entries still.
  const auto same_open_set = [&] {
    std::size_t i = 0;
    return ((alternatives.is_open() == opened[i++]) && ...);
  };
  const detail::open_set_check check{
      [](const void* guards) { return (*static_cast<decltype(same_open_set)*>(guards))(); },
      &same_open_set};
  const wait_result got = wait_for_call({open, runners, check, limit});
  if (got.ran_by_caller) {
    if (got.failure) std::rethrow_exception(got.failure);
    return wait_outcome::accepted;
  }
  if (got.record == nullptr) return wait_outcome::timed_out;
  (serve_if_chosen(alternatives, got.chosen, *got.record) || ...);
  return wait_outcome::accepted;
}

// Runs on the caller's thread, the owner's mutex not held, the wait closed.
// The tail's lines are traced before the wait reopens, and go out with the
// body's (after_callers_body); its act follows the reopen.
template <class Alternative>
void entry_owner::run_by_caller(void* chosen, detail::call_record& record, entry_owner& owner,
                                detail::open_set_check check) {
  auto& alt = *static_cast<Alternative*>(chosen);
  // Once the wait reopens the owner may leave it, and its alternatives.
  auto tail = alt.tail;
  bool body_done = false;
  try {
    auto result = detail::invoke_body<typename Alternative::parameter>(alt.body, record);
    detail::run_step(alt.lines, std::as_const(result));
    body_done = true;
    owner.after_callers_body(check.same(check.guards), nullptr);
    detail::run_step(tail, result);
  } catch (...) {
    if (body_done) {
      owner.tell_failure(std::current_exception());
    } else {
      owner.after_callers_body(false, std::current_exception());
    }
    throw;
  }
}

// The owner's run of a chosen call: the body, the caller released, the
// tail and its lines; or the body, its last step and that step's lines,
// then the caller released. (Once released, the caller's record may be
// gone.)
template <class Alternative>
bool entry_owner::serve_if_chosen(Alternative& alt, detail::entry_base* chosen,
                                  detail::call_record& record) {
  if (chosen != &alt.target) return false;
  bool released = false;
  try {
    auto result = detail::invoke_body<typename Alternative::parameter>(alt.body, record);
    if (!alt.tail_ends_body) {
      released = true;
      finish(*chosen, record, nullptr);
    }
    detail::run_step(alt.tail, result);
    detail::run_step(alt.lines, std::as_const(result));
  } catch (...) {
    if (!released) finish(*chosen, record, std::current_exception());
    throw;
  }
  if (!released) finish(*chosen, record, nullptr);
  return true;
}

}  // namespace quarrow
