#pragma once
// Reads one HTTP response as it arrives in pieces of any size, and counts its
// body: the bytes after the empty line that ends the header. The status must
// be 200; a header that has not ended after header_limit bytes is not one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarrow::load {

class response_meter {
 public:
  static constexpr std::size_t header_limit = 64 * 1024;

  void reset() noexcept;
  void take(std::string_view bytes);

  [[nodiscard]] bool header_done() const noexcept { return header_done_; }
  // "HTTP/1.x 200" heads the response.
  [[nodiscard]] bool status_ok() const noexcept { return status_ok_; }
  [[nodiscard]] bool header_too_long() const noexcept {
    return !header_done_ && header_.size() > header_limit;
  }
  [[nodiscard]] std::uint64_t body() const noexcept { return body_; }

 private:
  std::string header_;  // until the header has ended
  bool header_done_ = false;
  bool status_ok_ = false;
  std::uint64_t body_ = 0;
};

}  // namespace quarrow::load
