#pragma once
// Entry calls: the one way the server's long-lived threads talk to each other.
//
// An owner thread has an `entry_owner` and declares `entry<T>` members on it,
// T being the by-value parameter (void for none). Another thread calls an
// entry and sleeps until the owner has accepted the call and run the entry's
// body on its own thread; the body may make entry calls of its own.
//
// Caller side:
//  - `call(v)` queues the call and blocks until the body has run. If the owner
//    has ended, before or while the call waits, it raises entry_error. An
//    exception that escapes the body is raised in the caller too.
//  - `try_call(v)` is the conditional call: when the owner is waiting at this
//    very moment with this entry open, the call is accepted as an ordinary one
//    and the result is true; otherwise it is false at once, nothing is queued.
//    The test and the acceptance are one step under the owner's lock, so of
//    several racing conditional callers exactly one wins a given wait. On an
//    ended owner the result is false.
//  - The parameter is passed by value, and may be move-only (a socket's
//    owner): the body takes it over when it runs. Until then it stays the
//    caller's, so a refused `try_call(v)` leaves `v` as it was.
//  - `count()` is the number of calls queued on the entry right now.
//
// Owner side (only the owner thread calls these):
//  - `accept(e, body)` waits with no time limit for one call on `e`.
//  - `select(limit, when(e1, b1), when(open, e2, b2), ...)` waits for a call on
//    the open entries, listed in order of preference. Calls queued while the
//    owner was busy are taken first, the most preferred entry first, oldest
//    call first. Otherwise the first call to arrive on an open entry is
//    accepted at once. `open` is a bool, or a callable that tells it (see
//    below). `limit` (relative, counted from the start of the wait) may be
//    nullopt for none; when it passes the result is `timed_out`. A wait with
//    no open entry and no limit could never end and raises usage_error.
//  - An exception escaping a body is raised in the caller and then again from
//    `select` in the owner.
//  - `end()` stops accepting: queued calls and every later call fail at once.
//    A thread function calls it on every way out of its main loop, which a
//    `scoped_end` does. The destructor ends the owner too, but the entries
//    are usually destroyed before it, so that is no substitute.
//  - `cancel()`, from any thread, makes the owner's current and later waits
//    raise cancelled_error, so an object being torn down can end its thread.
//  - `is_waiting()`, from any thread, tells whether the owner waits right now.
//
// Bodies that a caller runs. An alternative marked `.run_by_caller()` has a
// body that needs nothing of the owner's own thread, only its state, and may
// have a tail, `.then(tail)`: what the owner does right after that body (the
// tail takes what the body returned). A call that finds the owner waiting
// with such an entry open runs the body on its own thread while the owner
// sleeps on, so that a request crosses threads without waking each of them:
//  - the owner's state is used by one thread at a time, as before: while a
//    caller runs a body the wait is closed (conditional calls are refused,
//    ordinary ones queued), and the owner does not leave it;
//  - after the body the wait reopens where it was, its limit counted afresh,
//    unless the open set is no longer the same (the guards, evaluated again
//    by the caller: so a guard that a body can change is given as a
//    callable), or a call was queued on an open entry meanwhile (a `stop`),
//    or the owner was cancelled: then the owner is woken, and makes its next
//    wait (taking what was queued first);
//  - the lines of the body, and those of the tail (given apart from its act,
//    `.then(act, lines)`), go out on the caller's thread before the wait
//    reopens; the act follows the reopen. So the owner's lines come in the
//    order of its steps whoever carries them out (once the wait reopens,
//    another caller may run the owner's next body), and before what the act
//    makes visible (the abort that wakes a watcher, the close a client sees).
//    In the owner's own run the act comes first and its lines after it, as
//    the steps have them; a failed act has its lines traced in a caller's
//    run only;
//  - the act runs on the caller after the wait has reopened, and before the
//    call returns. So a tail may use only what outlives the owner's wait
//    (the owner may have gone on by then, even stopped): in this server the
//    handler's selector (`handle`'s tail: only the dispatcher, its caller,
//    stops a handler), the dispatcher's pool (`dispatch`'s), and the state a
//    handler shares with its watcher (`command`'s last step, which the
//    watcher makes: the handler ends only after its watcher);
//  - an exception from a body or a tail is raised in the caller and, as for
//    a body the owner runs, from the owner's `select`: at once when it waits,
//    else at its next wait;
//  - a call that comes while the wait is closed, or the owner busy, is
//    queued; when the wait opens (or reopens) it takes queued calls first,
//    by preference and age as ever, and one on an entry that callers run
//    goes back to its caller, which runs it as if it had found the wait
//    open: the owner runs only the bodies that callers do not;
//  - the build setting QUARROW_CALLER_RUNS (default on) and
//    set_callers_run() for tests turn the caller's run off: every body then
//    runs on its owner, a tail after the caller is released, a last step
//    before.
//
// Lifetime: the owner and its entries outlive every call made on them.
//
// Nothing polls and nothing spins: the owner sleeps on its own condition
// variable and the callers of an entry on the entry's one; timed waits use
// the steady clock. (The threads that hand calls to each other share a
// processor (placement.hpp): a spinner would hold the processor that the
// thread it waits for needs.)

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarrow {

enum class wait_outcome { accepted, timed_out };

// Whether a caller runs a body marked run_by_caller (the build setting
// QUARROW_CALLER_RUNS, unless a test changed it); set_callers_run returns
// the setting before. For tests, while no call is under way.
[[nodiscard]] bool callers_run() noexcept;
bool set_callers_run(bool run) noexcept;

class entry_owner;

namespace detail {

// One call, on the caller's stack for as long as the caller is blocked. The
// owner never touches it after setting `done`, so the caller may return as
// soon as it sees that.
struct call_record {
  bool done = false;           // guarded by the owner's mutex, written last of all
  bool refused = false;        // guarded: the owner ended before accepting
  bool handed_back = false;    // guarded: queued, and now the caller's to run
  std::exception_ptr failure;  // guarded: escaped from the body
};

// The parameter stays in the caller's frame, which outlives the call; the
// body moves it out only when it runs.
template <class T>
struct typed_call : call_record {
  explicit typed_call(T& v) noexcept : value(&v) {}
  T* value;
};

// Whether the guards of a wait still open the entries they opened when it
// began; evaluated by a caller after the body it ran.
struct open_set_check {
  bool (*same)(const void* guards) = nullptr;
  const void* guards = nullptr;
};

// How a caller runs one alternative of the owner's current wait: set on the
// entry while the wait is open, if the alternative lets callers run it.
struct caller_runner {
  void (*run)(void* alternative, call_record& record, entry_owner& owner,
              open_set_check check) = nullptr;
  void* alternative = nullptr;
};

class entry_base {
 public:
  entry_base(entry_owner& owner, std::string_view name);
  entry_base(const entry_base&) = delete;
  entry_base& operator=(const entry_base&) = delete;
  ~entry_base();

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  // Calls queued on this entry at this moment.
  [[nodiscard]] std::size_t count() const;

 protected:
  void call_with(call_record& record) { offer(record, true); }
  bool try_call_with(call_record& record) { return offer(record, false); }

 private:
  friend class quarrow::entry_owner;
  // The one path of both kinds of call: runs the body here, or hands the call
  // to a waiting owner, or queues it when `queue_if_busy`, or else refuses it
  // (false).
  bool offer(call_record& record, bool queue_if_busy);
  bool run_here(call_record& record, std::unique_lock<std::mutex>& lock);
  void run_handed_back(call_record& record, std::unique_lock<std::mutex>& lock);
  void hand_over(call_record& record, std::unique_lock<std::mutex>& lock);
  [[noreturn]] void throw_ended() const;

  entry_owner& owner_;
  std::string_view name_;
  std::deque<call_record*> queue_;   // guarded by owner_.mutex_
  bool open_ = false;                // guarded: named by the owner's current wait
  caller_runner runner_;             // guarded: set with open_, for a body a caller runs
  std::condition_variable replies_;  // only callers of this entry sleep here
};

// What a body gives its tail when it returns nothing.
struct no_result {};

// The tail of an alternative that has none.
struct no_tail {
  template <class... Ignored>
  void operator()(Ignored&&...) const noexcept {}
};

template <class T, class Body>
auto invoke_body(Body& body, call_record& record) {
  if constexpr (std::is_void_v<T>) {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return no_result{};
    } else {
      return body();
    }
  } else {
    T& value = *static_cast<typed_call<T>&>(record).value;
    if constexpr (std::is_void_v<decltype(body(std::move(value)))>) {
      body(std::move(value));
      return no_result{};
    } else {
      return body(std::move(value));
    }
  }
}

// A tail's act takes what the body returned, and its lines look at it.
template <class Step, class Result>
void run_step(Step& step, Result& result) {
  if constexpr (std::is_same_v<std::remove_cv_t<Result>, no_result>) {
    step();
  } else {
    step(result);
  }
}

}  // namespace detail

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

  // Runs on the caller's thread, the owner's mutex not held, the wait closed.
  // The tail's lines are traced before the wait reopens, and go out with the
  // body's (after_callers_body); its act follows the reopen.
  template <class Alternative>
  static void run_by_caller(void* chosen, detail::call_record& record, entry_owner& owner,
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
  bool serve_if_chosen(Alternative& alt, detail::entry_base* chosen, detail::call_record& record) {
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

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable calls_;               // only the owner sleeps here
  std::vector<detail::entry_base*> entries_;    // guarded by mutex_
  bool ended_ = false;                          // guarded by mutex_
  bool waiting_ = false;                        // guarded: open entries take calls
  detail::call_record* chosen_ = nullptr;       // guarded: accepted during a wait
  detail::entry_base* chosen_entry_ = nullptr;  // guarded
  bool cancelled_ = false;                      // guarded by mutex_
  // Of the current wait, for callers that run its bodies; all guarded.
  open_entries open_;  // in order of preference
  detail::open_set_check check_;
  std::optional<duration> limit_;
  std::optional<time_point> deadline_;  // moved on by a caller that reopens the wait
  bool caller_running_ = false;         // a caller runs a body: the wait is closed
  bool caller_ran_ = false;             // ... and the owner is to make its next wait
  bool owner_needs_word_ = false;       // the owner sleeps until a caller's body ends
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

}  // namespace quarrow
