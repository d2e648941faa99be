// libFuzzer target: arbitrary first reads fed to handle_socket over a socket
// pair, against a small tree made once per process.
//
// Each input is written on one end of an AF_UNIX stream pair (then that end
// is shut for writing, so an empty input reads as a closed client), and
// handle_socket serves the other end. Afterwards the target checks:
// - the bytes on the wire are exactly the answer a small model of the
//   request handling predicts from the request and the tree (the file, the
//   directory page, the 404 page or "Unknown"), and nothing at all when the
//   request ends in an error;
// - a normal return closed the socket and emptied its owner, an error left
//   it open in the owner (but for a failed close of the socket itself);
// - only the server's own error types escape;
// - the process holds as many descriptors as before the input;
// - the bytes of the files placed beside the document root (reachable only
//   by escaping it) appear neither on the wire nor in the trace.
// Any violation aborts, which libFuzzer reports as a crash with the input.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "facilities/errors.hpp"
#include "facilities/file_contents.hpp"
#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"
#include "requests/requests.hpp"

namespace {

// The request handling under test.
namespace under_test = quarrow::requests;
namespace fs = std::filesystem;

constexpr std::string_view secret = "QUARROW-SECRET-9d41c7e2b0f35a86-never-served";
constexpr std::string_view file_header = "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n";
constexpr std::string_view not_found_page =
    "HTTP/1.0 404 NOT FOUND\r\nServer: Quarrow 0.1\r\n\r\n<html><body>404 Error</body></html>";
constexpr std::string_view directory_page =
    "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n<html><body>directory</body></html>\r\n";
constexpr std::string_view unknown_answer = "Unknown\r\n";
// Inputs beyond this are cut, so one write always fits the pair's buffer.
constexpr std::size_t max_input = 32 * 1024;

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 300)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    }
  }
  if (bytes.size() > 300) out += "...";
  return out;
}

