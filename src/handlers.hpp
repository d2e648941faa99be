#pragma once
// The connection handlers: a handler thread keeps the client sockets it was
// given and serves their requests one at a time; its watcher thread waits
// until one of those sockets is readable and hands it over through `command`.
//
// A handler is created and started by its owner (the dispatcher); the
// constructor returns once the handler and its watcher run and wait for their
// `start`. The dispatcher then gives it its id through `start`, offers
// sockets through a conditional call on `handle`, and ends it through `stop`.
// The destructor joins both threads; a handler that was never stopped is
// cancelled first, without serving anything more.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "facilities/entries.hpp"
#include "facilities/selector.hpp"
#include "facilities/socket_vector.hpp"
#include "requests.hpp"

namespace quarrow::handlers {

class handler {
 public:
  explicit handler(std::string_view root = root_path);
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;
  ~handler();

 private:
  entry_owner owner_{"handler"};

 public:
  entry<std::int32_t> start{owner_, "start"};
  entry<socket_handle> handle{owner_, "handle"};
  entry<socket_handle> command{owner_, "command"};
  entry<> stop{owner_, "stop"};

 private:
  // Implementation details are the business of handlers.cpp.
  struct state;
  friend struct state;
  std::string root_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quarrow::handlers
