#pragma once
// A trace file followed as it grows: the packaged service's
// /var/log/quarrow/trace.log, which logrotate cuts in place.
//
// Each poll() reads what the file holds past what was read before, into a
// trace_reader. It notices a file cut to zero by copytruncate (it is shorter
// than what was read, or the bytes last read are no longer where they were,
// because it has grown again past that point since the cut) and starts again
// from its beginning, passing over the hole of NUL bytes that a writer
// without O_APPEND leaves there. It notices a file moved away with another
// put in its place (logrotate without copytruncate), reads the old one to its
// end and goes on with the new one from its start.
//
// poll() never waits, and nothing it does can block: the caller decides how
// often to look. Only a regular file is read: a path that names a FIFO, a
// device or a directory is opened without waiting, if at all, and never
// read. One that becomes such a thing in place of the file (a rotation gone
// wrong, a hand's mistake) is said once (`unusable`); the view then waits
// for a regular file there, and goes on with it from its start. Reading
// starts at the end of the file, or at its start with `from_start`; a file
// that does not end in a line feed then is read from its next line on.

#include <cstdint>
#include <string>

#include "facilities/unique_fd.hpp"
#include "trace_view/trace_reader.hpp"

namespace quarrow::trace_view {

class follower {
 public:
  // Raises file_error when `path` cannot be opened or is not a regular file.
  follower(std::string path, bool from_start, trace_reader& reader);

  enum class change : std::uint8_t { none, grew, cut, replaced, unusable };
  // Reads what is new; at most `most` bytes, so that a large backlog does not
  // keep the caller from its other work. A file found cut or replaced is read
  // from its start by the next poll, so that the caller can say so first.
  change poll(std::size_t most = std::size_t{4} << 20);

  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  // After `unusable`: what the path names now ("a FIFO", "a directory"...).
  [[nodiscard]] const std::string& found_instead() const noexcept { return found_instead_; }

 private:
  // Reads from position_ on; how many bytes came.
  std::size_t read_on(std::size_t most);
  bool cut_since() const;
  bool replaced() const;
  void keep_tail();
  // The file at the path, open; empty (and found_instead_ set) when the path
  // names something else.
  unique_fd open_regular();
  change take_replacement();

  std::string path_;
  trace_reader& reader_;
  unique_fd file_;
  std::uint64_t position_ = 0;
  // The last bytes read, which stand just before position_ unless the file
  // was cut since.
  std::string tail_;
  std::string found_instead_;
  bool waiting_ = false;  // for a regular file at the path
};

}  // namespace quarrow::trace_view
