#include "facilities/file_contents.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <utility>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"

namespace quarrow {
namespace {

[[noreturn]] void throw_ended(std::size_t found, std::size_t size, const std::string& what) {
  throw file_error("file ended after " + std::to_string(found) + " of " + std::to_string(size) +
                   " bytes (" + what + ")");
}

// Exactly `count` bytes of `file` from `offset`, of the `size` that the
// contents hold: a short read is continued, an early end of file (the file
// shrank) is an error, and whatever the file has grown by since its size was
// taken is left unread.
void read_exactly(int file, char* buffer, std::size_t offset, std::size_t count, std::size_t size,
                  const std::string& path) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = retry_interrupted([&] {
      return ::pread(file, buffer + done, count - done, static_cast<off_t>(offset + done));
    });
    if (got < 0) {
      const int failure = errno;
      throw_file_error(failure, "read " + path);
    }
    if (got == 0) throw_ended(offset + done, size, "read " + path);
    done += static_cast<std::size_t>(got);
  }
}

// The size of the open file now. A mapping is made all the same over a file
// shorter than asked, and reading it gives no end of file: this size is what
// tells that the file shrank.
std::size_t size_now(int file, const std::string& path) {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    const int failure = errno;
    throw_file_error(failure, "fstat " + path);
  }
  return info.st_size < 0 ? 0 : static_cast<std::size_t>(info.st_size);
}

// A thread's kept buffer (file_contents.hpp).
struct kept_buffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  bool held = false;
};

thread_local kept_buffer this_threads_buffer;

}  // namespace

file_contents::kept_lease::~kept_lease() {
  if (held_) this_threads_buffer.held = false;
}

char* file_contents::kept_lease::take(std::size_t size) {
  kept_buffer& kept = this_threads_buffer;
  if (kept.held || size > kept_bytes) return nullptr;
  if (size > kept.capacity) {
    // Grown by doubling, so that a thread that reads larger and larger files
    // reallocates a few times only; the old buffer goes first, so that the
    // two are never held at once.
    const std::size_t grown = std::min(std::bit_ceil(size), kept_bytes);
    kept.bytes.reset();
    kept.capacity = 0;
    kept.bytes = std::make_unique_for_overwrite<char[]>(grown);
    kept.capacity = grown;
  }
  kept.held = held_ = true;
  return kept.bytes.get();
}

file_contents::file_contents(int file, std::size_t size, std::string path, std::size_t mapped_from)
    : file_(file), size_(size), path_(std::move(path)), mapping_(nullptr, unmap{size}) {
  // There is no mapping of nothing: an empty file is always "read".
  if (size == 0 || size < mapped_from || !map()) read_whole();
}

bool file_contents::map() {
  // Not populated: the trace to /dev/null never touches the pages, and a
  // write that does faults them in as it goes.
  void* const area = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file_, 0);
  // A file system that cannot map its files (sysfs, some FUSE ones) refuses;
  // such a file is read like a small one.
  if (area == MAP_FAILED) return false;
  mapping_.reset(area);
  data_ = static_cast<const char*>(area);
  check_whole();
  return true;
}

char* file_contents::buffer_for(std::size_t size) {
  if (char* kept = kept_.take(size)) return kept;
  // Not zeroed first: every byte is overwritten by a read or the call fails.
  heap_ = std::make_unique_for_overwrite<char[]>(size);
  return heap_.get();
}

void file_contents::read_whole() {
  if (size_ == 0) return;
  char* const buffer = buffer_for(size_);
  read_exactly(file_, buffer, 0, size_, size_, path_);
  data_ = buffer;
}

std::string_view file_contents::copy_piece(std::size_t offset) {
  if (offset >= size_) return {};
  if (!mapped()) return bytes().substr(offset);
  if (pieces_ == nullptr) pieces_ = buffer_for(kept_bytes);
  const std::size_t count = std::min(kept_bytes, size_ - offset);
  read_exactly(file_, pieces_, offset, count, size_, path_);
  return {pieces_, count};
}

void file_contents::unmap::operator()(void* area) const noexcept { ::munmap(area, size); }

void file_contents::check_whole(std::string_view during) const {
  if (mapping_ == nullptr) return;
  if (const std::size_t found = size_now(file_, path_); found < size_)
    throw_ended(found, size_, std::string(during) + " " + path_);
}

}  // namespace quarrow
