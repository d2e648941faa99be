#include "facilities/entries.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "facilities/errors.hpp"
#include "facilities/trace.hpp"

// The build says whether callers run the bodies marked for them.
#ifndef QUARROW_CALLER_RUNS
#error "QUARROW_CALLER_RUNS (0 or 1) comes from the build"
#endif

namespace quarrow {
namespace detail {

entry_base::entry_base(entry_owner& owner, std::string_view name) : owner_(owner), name_(name) {
  const std::lock_guard lock(owner_.mutex_);
  owner_.entries_.push_back(this);
}

entry_base::~entry_base() {
  const std::lock_guard lock(owner_.mutex_);
  std::erase(owner_.entries_, this);
}

std::size_t entry_base::count() const {
  const std::lock_guard lock(owner_.mutex_);
  return queue_.size();
}

void entry_base::throw_ended() const {
  throw entry_error("call on entry '" + std::string(name_) + "' of thread '" + owner_.name_ +
                    "', which has ended");
}

bool entry_base::offer(call_record& record, bool queue_if_busy) {
  std::unique_lock lock(owner_.mutex_);
  route way = route_for(queue_if_busy);
  if ((way == route::hand_over || way == route::queue) && trace_gathered()) {
    // Trace: the owner is to run the body, and the caller to block, so the
    // caller's lines go first. They are written out of the lock, and the
    // state looked at again; this thread gathers nothing meanwhile.
    lock.unlock();
    flush_trace();
    lock.lock();
    way = route_for(queue_if_busy);
  }
  switch (way) {
    case route::run_here:
      return run_here(record, lock);
    case route::refuse:
      return false;
    case route::hand_over:
      hand_over(record, lock);
      break;
    case route::queue:
      queue_.push_back(&record);
      break;
  }
  replies_.wait(lock, [&record] { return record.done || record.handed_back; });
  if (record.handed_back) {
    run_handed_back(record, lock);
    return true;
  }
  lock.unlock();
  if (record.refused) throw_ended();
  if (record.failure) std::rethrow_exception(record.failure);
  return true;
}

// Under the owner's lock. A conditional call on an ended owner is refused;
// an ordinary one raises.
entry_base::route entry_base::route_for(bool queue_if_busy) const {
  if (owner_.ended_) {
    if (!queue_if_busy) return route::refuse;
    throw_ended();
  }
  if (owner_.state_ == entry_owner::wait_state::open && open_) {
    return runner_.run != nullptr && callers_run() ? route::run_here : route::hand_over;
  }
  return queue_if_busy ? route::queue : route::refuse;
}

// The owner sleeps on in its wait, closed to everyone else until the body
// has run here; the runner then reopens it, or wakes the owner.
bool entry_base::run_here(call_record& record, std::unique_lock<std::mutex>& lock) {
  owner_.state_ = entry_owner::wait_state::caller_runs;
  const caller_runner runner = runner_;
  const open_set_check check = owner_.check_;
  lock.unlock();
  runner.run(runner.alternative, record, owner_, check);
  return true;
}

// A queued call that the owner's wait handed back (take_queued): the wait is
// closed for it already.
void entry_base::run_handed_back(call_record& record, std::unique_lock<std::mutex>& lock) {
  const caller_runner runner = runner_;
  const open_set_check check = owner_.check_;
  lock.unlock();
  runner.run(runner.alternative, record, owner_, check);
}

// Accepted here and now: no other call can take this wait any more.
void entry_base::hand_over(call_record& record, std::unique_lock<std::mutex>& lock) {
  owner_.state_ = entry_owner::wait_state::chosen;
  owner_.chosen_ = &record;
  owner_.chosen_entry_ = this;
  // The owner outlives the call, so waking it after the unlock is safe, and
  // it then finds the mutex free.
  lock.unlock();
  owner_.calls_.notify_one();
  lock.lock();
}

}  // namespace detail

namespace {

std::atomic<bool> callers_run_setting{QUARROW_CALLER_RUNS != 0};

using time_point = std::chrono::steady_clock::time_point;

// A limit too long for the clock to express is the same as none.
std::optional<time_point> deadline_after(time_point start,
                                         std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit || *limit > time_point::max() - start) return std::nullopt;
  return start + *limit;
}

}  // namespace

