#include "facilities/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quarrow {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void unique_fd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int unique_fd::close() noexcept {
  if (fd_ < 0) return 0;
  // On Linux the descriptor is gone even when close fails, so it is never retried.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

}  // namespace quarrow
