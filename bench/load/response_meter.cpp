#include "response_meter.hpp"

namespace quarrow::load {
namespace {

constexpr std::string_view header_end = "\r\n\r\n";

}  // namespace

void response_meter::reset() noexcept {
  header_.clear();
  header_done_ = false;
  status_ok_ = false;
  body_ = 0;
}

void response_meter::take(std::string_view bytes) {
  if (header_done_) {
    body_ += bytes.size();
    return;
  }
  // The end of the header may straddle two pieces.
  const std::size_t from = header_.size() >= 3 ? header_.size() - 3 : 0;
  header_.append(bytes);
  const std::size_t end = header_.find(header_end, from);
  if (end == std::string::npos) return;
  header_done_ = true;
  body_ = header_.size() - (end + header_end.size());
  const std::string_view status(header_.data(), end);
  // "HTTP/1.x 200", then a blank before the reason or the line's end.
  status_ok_ = status.starts_with("HTTP/1.") && status.size() >= 12 &&
               status.substr(8, 4) == " 200" &&
               (status.size() == 12 || status[12] == ' ' || status[12] == '\r');
  header_.clear();
}

}  // namespace quarrow::load
