#pragma once
// Sole owner of one descriptor: closes it when destroyed. Move-only.

#include <utility>

namespace quarrow {

class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor, ignoring the result (for error paths).
  void reset() noexcept;
  // Closes the descriptor and reports a failure as errno (0 on success).
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quarrow
