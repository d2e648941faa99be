// The body of a file answer held two ways, by size: read into a heap buffer,
// or mapped; either is sent with send, which copies the bytes into the
// socket, as the server does. Each iteration does what one answer does with
// its contents: open the file, take its contents, write the "Contents: " line
// to /dev/null, send the body over loopback TCP to a thread that drains it,
// close the file. The size where the mapping starts to win is where
// file_contents::default_mapped_from belongs. A third way, mapped and sent
// with sendfile (which lends the socket the page cache's pages, so that a
// file cut short in place later changes what the client reads), shows what
// the copy costs.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "facilities/errors.hpp"
#include "facilities/file_contents.hpp"
#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"

namespace {

using quarrow::file_contents;
using quarrow::unique_fd;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + quarrow::system_text(errno));
}

// A loopback TCP connection whose far end a thread reads and throws away.
class drained_connection {
 public:
  drained_connection() {
    const unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(listener.valid(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "bind");
    check(::listen(listener.get(), 1) == 0, "listen");
    check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "getsockname");
    client_ = unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(
        ::connect(client_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
        "connect");
    server_ = unique_fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    check(server_.valid(), "accept");
    drain_ = std::jthread([this] {
      std::array<char, 1 << 16> buffer;
      while (::recv(client_.get(), buffer.data(), buffer.size(), 0) > 0) {
      }
    });
  }
  ~drained_connection() { ::shutdown(server_.get(), SHUT_WR); }
  drained_connection(const drained_connection&) = delete;
  drained_connection& operator=(const drained_connection&) = delete;

  [[nodiscard]] int socket() const noexcept { return server_.get(); }

 private:
  unique_fd client_;
  unique_fd server_;
  std::jthread drain_;
};

void send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    check(sent > 0, "send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void sendfile_all(int socket, int file, std::size_t size) {
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    check(::sendfile(socket, file, &offset, size - static_cast<std::size_t>(offset)) > 0,
          "sendfile");
  }
}

std::string make_file(std::size_t size) {
  const std::filesystem::path directory =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  const std::string path =
      (directory / ("quarrow-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size)))
          .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes(size, 'q');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// state.range(0): the file size; state.range(1): 0 to read it, 1 to map it,
// 2 to map it and send the body with sendfile.
void BM_file_body(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool mapped = state.range(1) != 0;
  const bool lent = state.range(1) == 2;
  const std::string path = make_file(size);
  const unique_fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const drained_connection connection;
  const std::size_t mapped_from = mapped ? 1 : std::numeric_limits<std::size_t>::max();
  for (auto _ : state) {
    const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    check(file.valid(), "open");
    const file_contents content(file.get(), size, path, mapped_from);
    const std::string_view line[] = {"Contents: ", content.bytes(), "\r\n"};
    quarrow::write_line_to(null.get(), line);
    content.check_whole();
    if (lent) {
      sendfile_all(connection.socket(), file.get(), size);
    } else {
      send_all(connection.socket(), content.bytes());
      content.check_whole("send");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  std::filesystem::remove(path);
}
BENCHMARK(BM_file_body)
    ->ArgNames({"size", "mapped"})
    ->ArgsProduct({{1 << 10, 4 << 10, 16 << 10, 32 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20,
                    4 << 20},
                   {0, 1, 2}})
    ->UseRealTime();

}  // namespace
