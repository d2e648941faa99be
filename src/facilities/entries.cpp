#include "facilities/entries.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "facilities/errors.hpp"
#include "facilities/trace.hpp"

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
  // Trace: the caller is about to block while the owner runs the body.
  flush_trace();
  std::unique_lock lock(owner_.mutex_);
  if (owner_.ended_) {
    if (!queue_if_busy) return false;
    throw_ended();
  }
  if (owner_.waiting_ && open_) {
    // Accepted here and now: no other call can take this wait any more.
    owner_.waiting_ = false;
    owner_.chosen_ = &record;
    owner_.chosen_entry_ = this;
    // The owner outlives the call, so waking it after the unlock is safe, and
    // it then finds the mutex free.
    lock.unlock();
    owner_.calls_.notify_one();
    lock.lock();
  } else if (queue_if_busy) {
    queue_.push_back(&record);
  } else {
    return false;
  }
  replies_.wait(lock, [&record] { return record.done; });
  lock.unlock();
  if (record.refused) throw_ended();
  if (record.failure) std::rethrow_exception(record.failure);
  return true;
}

}  // namespace detail

// A wait for calls keeps these, all under mutex_:
//  - waiting_ is true exactly while the owner waits with its open entries
//    marked `open_`; only then may a caller hand its call over (chosen_), and
//    the caller that does so clears waiting_ in the same step, so that one
//    wait takes one call and a conditional call is accepted or refused at
//    once;
//  - a call is queued on its entry, or chosen_, or done: never two of these;
// Calls that came while the owner was busy are taken before any wait, the
// most preferred entry first, then the oldest call.
detail::call_record* entry_owner::wait_for_call(open_entries open, std::optional<duration> limit,
                                                detail::entry_base*& chosen_entry) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<time_point> deadline;
  // A limit too long for the clock to express is the same as none.
  if (limit && *limit <= time_point::max() - start) deadline = start + *limit;
  // Trace: the owner is about to sleep in its wait.
  flush_trace();
  std::unique_lock lock(mutex_);
  check_may_wait();
  if (detail::call_record* queued = take_queued(open, chosen_entry)) return queued;
  begin_wait(open);
  sleep_until_chosen(lock, deadline);
  return end_wait(open, chosen_entry);
}

void entry_owner::check_may_wait() const {
  if (ended_) throw usage_error("thread '" + name_ + "' waits for calls after its end");
  if (cancelled_) throw cancelled_error("thread '" + name_ + "' cancelled");
}

detail::call_record* entry_owner::take_queued(open_entries open,
                                              detail::entry_base*& chosen_entry) {
  for (auto* candidate : open) {
    if (candidate == nullptr || candidate->queue_.empty()) continue;
    detail::call_record* record = candidate->queue_.front();
    candidate->queue_.pop_front();
    chosen_entry = candidate;
    return record;
  }
  return nullptr;
}

// From here on the first caller on an open entry takes the wait itself.
void entry_owner::begin_wait(open_entries open) noexcept {
  for (auto* candidate : open) {
    if (candidate != nullptr) candidate->open_ = true;
  }
  waiting_ = true;
}

void entry_owner::sleep_until_chosen(std::unique_lock<std::mutex>& lock,
                                     std::optional<time_point> deadline) {
  const auto chosen = [this] { return chosen_ != nullptr || cancelled_; };
  if (deadline) {
    calls_.wait_until(lock, *deadline, chosen);
  } else {
    calls_.wait(lock, chosen);
  }
}

detail::call_record* entry_owner::end_wait(open_entries open, detail::entry_base*& chosen_entry) {
  waiting_ = false;
  for (auto* candidate : open) {
    if (candidate != nullptr) candidate->open_ = false;
  }
  // A call accepted at the last moment is served even when cancelled or late.
  if (chosen_ == nullptr && cancelled_) throw cancelled_error("thread '" + name_ + "' cancelled");
  chosen_entry = std::exchange(chosen_entry_, nullptr);
  return std::exchange(chosen_, nullptr);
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
  return waiting_;
}

void entry_owner::cancel() noexcept {
  // Under the lock: the canceller may be about to destroy the owner.
  const std::lock_guard lock(mutex_);
  cancelled_ = true;
  calls_.notify_one();
}

}  // namespace quarrow
