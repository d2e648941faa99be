#pragma once
// Connections that are opened and then only held: nothing is sent on them,
// so a server keeps each one waiting for a request. A few are opened at a time,
// with a pause between batches, so that a server with a short listen backlog
// accepts them as they come instead of dropping handshakes. Closed when
// destroyed.

#include <netinet/in.h>

#include <chrono>
#include <vector>

#include "facilities/unique_fd.hpp"

namespace quarrow::load {

class idle_connections {
 public:
  idle_connections(const sockaddr_in& address, unsigned count, std::chrono::milliseconds timeout);

  [[nodiscard]] unsigned open() const noexcept { return static_cast<unsigned>(sockets_.size()); }
  [[nodiscard]] unsigned failed() const noexcept { return failed_; }

 private:
  std::vector<unique_fd> sockets_;
  unsigned failed_ = 0;
};

}  // namespace quarrow::load
