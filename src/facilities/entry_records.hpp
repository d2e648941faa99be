#pragma once
// The records of entry calls (entries.hpp): what a caller leaves with the
// owner while it waits, and how the owner or a caller runs a body. Only
// entries.hpp and entries.cpp use them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarrow {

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
  enum class route { run_here, hand_over, queue, refuse };
  [[nodiscard]] route route_for(bool queue_if_busy) const;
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

}  // namespace quarrow