[[noreturn]] void fail(std::string_view what, std::string_view request,
                       std::string_view detail = {}) {
  std::fprintf(stderr, "\n*** request fuzzer: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, "*** %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fprintf(stderr, "*** request of %zu bytes: %s\n", request.size(),
               printable(request).c_str());
  std::abort();
}

void write_file(const fs::path& at, std::string_view content) {
  fs::create_directories(at.parent_path());
  std::ofstream out(at, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", at.c_str());
    std::exit(2);
  }
}

void make_fifo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  if (::mkfifo(at.c_str(), 0644) != 0) {
    std::perror("mkfifo");
    std::exit(2);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Beside the document root: the secret files, one a plain ".." away and one
// named so that a root joined to a path without a leading "/" would reach it,
// and a public file that a link inside the root points to (links are followed
// by design, so its bytes may be served).
void place_beside_root(const fs::path& base) {
  write_file(base / "secret.txt", secret);
  write_file(base / "www.secret", secret);
  write_file(base / "wwwsecret", secret);
  write_file(base / "public.txt", "public bytes outside the root\n");
}

// Names that a path must reach exactly; bytes of every value; a file just
// over the size from which a file's contents are mapped, not read.
void place_files(const fs::path& root) {
  write_file(root / "index.html", "<html><body>home</body></html>\n");
  write_file(root / "a.txt", "alpha\r\nbeta\n");
  write_file(root / "a?b=1", "the query is part of the name\n");
  write_file(root / "sp ace.txt", "a blank in the name\n");
  write_file(root / "..hidden", "two dots and more\n");
  write_file(root / "...", "three dots\n");
  write_file(root / "empty.txt", "");
  std::string every_byte;
  for (int value = 0; value < 256; ++value) every_byte.push_back(static_cast<char>(value));
  write_file(root / "bytes.bin", every_byte);
  std::string large(quarrow::file_contents::default_mapped_from + 1, '\0');
  for (std::size_t at = 0; at < large.size(); ++at)
    large[at] = static_cast<char>(at * 7 + at / 251);
  write_file(root / "large.bin", large);
}

// Directories with and without an index, index names that are not files, and links.
void place_directories_and_links(const fs::path& base, const fs::path& root) {
  write_file(root / "docs/index.html", "<html><body>docs</body></html>\n");
  write_file(root / "docs/page.html", "<p>page</p>\n");
  write_file(root / "docs/deeper/note.txt", "deep note\n");
  write_file(root / "htm/index.htm", "<html><body>htm only</body></html>\n");
  write_file(root / "bare/sub/x.txt", "x\n");
  fs::create_directories(root / "weird/index.html");
  make_fifo(root / "fifo");
  make_fifo(root / "fifodir/index.html");
  fs::create_symlink(base / "public.txt", root / "out");
  fs::create_symlink("docs", root / "docs-link");
  fs::create_symlink(base / "no-such-file", root / "dangling");
  fs::create_symlink("loop", root / "loop");
}

// The tree: base/www is the document root, base holds what lies beside it.
struct fixture {
  std::string base;
  std::string root;

  fixture() {
    std::string pattern = (fs::temp_directory_path() / "quarrow-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    base = pattern;
    root = base + "/www";
    place_beside_root(base);
    place_files(root);
    place_directories_and_links(base, root);
  }
};

fixture* tree = nullptr;

void remove_tree() {
  if (tree == nullptr) return;
  std::error_code ignored;
  fs::remove_all(tree->base, ignored);
}

// Keeps the trace of the current input in memory instead of on standard output.
class quiet_sink final : public quarrow::trace_sink {
 public:
  void write_line(std::span<const std::string_view> pieces) noexcept override {
    try {
      std::string line;
      for (const auto piece : pieces) line += piece;
      lines.push_back(std::move(line));
    } catch (...) {
    }
  }
  std::vector<std::string> lines;
};

quiet_sink* sink = nullptr;

std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// What the wire may carry for one request, as the request handling defines it.
struct expectation {
  // Several answers are accepted only where the platform decides (a path
  // too long or a loop of links: "does not exist" or an error).
  std::vector<std::string> answers;
  bool failure_allowed = false;
  bool failure_required = false;
};

std::string_view cut_path(std::string_view request) {
  const auto marker = request.find("HTTP/1.");
  // The path runs from the byte after "GET " to the one before the blank
  // that precedes the marker.
  if (marker == std::string_view::npos || marker < 6) return {};
  return request.substr(4, marker - 5);
}

bool confined(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

enum class lookup { missing, regular, other, undecided };

lookup look_up(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    return S_ISREG(info.st_mode) ? lookup::regular : lookup::other;
  return errno == ENOENT || errno == ENOTDIR ? lookup::missing : lookup::undecided;
}

std::string join(const std::string& directory, std::string_view name) {
  if (!directory.empty() && directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

expectation answer(std::string_view bytes) { return {.answers = {std::string(bytes)}}; }

std::string file_answer(const std::string& path) {
  return std::string(file_header) + read_file(path);
}

// A directory: its first index that exists, or the directory page.
expectation expect_directory(const std::string& directory) {
  expectation result;
  for (const std::string_view name : {"index.html", "index.htm"}) {
    const std::string index = join(directory, name);
    switch (look_up(index)) {
      case lookup::missing:
        continue;
      case lookup::undecided:
        // Either not there (go on to the next name) or an error.
        result.failure_allowed = true;
        continue;
      case lookup::regular:
        result.answers.push_back(file_answer(index));
        return result;
      case lookup::other:
        // Named like an index but not a file: sending it fails before any row.
        result.failure_required = true;
        return result;
    }
  }
  result.answers.emplace_back(directory_page);
  return result;
}

expectation expect(std::string_view request, const std::string& root) {
  if (!request.starts_with("GET ")) return answer(unknown_answer);
  const auto path = cut_path(request);
  if (!confined(path)) return answer(not_found_page);
  if (path.find('\0') != std::string_view::npos) return {.failure_required = true};
  const std::string mapped = root + std::string(path);
  const lookup kind = look_up(mapped);
  if (kind == lookup::regular) return answer(file_answer(mapped));
  if (kind == lookup::other) return expect_directory(mapped);
  expectation result = answer(not_found_page);
  result.failure_allowed = kind == lookup::undecided;
  return result;
}

// Everything `fd` receives until the end of the stream.
std::string drain(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return bytes;
  }
}

// A socket pair: the client's end, and the other end in the owner that
// handle_socket takes; `server` keeps that end's number, to tell afterwards
// whether it was closed.
struct connection {
  quarrow::unique_fd client;
  quarrow::unique_fd owner;
  int server = -1;
};

// Writes the input on the client's end, then shuts that end for writing, so
// that an empty input reads as a closed client.
connection feed(const std::string& input, std::string_view request) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    fail("socketpair failed", request);
  connection c{quarrow::unique_fd(ends[0]), quarrow::unique_fd(ends[1]), ends[1]};
  const int buffer_size = 256 * 1024;
  ::setsockopt(c.client.get(), SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(c.server, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  if (!input.empty() && ::send(c.client.get(), input.data(), input.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(input.size()))
    fail("the request did not fit the socket pair", request);
  ::shutdown(c.client.get(), SHUT_WR);
  return c;
}

enum class ending {
  returned,      // normally
  raised,        // with one of the server's errors, before the close
  close_failed,  // with the error of the socket's own close
};

struct served {
  ending how = ending::returned;
  std::string failure;  // the error, described
};

// Only the server's own error types may escape.
served serve(quarrow::unique_fd& owner, std::string_view request) {
  try {
    under_test::handle_socket(owner, tree->root);
  } catch (const under_test::socket_close_error& error) {
    return {ending::close_failed, quarrow::describe(error)};
  } catch (const quarrow::error& error) {
    return {ending::raised, quarrow::describe(error)};
  } catch (const std::exception& error) {
    fail("an exception that is not one of the server's errors escaped", request, error.what());
  } catch (...) {
    fail("a non-standard exception escaped", request);
  }
  return {};
}

// A normal return closed the socket and emptied its owner; so did a failed
// close. Any other error left the socket open in its owner.
void check_ownership(const connection& c, const served& result, std::string_view request) {
  const bool held = c.owner || is_open(c.server);
  switch (result.how) {
    case ending::returned:
      if (held) fail("a normal return left the socket open", request);
      return;
    case ending::close_failed:
      if (held) fail("a failed close left the socket open", request, result.failure);
      return;
    case ending::raised:
      if (!c.owner || !is_open(c.server))
        fail("an error was raised after the socket was closed", request, result.failure);
      return;
  }
}

// The client, reading its end as the server writes (an answer may be
// larger than the socket pair holds) until the end of the stream.
class client_reader {
 public:
  explicit client_reader(int fd) : thread_([this, fd] { wire_ = drain(fd); }) {}
  // What the client received: everything up to the close, the server's own
  // or, for a socket still open, the one made here.
  std::string collect(connection& c) {
    c.owner.reset();
    thread_.join();
    c.client.reset();
    return std::move(wire_);
  }

 private:
  std::string wire_;
  std::jthread thread_;
};

// The bytes placed beside the document root are neither served nor traced.
void check_confinement(const std::string& wire, std::string_view request) {
  if (wire.find(secret) != std::string::npos)
    fail("a file outside the document root was served", request);
  // The trace echoes the request, so only a request without the bytes tells.
  if (request.find(secret) != std::string_view::npos) return;
  for (const auto& line : sink->lines)
    if (line.find(secret) != std::string::npos)
      fail("a file outside the document root was traced", request);
}

void check_trace_start(std::string_view request) {
  const auto& lines = sink->lines;
  if (lines.size() < 2 || lines[0] != "Got command to execute" ||
      lines[1] != "Odczytano: " + std::to_string(request.size()) + " znakow")
    fail("the trace does not begin with the command and the count lines", request);
}

// The wire against the model. A failed close of the socket comes after the
// whole answer; any other error comes before its first byte.
void check_answer(const std::string& wire, const served& result, std::string_view request) {
  const expectation expected = expect(request, tree->root);
  if (result.how == ending::raised) {
    if (!expected.failure_allowed && !expected.failure_required)
      fail("an error where an answer was due", request, result.failure);
    if (!wire.empty()) fail("bytes were written before an error", request, printable(wire));
    return;
  }
  if (expected.failure_required) fail("an answer where an error was due", request);
  if (std::ranges::find(expected.answers, wire) == expected.answers.end())
    fail("the wire does not carry the expected answer", request,
         "wire: " + printable(wire) +
             (expected.answers.empty() ? std::string()
                                       : " | expected: " + printable(expected.answers.front())));
}

// The last step traced: the close of a fixed answer or of a file; after an
// error, neither.
void check_trace_end(const std::string& wire, const served& result, std::string_view request) {
  const std::string_view last = sink->lines.back();
  if (result.how == ending::raised) {
    if (last == "Closing socket" || last == "Closed socket")
      fail("an error after the close was traced", request);
    return;
  }
  if (result.how == ending::close_failed) return;
  const bool file_sent = wire.starts_with(file_header) && wire != directory_page;
  if (last != (file_sent ? "Closed socket" : "Closing socket"))
    fail("the trace does not end with the close of the socket", request, printable(last));
}

void check_descriptors(std::size_t before, std::string_view request) {
  const std::size_t after = open_descriptors();
  if (after != before)
    fail("descriptors leaked", request,
         std::to_string(before) + " before, " + std::to_string(after) + " after");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fixture made;
  tree = &made;
  std::atexit(remove_tree);
  static quiet_sink quiet;
  sink = &quiet;
  quarrow::set_trace_sink(sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), std::min(size, max_input));
  const std::string_view request =
      std::string_view(input).substr(0, under_test::receive_buffer_size);
  sink->lines.clear();
  const std::size_t descriptors_before = open_descriptors();

  connection c = feed(input, request);
  client_reader reader(c.client.get());
  const served result = serve(c.owner, request);
  check_ownership(c, result, request);
  const std::string wire = reader.collect(c);

  check_confinement(wire, request);
  check_trace_start(request);
  check_answer(wire, result, request);
  check_trace_end(wire, result, request);
  check_descriptors(descriptors_before, request);
  return 0;
}
