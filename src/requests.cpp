#include "requests.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <initializer_list>

#include "answers.hpp"
#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"
#include "file_contents.hpp"
#include "graceful_close.hpp"
#include "request_path.hpp"

namespace quarrow::handlers {
namespace {

enum class file_kind { directory, ordinary_file, special_file };

// Room for the sign image of any 64-bit number.
using number_text = std::array<char, 24>;

std::string_view decimal(std::int64_t value, number_text& text) noexcept {
  auto* const end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return {text.data(), static_cast<std::size_t>(end - text.data())};
}

// A signed image: a blank stands where a minus sign would.
std::string_view signed_image(std::int64_t value, number_text& text) noexcept {
  if (value < 0) return decimal(value, text);
  text[0] = ' ';
  auto* const end = std::to_chars(text.data() + 1, text.data() + text.size(), value).ptr;
  return {text.data(), static_cast<std::size_t>(end - text.data())};
}

// Exists means stat succeeds, following links; `info` then describes it.
bool exists(const std::string& path, struct stat& info) noexcept {
  return ::stat(path.c_str(), &info) == 0;
}

file_kind kind_of(const struct stat& info) noexcept {
  if (S_ISREG(info.st_mode)) return file_kind::ordinary_file;
  if (S_ISDIR(info.st_mode)) return file_kind::directory;
  return file_kind::special_file;
}

std::string_view name_of(file_kind kind) noexcept {
  switch (kind) {
    case file_kind::directory:
      return texts::directory_kind;
    case file_kind::ordinary_file:
      return texts::ordinary_file_kind;
    case file_kind::special_file:
      break;
  }
  return texts::special_file_kind;
}

int milliseconds_of(const timeval& limit) noexcept {
  if (limit.tv_sec == 0 && limit.tv_usec == 0) return -1;  // no limit: wait as long as it takes
  const long long milliseconds =
      static_cast<long long>(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000;
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

// A send found no room. A blocking socket has already waited in the kernel for
// its send timeout, so that is the end; a non-blocking one is waited on here,
// never polled in a loop.
void wait_writable(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) throw_socket_error(errno);
  if ((flags & O_NONBLOCK) == 0) throw_socket_error(EAGAIN);
  timeval limit{};
  socklen_t length = sizeof limit;
  if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0)
    throw_socket_error(errno);
  pollfd watched{socket, POLLOUT, 0};
  while (true) {
    const int ready = ::poll(&watched, 1, milliseconds_of(limit));
    if (ready > 0) return;  // writable, or broken: the next send tells which
    if (ready == 0) throw_socket_error(EAGAIN);
    if (errno != EINTR) throw_socket_error(errno);
  }
}

// A row that another row follows at once.
enum class row_position { last, more_follow };

// One row, in full, before anything else is written. A row that more rows
// follow is held back by the kernel until the last one (MSG_MORE), so that the
// answer leaves in as few segments, and wakes the client as few times, as its
// size allows; the bytes and their order are the same.
void send_row(int socket, std::string_view row, row_position position = row_position::last) {
  const int flags = MSG_NOSIGNAL | (position == row_position::more_follow ? MSG_MORE : 0);
  const char* next = row.data();
  std::size_t left = row.size();
  while (left > 0) {
    const ssize_t sent = ::send(socket, next, left, flags);
    if (sent >= 0) {
      next += sent;
      left -= static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_writable(socket);
    } else if (errno != EINTR) {
      throw_socket_error(errno);
    }
  }
}

// The fixed answers of handle_socket: their rows, then the close.
bool answer(unique_fd& socket, client_sending sending,
            std::initializer_list<std::string_view> rows) {
  const auto* const last = rows.end() - 1;
  for (const auto* row = rows.begin(); row != rows.end(); ++row) {
    send_row(socket.get(), *row, row == last ? row_position::last : row_position::more_follow);
  }
  trace(texts::closing_socket);
  close_gracefully(socket, sending);
  return true;
}

bool answer_unknown(unique_fd& socket, client_sending sending) {
  return answer(socket, sending, {texts::unknown_row});
}

bool answer_not_found(unique_fd& socket, client_sending sending) {
  return answer(socket, sending,
                {texts::not_found_status_row, texts::page_server_row, texts::not_found_page_row});
}

bool answer_directory(unique_fd& socket, client_sending sending) {
  return answer(socket, sending,
                {texts::ok_status_row, texts::page_server_row, texts::directory_page_row});
}

// An empty read is the client's end of file: it has nothing more to send.
client_sending sending_after(std::string_view request) noexcept {
  return request.empty() || holds_whole_head(request) ? client_sending::finished
                                                      : client_sending::maybe;
}

std::string_view receive(int socket, std::array<char, receive_buffer_size>& buffer) {
  while (true) {
    const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (received >= 0) return {buffer.data(), static_cast<std::size_t>(received)};
    if (errno != EINTR) throw_socket_error(errno);
  }
}

// Sending a file's bytes with sendfile, which has no MSG_NOSIGNAL: while it
// runs, SIGPIPE is held back on this thread, and one that a vanished client
// raised is taken off again, so that it never reaches the process. One that
// was already pending before is left as it was.
class sigpipe_held {
 public:
  sigpipe_held() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~sigpipe_held() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  sigpipe_held(const sigpipe_held&) = delete;
  sigpipe_held& operator=(const sigpipe_held&) = delete;

