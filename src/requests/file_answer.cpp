#include "requests/file_answer.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "constants.hpp"
#include "facilities/errors.hpp"
#include "facilities/file_contents.hpp"
#include "facilities/trace.hpp"
#include "requests/numbers.hpp"
#include "requests/rows.hpp"
#include "requests/texts.hpp"

namespace quarrow::requests {
namespace {

void require_regular(const struct stat& info, const std::string& path) {
  if (!S_ISREG(info.st_mode))
    throw_file_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "not a regular file " + path);
}

// Opens the file that was found by its path, and tells what it found open in
// `opened`. What was found may have been replaced since by a directory, a
// device or a FIFO (through a link, say): the opened file is looked at itself
// before anything is read from it.
unique_fd open_regular(const std::string& path, struct stat& opened) {
  // O_NONBLOCK changes nothing for a regular file; it only keeps a FIFO put in
  // its place since the stat from blocking the handler in open.
  unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    const int failure = errno;
    throw_file_error(failure, "open " + path);
  }
  if (::fstat(file.get(), &opened) != 0) {
    const int failure = errno;
    throw_file_error(failure, "fstat " + path);
  }
  require_regular(opened, path);
  return file;
}

bool same_file(const struct stat& one, const struct stat& other) noexcept {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Row 4, the file's bytes, in one send: copied into the socket as it takes
// them. (sendfile would lend it the page cache's own pages instead, and a
// file cut short in place after the last send, while its client had not
// read it all, would show zeros from the cut to the end of that page, after
// an answer that had ended cleanly.) A mapped file that shrank during the
// send is an error: where its pages were gone the send failed, and where the
// cut zeroed the rest of a page it copied zeros. A body read into memory is
// short (below the size that is mapped) and goes out without the cork, which
// only a long one needs.
void send_body(int socket, const file_contents& content) {
  if (!content.mapped()) return send_row(socket, content.bytes());
  try {
    send_long_row(socket, content.bytes());
  } catch (const socket_error& failure) {
    if (failure.error_number() == EFAULT) content.check_whole("send");
    throw;
  }
  content.check_whole("send");
}

// The rows `head` and after them the body, the bytes of the file copied
// (see send_body): a body read whole in the same send as the rows; a mapped
// one copied from the file a piece at a time into the kept buffer, its
// first piece in the same send as the rows, corked throughout. The copies
// are taken as the pieces are read, so a file that shrinks meanwhile ends
// the answer with an error when a piece finds its end, and later changes
// reach no client.
void send_with_body(int socket, file_contents& content, std::span<const std::string_view> head) {
  std::array<std::string_view, most_rows_at_once> rows{};
  if (head.size() >= rows.size()) throw std::length_error("too many rows before the body");
  std::copy(head.begin(), head.end(), rows.begin());
  const auto with = [&](std::string_view body) {
    rows[head.size()] = body;
    return std::span<const std::string_view>(rows.data(), head.size() + 1);
  };
  if (!content.mapped()) {
#ifdef QUARROW_SEEDED_FAULT_SHORT_BELOW_MAPPING
    // Seeded fault (a test build only): a body read within a page of where
    // mapping starts loses its last byte.
    if (content.bytes().size() > file_contents::default_mapped_from - 4096)
      return send_rows(socket, with(content.bytes().substr(0, content.bytes().size() - 1)));
#endif
    return send_rows(socket, with(content.bytes()));
  }
  const whole_segments corked(socket);
  const std::size_t size = content.bytes().size();
  std::string_view piece = content.copy_piece(0);
  send_rows(socket, with(piece));
  for (std::size_t sent = piece.size(); sent < size; sent += piece.size()) {
    piece = content.copy_piece(sent);
    send_row(socket, piece);
  }
}

// The size as the trace shows it, checked against what the answer can hold.
std::size_t size_of(const struct stat& info, const std::string& path) {
  require_regular(info, path);
  if (info.st_size > INT32_MAX) throw_file_error(EFBIG, "size of " + path);
  return static_cast<std::size_t>(info.st_size);
}

// The file of an answer, open, and the size the answer sends.
struct answered_file {
  unique_fd file;
  std::size_t size;
};

// Up to "File opened". The size found by the path is the size sent, also
// when the file has grown since; but a file put in its place since (a new
// version moved over it) is sent whole, with its own size.
answered_file open_answered(const std::string& path, const struct stat& info) {
  std::size_t size = size_of(info, path);
  number_text found;
  trace(texts::file_start);
  trace({texts::path, path});
  trace({texts::file_size, signed_image(info.st_size, found)});
  struct stat opened {};
  unique_fd file = open_regular(path, opened);
  if (!same_file(info, opened)) size = size_of(opened, path);
  trace(texts::file_opened);
  return {std::move(file), size};
}

// The "Root path: " line and the second size line.
void trace_root_and_size(const answered_file& answered, const std::string& path,
                         std::string_view root) {
  number_text size_text;
  trace({texts::root_path, root, path});
  trace({texts::file_size, signed_image(static_cast<std::int64_t>(answered.size), size_text)});
}

void trace_contents(const file_contents& content) {
  if (!content.mapped()) {
    // A copy: gathered with the other lines when it fits, like any line.
    trace({texts::contents, content.bytes(), constants::newline});
    return;
  }
  // Never copied: the bytes may be a mapping that a shrinking file takes away.
  trace(texts::contents, mapped_piece{content.bytes()}, constants::newline);
  // A mapped file that shrank meanwhile took bytes away from under the line.
  content.check_whole();
}

// The four rows, each a send of its own, with the trace between them. A
// failure from the first row on cuts the connection.
void send_rows_one_by_one(int socket, const answered_file& answered, const std::string& path,
                          std::string_view root) {
  const cut_on_failure cut(socket);
  send_row(socket, texts::ok_status_row, row_position::more_follow);
  send_row(socket, texts::server_row, row_position::more_follow);
  trace_root_and_size(answered, path, root);
  const file_contents content(answered.file.get(), answered.size, path);
  trace_contents(content);
  // The rows wait in the kernel for the body, which an empty file does not
  // have: then the empty line is the last row.
  send_row(socket, texts::header_end_row,
           answered.size > 0 ? row_position::more_follow : row_position::last);
  send_body(socket, content);
}

// The same bytes in as few sends as the body allows (one, unless the file is
// long), once the trace has shown every step up to the contents: the lines
// that stand between the rows come out before all of them. A failure of the
// file before the first send leaves nothing sent; any later failure cuts the
// connection. The file is closed after the send, as when each row is a send
// of its own, so that a failed send never follows "Closed file".
void send_rows_together(int socket, const answered_file& answered, const std::string& path,
                        std::string_view root) {
  const cut_on_failure cut(socket);
  trace_root_and_size(answered, path, root);
  file_contents content(answered.file.get(), answered.size, path);
  trace_contents(content);
  const std::array<std::string_view, 3> head{texts::ok_status_row, texts::server_row,
                                             texts::header_end_row};
  send_with_body(socket, content, head);
}

}  // namespace

answer_end send_file(unique_fd& socket, const std::string& path, std::string_view root,
                     const struct stat& info, const closing& how) {
  answered_file answered = open_answered(path, info);
  if (rows_gathered()) {
    send_rows_together(socket.get(), answered, path, root);
  } else {
    send_rows_one_by_one(socket.get(), answered, path, root);
  }
  if (const int failure = answered.file.close(); failure != 0)
    throw_file_error(failure, "close " + path);
  trace(texts::closed_file);
  return {socket, how, closed_line::traced};
}

}  // namespace quarrow::requests
