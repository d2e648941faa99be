#include "requests/requests.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "facilities/errors.hpp"
#include "facilities/retry.hpp"
#include "facilities/trace.hpp"
#include "requests/file_answer.hpp"
#include "requests/numbers.hpp"
#include "requests/request_path.hpp"
#include "requests/rows.hpp"
#include "requests/texts.hpp"

namespace quarrow::requests {
namespace {

enum class file_kind { directory, ordinary_file, special_file };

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

// The fixed answers of handle_socket: their rows, then the close's line.
answer_end answer(unique_fd& socket, const closing& how,
                  std::initializer_list<std::string_view> rows) {
  {
    const cut_on_failure cut(socket.get());
    if (rows_gathered()) {
      send_rows(socket.get(), std::span(rows.begin(), rows.size()));
    } else {
      const auto* const last = rows.end() - 1;
      for (const auto* row = rows.begin(); row != rows.end(); ++row) {
        send_row(socket.get(), *row, row == last ? row_position::last : row_position::more_follow);
      }
    }
  }
  trace(texts::closing_socket);
  return {socket, how, closed_line::none};
}

answer_end answer_unknown(unique_fd& socket, const closing& how) {
  return answer(socket, how, {texts::unknown_row});
}

answer_end answer_not_found(unique_fd& socket, const closing& how) {
  return answer(socket, how,
                {texts::not_found_status_row, texts::page_server_row, texts::not_found_page_row});
}

answer_end answer_directory(unique_fd& socket, const closing& how) {
  return answer(socket, how,
                {texts::ok_status_row, texts::page_server_row, texts::directory_page_row});
}

// An empty read is the client's end of file: it has nothing more to send.
client_sending sending_after(std::string_view request) noexcept {
  return request.empty() || holds_whole_head(request) ? client_sending::finished
                                                      : client_sending::maybe;
}

// The one read of the request, traced with its count.
std::string_view receive(int socket, std::array<char, receive_buffer_size>& buffer) {
  const ssize_t received =
      retry_interrupted([&] { return ::recv(socket, buffer.data(), buffer.size(), 0); });
  if (received < 0) throw_socket_error(errno);
  number_text count;
  trace({texts::count_before, decimal(received, count), texts::count_after});
  return {buffer.data(), static_cast<std::size_t>(received)};
}

// A path that names something: the file itself, the index file of a
// directory (or of anything else that is not a file), or the directory page.
answer_end answer_existing(unique_fd& socket, const std::string& mapped, std::string_view root,
                           struct stat& info, const closing& how) {
  const file_kind kind = kind_of(info);
  trace({texts::kind, name_of(kind)});
  if (kind == file_kind::ordinary_file) {
    trace({texts::full_path_before, mapped, texts::full_path_after});
    return send_file(socket, mapped, root, info, how);
  }
  for (const auto name : index_names) {
    const std::string index = index_path(mapped, name);
    if (exists(index, info)) return send_file(socket, index, root, info, how);
  }
  return answer_directory(socket, how);
}

}  // namespace

std::optional<lingering_socket> handle_file(unique_fd& socket, const std::string& path,
                                            std::string_view root) {
  return answer_file(socket, path, root).make();
}

answer_end answer_file(unique_fd& socket, const std::string& path, std::string_view root) {
  if (path.find('\0') != std::string::npos) throw_file_error(EINVAL, "path holds a NUL byte");
  struct stat info {};
  if (!exists(path, info)) {
    const int failure = errno;
    throw_file_error(failure, "stat " + path);
  }
  return send_file(socket, path, root, info, closing{});
}

std::optional<lingering_socket> handle_socket(unique_fd& socket, std::string_view root,
                                              std::chrono::milliseconds linger_for) {
  return answer_request(socket, root, linger_for).make();
}

answer_end answer_request(unique_fd& socket, std::string_view root,
                          std::chrono::milliseconds linger_for) {
  trace(texts::got_command);
  // Filled by the receive as far as it goes; only those bytes are read.
  std::array<char, receive_buffer_size> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  const std::string_view request = receive(socket.get(), buffer);
  const closing how{sending_after(request), linger_for};
  if (!is_get(request)) return answer_unknown(socket, how);
  trace({texts::get_command, request});

  const std::string_view path = request_path(request);
  if (!is_confined(path)) return answer_not_found(socket, how);
  // stat would read such a path only up to the NUL, and so find another file.
  if (path.find('\0') != std::string_view::npos)
    throw_file_error(EINVAL, "request path holds a NUL byte");
  std::string mapped;
  mapped.reserve(root.size() + path.size());
  mapped.append(root).append(path);
  struct stat info {};
  if (!exists(mapped, info)) return answer_not_found(socket, how);
  return answer_existing(socket, mapped, root, info, how);
}

}  // namespace quarrow::requests
