/*
 * Follows one file by descriptor and byte offset, passing new bytes to the trace_reader through
 * its space() and commit(). poll() first tests for a cut, then reads on, and looks for a
 * replacement only when nothing new came, so the old file is drained first. position_ and tail_
 * describe the same point in the file and must change together: the next cut test compares them
 * with what the file holds.
 */
#include "trace_view/follower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "facilities/errors.hpp"

namespace quarrow::trace_view {
namespace {

constexpr std::size_t tail_bytes = 64;
constexpr std::size_t read_size = std::size_t{1} << 20;

struct stat status_of(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved before the message is built, since the string's allocation may change it.
    const int failure = errno;
    throw_file_error(failure, "fstat " + path);
  }
  return info;
}

}  // namespace

follower::follower(std::string path, bool from_start, trace_reader& reader)
    : path_(std::move(path)), reader_(reader) {
  open_file();
  if (from_start) return;
  const struct stat info = status_of(file_.get(), path_);
  position_ = static_cast<std::uint64_t>(info.st_size);
  if (position_ == 0) return;
  char last = 0;
  // A start in the middle of a line would give the reader a fragment, so it is told to skip ahead
  // before any byte reaches it.
  if (::pread(file_.get(), &last, 1, static_cast<off_t>(position_ - 1)) == 1 && last != '\n')
    reader_.skip_partial_line();
  keep_tail();
}

void follower::open_file() {
  unique_fd opened(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) {
    const int failure = errno;
    throw_file_error(failure, "open " + path_);
  }
  // file_ is assigned only after the open succeeded, so a failure leaves the earlier descriptor in
  // place.
  file_ = std::move(opened);
}

follower::change follower::poll(std::size_t most) {
  if (cut_since()) {
    reader_.restart();
    position_ = 0;
    tail_.clear();
    return change::cut;
  }
  if (read_on(most) > 0) return change::grew;
  if (!replaced()) return change::none;
  // Unlike a cut, this ends the reader's input without restart(): announced sizes are kept and no
  // leading NUL bytes are passed over.
  reader_.finish();
  open_file();
  position_ = 0;
  tail_.clear();
  return change::replaced;
}

std::size_t follower::read_on(std::size_t most) {
  std::size_t total = 0;
  while (total < most) {
    const std::span<char> room = reader_.space(std::min(read_size, most - total));
    const ssize_t got = ::pread(file_.get(), room.data(), std::min(room.size(), most - total),
                                static_cast<off_t>(position_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int failure = errno;
      throw_file_error(failure, "read " + path_);
    }
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    // The tail is taken before the reader has the bytes: it may move them.
    const std::size_t tail = std::min(count, tail_bytes);
    // A read of 64 bytes or more replaces the tail; a shorter one is appended and the front
    // trimmed. With 64 bytes kept and 10 read, the tail grows to 74 and loses its first 10.
    if (tail == tail_bytes) tail_.clear();
    tail_.append(room.data() + count - tail, tail);
    if (tail_.size() > tail_bytes) tail_.erase(0, tail_.size() - tail_bytes);
    reader_.commit(count);
    position_ += count;
    total += count;
  }
  return total;
}

bool follower::cut_since() const {
  const struct stat info = status_of(file_.get(), path_);
  if (static_cast<std::uint64_t>(info.st_size) < position_) return true;
  // Without a tail, the size is the only evidence of a cut.
  if (tail_.empty()) return false;
  std::string found(tail_.size(), '\0');
  // With position_ 1000 and a full tail, this reads bytes 936 to 999 again. Different bytes, or
  // fewer of them, mean a cut.
  const ssize_t got = ::pread(file_.get(), found.data(), found.size(),
                              static_cast<off_t>(position_ - tail_.size()));
  return got != static_cast<ssize_t>(found.size()) || found != tail_;
}

bool follower::replaced() const {
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return false;  // moved away, nothing new yet
  const struct stat open_one = status_of(file_.get(), path_);
  // Inode numbers are unique only within one device, so both are compared.
  return named.st_ino != open_one.st_ino || named.st_dev != open_one.st_dev;
}

void follower::keep_tail() {
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(position_, tail_bytes));
  tail_.assign(length, '\0');
  const ssize_t got =
      ::pread(file_.get(), tail_.data(), length, static_cast<off_t>(position_ - length));
  if (got != static_cast<ssize_t>(length)) tail_.clear();
}

}  // namespace quarrow::trace_view