bool callers_run() noexcept { return callers_run_setting.load(std::memory_order_relaxed); }
bool set_callers_run(bool run) noexcept { return callers_run_setting.exchange(run); }

// The state of a wait, under mutex_, moves so:
//  - none -> open: the owner begins a wait (begin_wait);
//  - open -> chosen: a caller hands its call over, or the owner takes a
//    queued one for itself (take_queued); the owner wakes and runs it;
//  - open -> caller_runs: a caller runs the body itself (run_here), or a
//    queued call on such an entry goes back to its caller (take_queued);
//  - caller_runs -> open: the caller reopens the wait (after_callers_body),
//    and queued calls are taken again at once; or -> renew: the owner wakes
//    to make its next wait;
//  - open, chosen, renew -> none: the owner leaves its wait (end_wait), on
//    its time limit or a cancel too, but never from caller_runs, since the
//    bodies live in its frame.
// So one wait takes one call, a conditional call is accepted or refused at
// once, and a call is queued on its entry, or chosen_, or run by its caller,
// or done: never two of these. Calls that came while the owner was busy are
// taken before any wait, the most preferred entry first, then the oldest.
entry_owner::wait_result entry_owner::wait_for_call(const wait_plan& plan) {
  const std::optional<time_point> deadline =
      deadline_after(std::chrono::steady_clock::now(), plan.limit);
  // Trace: the owner is about to sleep in its wait.
  flush_trace();
  std::unique_lock lock(mutex_);
  check_may_wait();
  begin_wait(plan, deadline);
  take_queued();
  sleep_until_chosen(lock);
  return end_wait(plan.open);
}

void entry_owner::check_may_wait() {
  if (ended_) throw usage_error("thread '" + name_ + "' waits for calls after its end");
  if (cancelled_) throw cancelled_error("thread '" + name_ + "' cancelled");
  if (caller_failure_) std::rethrow_exception(std::exchange(caller_failure_, nullptr));
}

// From here on the first caller on an open entry takes the wait itself.
void entry_owner::begin_wait(const wait_plan& plan, std::optional<time_point> deadline) noexcept {
  for (std::size_t i = 0; i < plan.open.size(); ++i) {
    if (plan.open[i] == nullptr) continue;
    plan.open[i]->open_ = true;
    plan.open[i]->runner_ = plan.runners[i];
  }
  open_ = plan.open;
  check_ = plan.check;
  limit_ = plan.limit;
  deadline_ = deadline;
  state_ = wait_state::open;
}

// With the wait open: takes the oldest call of the most preferred open entry
// that has calls queued, and closes the wait for it. One on an entry that
// callers run goes back to its caller, which runs it as if it had found the
// wait open (so the owner sleeps on, and the body's last step still comes
// after the wait reopens); one on any other entry is the owner's to run.
// False when nothing was queued.
bool entry_owner::take_queued() noexcept {
  for (auto* candidate : open_) {
    if (candidate == nullptr || candidate->queue_.empty()) continue;
    detail::call_record* record = candidate->queue_.front();
    candidate->queue_.pop_front();
    if (candidate->runner_.run != nullptr && callers_run()) {
      state_ = wait_state::caller_runs;
      record->handed_back = true;
      candidate->replies_.notify_all();
    } else {
      state_ = wait_state::chosen;
      chosen_ = record;
      chosen_entry_ = candidate;
      calls_.notify_one();
    }
    return true;
  }
  return false;
}

