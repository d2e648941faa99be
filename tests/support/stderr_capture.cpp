/*
 * Swaps descriptor 2 for a pipe and runs a thread that copies what arrives there both to the saved
 * descriptor and into text_, where text() and wait_for() look under mutex_.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "facilities/errors.hpp"

namespace quarrow::testing {

stderr_capture::stderr_capture() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
  if (!saved_) throw_socket_error(errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_socket_error(errno);
  read_end_ = unique_fd(ends[0]);
  // Closes when the constructor returns, so that this object keeps no write end besides descriptor
  // 2; otherwise the reader would never see the end and the destructor's join would hang.
  const unique_fd write_end(ends[1]);
  if (::dup2(write_end.get(), STDERR_FILENO) < 0) throw_socket_error(errno);
  reader_ = std::thread([this] { drain(); });
}

stderr_capture::~stderr_capture() {
  // Once standard error is the real one again, the pipe has no writer left
  // and the reader sees its end.
  ::dup2(saved_.get(), STDERR_FILENO);
  reader_.join();
}

void stderr_capture::drain() noexcept {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(read_end_.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    (void)!::write(saved_.get(), buffer.data(), static_cast<std::size_t>(got));
    // Taken only after the bytes are passed on, so a slow standard error does not hold up text()
    // or wait_for().
    const std::lock_guard lock(mutex_);
    text_.append(buffer.data(), static_cast<std::size_t>(got));
    changed_.notify_all();
  }
}

std::string stderr_capture::text() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

bool stderr_capture::wait_for(std::string_view part, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
}

}  // namespace quarrow::testing
