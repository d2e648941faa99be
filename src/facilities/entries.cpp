#include "facilities/entries.hpp"

#include <algorithm>

#include "facilities/errors.hpp"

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

void entry_base::throw_ended() const {
  throw entry_error("call on entry '" + std::string(name_) + "' of thread '" + owner_.name_ +
                    "', which has ended");
}

void entry_base::wait_until_done(std::unique_lock<std::mutex>& lock, call_record& record) const {
  record.finished.wait(lock, [&] { return record.done; });
  if (record.refused) throw_ended();
  if (record.failure) std::rethrow_exception(record.failure);
}

void entry_base::call_with(call_record& record) {
  std::unique_lock lock(owner_.mutex_);
  if (owner_.ended_) throw_ended();
  if (owner_.waiting_ && open_) {
    owner_.waiting_ = false;
    owner_.chosen_ = &record;
    owner_.chosen_entry_ = this;
    owner_.calls_.notify_one();
  } else {
    queue_.push_back(&record);
  }
  wait_until_done(lock, record);
}

bool entry_base::try_call_with(call_record& record) {
  std::unique_lock lock(owner_.mutex_);
  if (owner_.ended_ || !owner_.waiting_ || !open_) return false;
  owner_.waiting_ = false;
  owner_.chosen_ = &record;
  owner_.chosen_entry_ = this;
  owner_.calls_.notify_one();
  wait_until_done(lock, record);
  return true;
}

}  // namespace detail

detail::call_record* entry_owner::wait_for_call(std::span<detail::entry_base* const> open,
                                                std::optional<duration> limit,
                                                detail::entry_base*& chosen_entry) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(duration::zero());
  std::unique_lock lock(mutex_);
  if (ended_) throw usage_error("thread '" + name_ + "' waits for calls after its end");
  if (cancelled_) throw cancelled_error("thread '" + name_ + "' cancelled");
  for (auto* candidate : open) {
    if (candidate != nullptr && !candidate->queue_.empty()) {
      detail::call_record* record = candidate->queue_.front();
      candidate->queue_.pop_front();
      chosen_entry = candidate;
      return record;
    }
  }
  for (auto* candidate : open) {
    if (candidate != nullptr) candidate->open_ = true;
  }
  waiting_ = true;
  const auto chosen = [this] { return chosen_ != nullptr || cancelled_; };
  if (limit) {
    calls_.wait_until(lock, deadline, chosen);
  } else {
    calls_.wait(lock, chosen);
  }
  waiting_ = false;
  for (auto* candidate : open) {
    if (candidate != nullptr) candidate->open_ = false;
  }
  if (chosen_ == nullptr && cancelled_) throw cancelled_error("thread '" + name_ + "' cancelled");
  chosen_entry = std::exchange(chosen_entry_, nullptr);
  return std::exchange(chosen_, nullptr);
}

void entry_owner::finish(detail::call_record& record, std::exception_ptr failure) noexcept {
  const std::lock_guard lock(mutex_);
  record.failure = std::move(failure);
  record.done = true;
  // Under the lock: once the caller sees `done` it may return and destroy the record.
  record.finished.notify_one();
}

void entry_owner::end() noexcept {
  const std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto* target : entries_) {
    for (auto* record : target->queue_) {
      record->refused = true;
      record->done = true;
      record->finished.notify_one();
    }
    target->queue_.clear();
  }
}

void entry_owner::cancel() noexcept {
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  calls_.notify_one();
}

}  // namespace quarrow