  // After a write that failed: a SIGPIPE it raised is taken off.
  void take_raised() const noexcept {
    if (was_pending_) return;
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool was_pending_ = false;
};

// The body of a mapped file, in full, straight from the page cache to the
// socket: the first `size` bytes of `file`. The file ending early (it shrank)
// is an error; so is a failed write, of the socket kind.
void send_file_row(int socket, int file, std::size_t size, const std::string& path) {
  const sigpipe_held held;
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t sent = ::sendfile(socket, file, &offset, size - static_cast<std::size_t>(offset));
    if (sent > 0) continue;
    if (sent == 0) {
      throw file_error("file ended after " + std::to_string(offset) + " of " +
                       std::to_string(size) + " bytes (send " + path + ")");
    }
    const int failure = errno;
    if (failure == EAGAIN || failure == EWOULDBLOCK) {
      wait_writable(socket);
    } else if (failure == EIO) {
      throw_file_error(failure, "send " + path);
    } else if (failure != EINTR) {
      held.take_raised();
      throw_socket_error(failure);
    }
  }
}

// Row 4: the file's bytes, as they are held.
void send_body(int socket, const file_contents& content, int file, const std::string& path) {
  if (content.mapped()) {
    send_file_row(socket, file, content.bytes().size(), path);
  } else {
    send_row(socket, content.bytes());
  }
}

void require_regular(const struct stat& info, const std::string& path) {
  if (!S_ISREG(info.st_mode))
    throw_file_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "not a regular file " + path);
}

// Opens the file that was found by its path. What was found may have been
// replaced since by a directory, a device or a FIFO (through a link, say):
// the opened file is looked at itself before anything is read from it.
unique_fd open_regular(const std::string& path) {
  // O_NONBLOCK changes nothing for a regular file; it only keeps a FIFO put in
  // its place since the stat from blocking the handler in open.
  unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    const int failure = errno;
    throw_file_error(failure, "open " + path);
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    const int failure = errno;
    throw_file_error(failure, "fstat " + path);
  }
  require_regular(opened, path);
  return file;
}

// The file answer, for a path whose stat is already at hand.
bool send_file(unique_fd& socket, const std::string& path, std::string_view root,
               const struct stat& info, client_sending sending) {
  require_regular(info, path);
  if (info.st_size > INT32_MAX) throw_file_error(EFBIG, "size of " + path);
  const auto size = static_cast<std::size_t>(info.st_size);
  number_text size_text;
  const std::string_view size_image = signed_image(info.st_size, size_text);

  trace(texts::file_start);
  trace({texts::path, path});
  trace({texts::file_size, size_image});
  unique_fd file = open_regular(path);
  trace(texts::file_opened);
  // The rows wait in the kernel for the body, which an empty file does not
  // have: then the empty line is the last row.
  const row_position before_body = size > 0 ? row_position::more_follow : row_position::last;
  send_row(socket.get(), texts::ok_status_row, row_position::more_follow);
  send_row(socket.get(), texts::server_row, row_position::more_follow);
  trace({texts::root_path, root, path});
  trace({texts::file_size, size_image});
  const file_contents content(file.get(), size, path);
  trace({texts::contents, content.bytes(), constants::newline});
  // A mapped file that shrank meanwhile took bytes away from under the line.
  content.check_whole();
  send_row(socket.get(), texts::header_end_row, before_body);
  send_body(socket.get(), content, file.get(), path);
  if (const int failure = file.close(); failure != 0) throw_file_error(failure, "close " + path);
  trace(texts::closed_file);
  close_gracefully(socket, sending);
  trace(texts::closed_socket);
  return true;
}

}  // namespace

bool handle_file(unique_fd& socket, const std::string& path, std::string_view root) {
  if (path.find('\0') != std::string::npos) throw_file_error(EINVAL, "path holds a NUL byte");
  struct stat info {};
  if (!exists(path, info)) {
    const int failure = errno;
    throw_file_error(failure, "stat " + path);
  }
  return send_file(socket, path, root, info, client_sending::finished);
}

bool handle_socket(unique_fd& socket, std::string_view root) {
  trace(texts::got_command);
  // Filled by the receive as far as it goes; only those bytes are read.
  std::array<char, receive_buffer_size> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  const std::string_view request = receive(socket.get(), buffer);
  number_text count_text;
  trace({texts::count_before, decimal(static_cast<std::int64_t>(request.size()), count_text),
         texts::count_after});

  const client_sending sending = sending_after(request);
  if (!is_get(request)) return answer_unknown(socket, sending);
  trace({texts::get_command, request});

  const std::string_view path = request_path(request);
  if (!is_confined(path)) return answer_not_found(socket, sending);
  // stat would read such a path only up to the NUL, and so find another file.
  if (path.find('\0') != std::string_view::npos)
    throw_file_error(EINVAL, "request path holds a NUL byte");

  std::string mapped;
  mapped.reserve(root.size() + path.size());
  mapped.append(root).append(path);
  struct stat info {};
  if (!exists(mapped, info)) return answer_not_found(socket, sending);

  const file_kind kind = kind_of(info);
  trace({texts::kind, name_of(kind)});
  if (kind == file_kind::ordinary_file) {
    trace({texts::full_path_before, mapped, texts::full_path_after});
    return send_file(socket, mapped, root, info, sending);
  }
  // A directory, or anything else that exists: its index file, if it has one.
  for (const auto name : texts::index_names) {
    const std::string index = index_path(mapped, name);
    if (exists(index, info)) return send_file(socket, index, root, info, sending);
  }
  return answer_directory(socket, sending);
}

}  // namespace quarrow::handlers
