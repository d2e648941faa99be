#pragma once
// SIGINT, the server's only stop command.
//
// block_sigint() runs first in main, before any other thread exists, so every
// thread inherits SIGINT blocked; the main thread then unblocks it again, so
// that SIGINT keeps its default action (the process ends at once) whenever no
// monitor is attached. A sigint_handler is attached for its lifetime: its
// signal thread takes each SIGINT and calls handle(), which prints
// "SIGINT handled" and aborts the stored selector if that is open.

#include <mutex>
#include <thread>

#include "facilities/selector.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::signals {

// Blocks SIGINT in the calling thread; threads created afterwards inherit it.
void block_sigint();
// Lets SIGINT reach the calling thread again (its default action).
void unblock_sigint();

class sigint_handler {
 public:
  sigint_handler();
  sigint_handler(const sigint_handler&) = delete;
  sigint_handler& operator=(const sigint_handler&) = delete;
  ~sigint_handler();

  // Stores the listener's selector; SIGINT aborts it from now on when open.
  void selector(socket_selector& target);
  // Forgets the selector, so no abort overlaps the listener closing it.
  void release_selector();
  // What one SIGINT does.
  void handle();

 private:
  std::mutex mutex_;
  socket_selector* stored_selector_ = nullptr;  // guarded by mutex_
  unique_fd signals_;                           // signalfd for SIGINT
  unique_fd detach_;                            // eventfd: tells the thread to end
  std::thread thread_;                          // last: starts once the above exist
};

}  // namespace quarrow::signals
