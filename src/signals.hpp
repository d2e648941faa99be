#pragma once
// SIGINT, the server's only stop command.
//
// block_sigint() runs first in main, before any other thread exists, so every
// thread inherits SIGINT blocked; once the threads of start-up run, the main
// thread unblocks it again (unblock_sigint), so that SIGINT keeps its default
// action (the process ends at once, no trace) whenever no monitor is attached.
//
// A sigint_handler is attached for exactly its lifetime. Its constructor
// blocks SIGINT in the calling (main) thread, so from then on no thread takes
// the signal with its default action: each SIGINT stays pending until the
// monitor's signal thread reads it from a signalfd and calls handle(), which
// prints "SIGINT handled" and aborts the stored selector if that is open.
// SIGINTs that come before the thread has read the pending one merge with it.
//
// The destructor tells the signal thread to end (an eventfd), joins it and
// unblocks SIGINT in the calling thread again. The thread takes every SIGINT
// pending when it is told to end before it ends; one that comes later stays
// pending and, once unblocked, ends the process by the default action. So no
// SIGINT is lost and none leaves the process hanging.
//
// The monitor never owns the selector: the listener makes, opens and closes
// it. The listener calls release_selector() before it closes the selector;
// since handle() aborts under the same lock, an abort never overlaps the close.

#include <mutex>

#include "facilities/owner_thread.hpp"
#include "facilities/selector.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::signals {

// Makes a write that the system refuses fail instead of ending the process:
// to a pipe whose reader has gone (SIGPIPE; the write fails with EPIPE: the
// trace may lose its reader, a pager quit, `| head`), or past the file-size
// limit (SIGXFSZ; EFBIG: the trace to a file under `ulimit -f`). The server
// goes on, and the trace loses those lines. Sockets are written with
// MSG_NOSIGNAL anyway. Every other signal keeps its disposition.
void ignore_write_signals() noexcept;

// Blocks SIGINT in the calling thread; threads created afterwards inherit it.
void block_sigint();
// Lets SIGINT reach the calling thread again (its default action).
void unblock_sigint();

class sigint_handler {
 public:
  // Raises socket_error when the signalfd or the eventfd cannot be made; the
  // calling thread's mask is then as it was.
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
  // Blocks SIGINT in the thread that attaches the monitor for as long as the
  // monitor lives; first member, so the signal thread starts with it blocked
  // and the mask is restored only after everything else is gone.
  class sigint_block {
   public:
    sigint_block();
    ~sigint_block();
    sigint_block(const sigint_block&) = delete;
    sigint_block& operator=(const sigint_block&) = delete;

   private:
    bool was_blocked_ = false;
  };

  void run() noexcept;
  // Takes one pending SIGINT from the signalfd; false when none was pending.
  bool take_signal() noexcept;

  sigint_block block_;
  std::mutex mutex_;
  socket_selector* stored_selector_ = nullptr;  // guarded by mutex_
  unique_fd signals_;                           // signalfd for SIGINT
  unique_fd detach_;                            // eventfd: tells the thread to end
  owner_thread thread_;                         // last: starts once the above exist
};

}  // namespace quarrow::signals
