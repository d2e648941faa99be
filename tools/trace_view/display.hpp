#pragma once
// The output of the view: rows of text, written by a thread of its own, so
// that reading the trace never waits for the terminal.
//
// The thread that reads the trace hands over rows in batches. A terminal is
// a slow reader next to a server at full speed: when the rows waiting for it
// pass `limit` bytes, a batch that comes is left out whole (rows() says so,
// and the caller counts its lines as not shown) rather than hold up the
// reading, and with it the server. Any other output (a file, a pipe) gets
// every row, and rows() waits for room. On a terminal the last line shows
// the status, which every write puts back below the new rows.
//
// close() writes what is waiting and a last text, then ends the thread; the
// destructor does so too. A write that fails (the reader has gone) ends the
// writing: later rows are dropped.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace quarrow::trace_view {

struct display_options {
  bool terminal = false;  // a status line, and rows left out when behind
  std::size_t limit = std::size_t{64} * 1024;
};

class display {
 public:
  display(int fd, display_options options);
  ~display();
  display(const display&) = delete;
  display& operator=(const display&) = delete;

  // Takes the rows of `batch` (emptying it). False when they were left out;
  // rows that must be `kept` (the command's error lines) never are.
  bool rows(std::string& batch, bool kept = false);
  // The status line of a terminal (one line, no line feed).
  void status(std::string text);
  // Writes what waits, then `last` in place of the status line, and ends.
  void close(const std::string& last);

 private:
  void run();
  bool write_all(std::string_view bytes) noexcept;

  int fd_;
  display_options options_;
  std::mutex mutex_;
  std::condition_variable changed_;  // rows, a status or the close came
  std::condition_variable room_;     // the writer took the waiting rows
  std::string waiting_;              // guarded by mutex_
  std::string status_;               // guarded by mutex_
  bool status_changed_ = false;      // guarded by mutex_
  bool closing_ = false;             // guarded by mutex_
  bool failed_ = false;              // guarded by mutex_
  std::string last_;                 // guarded by mutex_
  std::thread writer_;
};

}  // namespace quarrow::trace_view
