/*
 * Writes batches of rows to a descriptor from a thread of its own. rows(), status() and close()
 * leave their text under mutex_ and wake run(), which takes all that waits, unlocks, and writes it
 * in one piece with the status line below. Batches for a terminal need a closing line feed, or
 * clearing the status would erase their last row.
 */
#include "trace_view/display.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarrow::trace_view {
namespace {

// Back to the start of the status line, and clear it.
constexpr std::string_view clear_status = "\r\x1b[K";

}  // namespace

// writer_ is declared last, so the thread starts with the other members already built.
display::display(int fd, display_options options)
    : fd_(fd), options_(options), writer_([this] { run(); }) {}

display::~display() { close({}); }

bool display::rows(std::string& batch, bool kept) {
  std::unique_lock lock(mutex_);
  if (options_.terminal) {
    // With nothing waiting, a batch is taken even if it alone exceeds the limit; otherwise it
    // could never be shown.
    if (!kept && !waiting_.empty() && waiting_.size() + batch.size() > options_.limit) {
      batch.clear();
      return false;
    }
  } else {
    room_.wait(lock, [&] {
      return failed_ || waiting_.empty() || waiting_.size() + batch.size() <= options_.limit;
    });
  }
  if (waiting_.empty()) {
    waiting_.swap(batch);
  } else {
    waiting_ += batch;
  }
  batch.clear();
  lock.unlock();
  changed_.notify_one();
  return true;
}

void display::status(std::string text) {
  if (!options_.terminal) return;
  {
    const std::lock_guard lock(mutex_);
    status_ = std::move(text);
    status_changed_ = true;
  }
  changed_.notify_one();
}

void display::close(const std::string& last) {
  {
    const std::lock_guard lock(mutex_);
    // The destructor calls this again after an explicit close, and must not join twice.
    if (!writer_.joinable() || closing_) return;
    closing_ = true;
    last_ = last;
  }
  changed_.notify_one();
  writer_.join();
}

void display::run() {
  std::string taken;
  std::string out;
  bool status_shown = false;
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_.empty() || status_changed_ || closing_; });
    taken.clear();
    taken.swap(waiting_);
    const bool closing = closing_;
    out.clear();
    if (status_shown) out += clear_status;
    out += taken;
    if (closing) {
      out += last_;
    } else if (options_.terminal) {
      out += status_;
    }
    status_changed_ = false;
    // Writing happens unlocked, so a slow terminal does not hold up rows().
    lock.unlock();
    room_.notify_all();
    status_shown = options_.terminal && !closing;
    // After a failure the loop still empties waiting_, so a caller waiting for room is released.
    if (!write_all(out)) {
      const std::lock_guard failed(mutex_);
      failed_ = true;
    }
    if (closing) return;
  }
}

bool display::write_all(std::string_view bytes) noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (failed_) return false;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace quarrow::trace_view
