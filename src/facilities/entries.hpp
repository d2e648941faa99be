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
//    accepted at once. `limit` (relative, counted from the start of the wait)
//    may be nullopt for none; when it passes the result is `timed_out`. A wait
//    with no open entry and no limit could never end and raises usage_error.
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
// Lifetime: the owner and its entries outlive every call made on them.
//
// Nothing polls and nothing spins: the owner sleeps on its own condition
// variable and the callers of an entry on the entry's one; timed waits use
// the steady clock. (The threads that hand calls to each other share a
// processor (placement.hpp): a spinner would hold the processor that the
// thread it waits for needs.)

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

class entry_owner;

namespace detail {

// One call, on the caller's stack for as long as the caller is blocked. The
// owner never touches it after setting `done`, so the caller may return as
// soon as it sees that.
struct call_record {
  bool done = false;           // guarded by the owner's mutex, written last of all
  bool refused = false;        // guarded: the owner ended before accepting
  std::exception_ptr failure;  // guarded: escaped from the body
};

// The parameter stays in the caller's frame, which outlives the call; the
// body moves it out only when it runs.
template <class T>
struct typed_call : call_record {
  explicit typed_call(T& v) noexcept : value(&v) {}
  T* value;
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
  // The one path of both kinds of call: hands the call to a waiting owner, or
  // queues it when `queue_if_busy`, or else refuses it (false).
  bool offer(call_record& record, bool queue_if_busy);
  [[noreturn]] void throw_ended() const;

  entry_owner& owner_;
  std::string_view name_;
  std::deque<call_record*> queue_;   // guarded by owner_.mutex_
  bool open_ = false;                // guarded: named by the owner's current wait
  std::condition_variable replies_;  // only callers of this entry sleep here
};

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

// One alternative of a selective wait.
template <class T, class Body>
struct alternative {
  entry<T>& target;
  Body body;
  bool open;
};

template <class T, class Body>
alternative<T, Body> when(entry<T>& target, Body body) {
  return {target, std::move(body), true};
}

// An alternative that takes part in this wait only when `open` is true.
template <class T, class Body>
alternative<T, Body> when(bool open, entry<T>& target, Body body) {
  return {target, std::move(body), open};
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

  // Blocks until a call on one of `open` is accepted or `limit` passes;
  // returns the call and its entry, or nullptr on time-out.
  detail::call_record* wait_for_call(open_entries open, std::optional<duration> limit,
                                     detail::entry_base*& chosen_entry);
  // The steps of a wait, all under mutex_ (`lock`).
  void check_may_wait() const;
  detail::call_record* take_queued(open_entries open, detail::entry_base*& chosen_entry);
  void begin_wait(open_entries open) noexcept;
  void sleep_until_chosen(std::unique_lock<std::mutex>& lock, std::optional<time_point> deadline);
  detail::call_record* end_wait(open_entries open, detail::entry_base*& chosen_entry);
  // Releases the caller of an accepted call.
  void finish(detail::entry_base& chosen, detail::call_record& record,
              std::exception_ptr failure) noexcept;
  [[noreturn]] void throw_no_open_entry() const;

  template <class T, class Body>
  static bool run_if_chosen(alternative<T, Body>& alt, detail::entry_base* chosen,
                            detail::call_record& record) {
    if (chosen != &alt.target) return false;
    if constexpr (std::is_void_v<T>) {
      alt.body();
    } else {
      alt.body(std::move(*static_cast<detail::typed_call<T>&>(record).value));
    }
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
  const std::array<detail::entry_base*, sizeof...(Alternatives)> open{
      (alternatives.open ? static_cast<detail::entry_base*>(&alternatives.target) : nullptr)...};
  if (!limit && ((!alternatives.open) && ...)) throw_no_open_entry();
  detail::entry_base* chosen = nullptr;
  detail::call_record* record = wait_for_call(open, limit, chosen);
  if (record == nullptr) return wait_outcome::timed_out;
  std::exception_ptr failure;
  try {
    (run_if_chosen(alternatives, chosen, *record) || ...);
  } catch (...) {
    failure = std::current_exception();
  }
  finish(*chosen, *record, failure);
  if (failure) std::rethrow_exception(failure);
  return wait_outcome::accepted;
}

}  // namespace quarrow