// The deadline is the one of the moment: a caller that reopens the wait
// moves it on without waking the owner, which finds it moved when it wakes.
void entry_owner::sleep_until_chosen(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    switch (state_) {
      case wait_state::caller_runs:
        caller_done_.wait(lock);
        continue;
      case wait_state::open:
        if (cancelled_) return;
        if (!deadline_) {
          calls_.wait(lock);
        } else if (std::chrono::steady_clock::now() >= *deadline_) {
          return;
        } else {
          calls_.wait_until(lock, *deadline_);
        }
        continue;
      case wait_state::chosen:
      case wait_state::renew:
      case wait_state::none:
        return;
    }
  }
}

entry_owner::wait_result entry_owner::end_wait(open_entries open) {
  const wait_state ended = std::exchange(state_, wait_state::none);
  for (auto* candidate : open) {
    if (candidate == nullptr) continue;
    candidate->open_ = false;
    candidate->runner_ = {};
  }
  open_ = {};
  check_ = {};
  if (ended == wait_state::renew) return wait_result::ran(std::exchange(caller_failure_, nullptr));
  // A call accepted at the last moment is served even when cancelled or late.
  if (chosen_ == nullptr && cancelled_) throw cancelled_error("thread '" + name_ + "' cancelled");
  return wait_result::for_owner(std::exchange(chosen_, nullptr),
                                std::exchange(chosen_entry_, nullptr));
}

void entry_owner::finish(detail::entry_base& chosen, detail::call_record& record,
                         std::exception_ptr failure) noexcept {
  // Trace: the caller goes on once released, so the body's lines go first.
  flush_trace();
  {
    const std::lock_guard lock(mutex_);
    record.failure = std::move(failure);
    record.done = true;
  }
  // The record may be gone now; the entry is not, since it outlives its calls.
  chosen.replies_.notify_all();
}

void entry_owner::throw_no_open_entry() const {
  throw usage_error("thread '" + name_ + "' waits with no open entry and no time limit");
}

// The wait reopens where it was, its limit counted afresh, when the same
// entries are open and nothing failed or cancelled it; what was queued on
// them meanwhile is then taken at once, as at the start of a wait. Otherwise
// the owner wakes and makes its next wait. An owner that woke during the
// body (its time ran out, a cancel) sleeps on caller_done_ until now.
void entry_owner::after_callers_body(bool same_open_set, std::exception_ptr failure) noexcept {
  // Trace: once the wait reopens, another caller may run the owner's next
  // body, so the lines of this one, and of its tail, go first.
  flush_trace();
  std::unique_lock lock(mutex_);
  if (failure) caller_failure_ = std::move(failure);
  const bool reopens = same_open_set && !caller_failure_ && !cancelled_;
  if (reopens) {
    state_ = wait_state::open;
    deadline_ = deadline_after(std::chrono::steady_clock::now(), limit_);
    take_queued();  // wakes whoever takes what was queued
  } else {
    state_ = wait_state::renew;
  }
  lock.unlock();
  caller_done_.notify_one();  // costs nothing when the owner sleeps on
  if (!reopens) calls_.notify_one();
}

// A failure from a tail, which ran after the wait had reopened: an owner
// still waiting is woken to raise it; a busy one raises it at its next wait.
void entry_owner::tell_failure(std::exception_ptr failure) noexcept {
  std::unique_lock lock(mutex_);
  caller_failure_ = std::move(failure);
  if (state_ != wait_state::open) return;
  state_ = wait_state::renew;
  lock.unlock();
  calls_.notify_one();
}

void entry_owner::end() noexcept {
  const std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto* target : entries_) {
    if (target->queue_.empty()) continue;
    for (auto* record : target->queue_) {
      record->refused = true;
      record->done = true;
    }
    target->queue_.clear();
    target->replies_.notify_all();
  }
}

bool entry_owner::is_waiting() const {
  const std::lock_guard lock(mutex_);
  return state_ == wait_state::open;
}

void entry_owner::cancel() noexcept {
  // Under the lock: the canceller may be about to destroy the owner.
  const std::lock_guard lock(mutex_);
  cancelled_ = true;
  calls_.notify_one();  // an owner that waits for a caller's body hears of it then
}

}  // namespace quarrow
