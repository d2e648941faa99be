#include "requests.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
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
#include <memory>
#include <new>

#include "answers.hpp"
#include "facilities/trace.hpp"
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

// The one buffer that holds a whole file, exactly its size. A small one comes
// from the heap. A large one is a private anonymous mapping whose pages are
// asked to be huge: faulting in and freeing 4 KiB pages one by one is a large
// share of the time a large answer takes otherwise. Either way the
// memory goes back to the system as soon as the answer is sent, so a handler
// at rest holds nothing of it.
class content_buffer {
 public:
  explicit content_buffer(std::size_t size) : size_(size) {
    if (size < mapped_from) {
      if (size > 0) heap_ = std::make_unique_for_overwrite<char[]>(size);
      data_ = heap_.get();
      return;
    }
    // Room to start the buffer on a huge-page boundary, so that all of it can
    // be backed by huge pages; the pages never touched cost nothing.
    const std::size_t whole_pages = (size + huge_page - 1) / huge_page * huge_page;
    mapped_size_ = whole_pages + huge_page;
    void* const area =
        ::mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<char*>(area);
    const auto address = reinterpret_cast<std::uintptr_t>(mapped_);
    data_ = mapped_ + ((huge_page - address % huge_page) % huge_page);
    // Only advice: without huge pages the buffer works all the same.
    (void)::madvise(data_, whole_pages, MADV_HUGEPAGE);
  }
  ~content_buffer() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
  }
  content_buffer(const content_buffer&) = delete;
  content_buffer& operator=(const content_buffer&) = delete;

  [[nodiscard]] char* data() const noexcept { return data_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

 private:
  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  static constexpr std::size_t mapped_from = std::size_t{4} << 20;

  std::size_t size_;
  std::unique_ptr<char[]> heap_;
  char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  char* data_ = nullptr;
};

// Exactly `size` bytes from the start of `file`: a short read is continued, an
// early end of file (the file shrank) is an error, and whatever the file has
// grown by since its size was taken is left unread.
void read_exactly(int file, char* buffer, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(file, buffer + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      throw file_error("file ended after " + std::to_string(done) + " of " + std::to_string(size) +
                       " bytes (read " + path + ")");
    } else if (const int failure = errno; failure != EINTR) {
      throw_file_error(failure, "read " + path);
    }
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
  // Not zeroed first: every byte is overwritten by the read or the call fails.
  const content_buffer content(size);
  read_exactly(file.get(), content.data(), size, path);
  const std::string_view body = content.view();
  trace({texts::contents, body, constants::newline});
  send_row(socket.get(), texts::header_end_row, before_body);
  send_row(socket.get(), body);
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
