// handle_socket and handle_file driven over real sockets on a temporary tree.
//
// Most cases run over an AF_UNIX SOCK_SEQPACKET pair: every send becomes one
// record, so the client sees the answer send by send, exactly as it was
// written: row by row, or all of its rows in one record when they are sent
// together (rows.hpp; the test program runs both ways). Partial sends, send timeouts and
// non-blocking sockets need a byte stream and run over a stream pair or a loopback TCP connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/file_contents.hpp"
#include "facilities/trace.hpp"
#include "facilities/unique_fd.hpp"
#include "requests/requests.hpp"
#include "requests/rows.hpp"
#include "support/patterned.hpp"
#include "support/temp_tree.hpp"
#include "support/trace_capture.hpp"

namespace quarrow::requests {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using lines = std::vector<std::string>;
using rows = std::vector<std::string>;

constexpr int read_limit_ms = 10'000;

// ------------------------------------------------------------ the client side

struct connection {
  unique_fd server;
  unique_fd client;
};

connection socket_pair(int type) {
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(system_text(errno));
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

void send_request(int client, std::string_view request) {
  if (request.empty()) return;
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
}

bool readable(int fd, int limit_ms) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, limit_ms) > 0;
}

// One record per row. With `to_end`, waits for each record (with a limit)
// until the server's end is closed; otherwise takes only what has arrived.
rows receive_rows(int client, bool to_end) {
  rows received;
  std::string buffer(1 << 16, '\0');
  while (true) {
    if (to_end && !readable(client, read_limit_ms)) {
      ADD_FAILURE() << "no end of the answer within the time limit";
      break;
    }
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(client, &message, to_end ? 0 : MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (!to_end && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ADD_FAILURE() << "recvmsg: " << system_text(errno);
      break;
    }
    EXPECT_EQ(message.msg_flags & MSG_TRUNC, 0) << "a row longer than the test buffer";
    received.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return received;
}

// All bytes of a stream until the server's end is closed.
std::string receive_stream(int client) {
  std::string received;
  char buffer[1 << 16];
  while (readable(client, read_limit_ms)) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no end of the stream within the time limit";
  return received;
}

// Whatever a stream holds now, without waiting.
std::string receive_available(int client) {
  std::string received;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  return received;
}

void set_nonblocking(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

void set_send_timeout(int fd, std::chrono::microseconds limit) {
  const timeval value{static_cast<time_t>(limit.count() / 1'000'000),
                      static_cast<suseconds_t>(limit.count() % 1'000'000)};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value), 0);
}

ino_t inode_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// ------------------------------------------------------------ expected texts

rows ok_rows(std::string_view content) {
  rows expected{"HTTP/1.0 200 OK\r\n", "Server: Quarrow 0.1\r\n", "\r\n"};
  if (!content.empty()) expected.emplace_back(content);
  return expected;
}
const rows not_found_rows{"HTTP/1.0 404 NOT FOUND\r\n", "Server: Quarrow 0.1\r\n\r\n",
                          "<html><body>404 Error</body></html>"};
const rows directory_rows{"HTTP/1.0 200 OK\r\n", "Server: Quarrow 0.1\r\n\r\n",
                          "<html><body>directory</body></html>\r\n"};
const rows unknown_rows{"Unknown\r\n"};

// The records in which an answer's rows arrive: one per row, or one for all
// of them when they are sent together.
rows as_sent(const rows& each) {
  if (!rows_gathered() || each.empty()) return each;
  std::string together;
  for (const std::string& row : each) together += row;
  return {together};
}

lines operator+(lines first, const lines& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

lines head(std::size_t count) {
  return {"Got command to execute", "Odczytano: " + std::to_string(count) + " znakow"};
}

lines get_head(std::string_view request) {
  return head(request.size()) + lines{"GET Command: " + std::string(request)};
}

// The lines of handle_file for `file` (a full path), holding `content`.
lines file_lines(std::string_view root, const std::string& file, std::string_view content) {
  const std::string size = "File size:  " + std::to_string(content.size());
  return {"Handle_File start",
          "Path:   " + file,
          size,
          "File opened",
          "Root path: " + std::string(root) + file,
          size,
          "Contents: " + std::string(content) + "\r\n",
          "Closed file",
          "Closed socket"};
}

lines ordinary_file(std::string_view root, const std::string& file, std::string_view content) {
  return lines{"Kind: ORDINARY_FILE", "Full path: '" + file + "'"} +
         file_lines(root, file, content);
}

// ------------------------------------------------------------ the site

const std::string home = "<p>home</p>\n";
// The smallest file whose contents are mapped rather than read.
const std::string mapped = testing::patterned(file_contents::default_mapped_from);
const std::string text = "plain text\r\nsecond line\n";
const std::string docs_index = "<p>docs</p>";

std::string every_byte() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

void build_site(const testing::temp_tree& tree) {
  tree.file("index.html", home);
  tree.file("file.txt", text);
  tree.file("empty", "");
  tree.file("bytes", every_byte());
  tree.file("mapped", mapped);
  tree.file("a?b=1", "query file");
  tree.file("docs/index.html", docs_index);
  tree.file("docsindex.html", "sibling of docs, never served for /docs");
  tree.file("htm/index.htm", "htm only");
  tree.file("both/index.html", "both: html");
  tree.file("both/index.htm", "both: htm");
  tree.directory("bare");
  tree.file("bareindex.html", "sibling of bare, never served for /bare");
  tree.fifo("fifo");
  tree.symlink("link", "file.txt");
  tree.symlink("dirlink", "docs");
  tree.symlink("dangling", "nowhere");
}

struct request_case {
  std::string name;
  std::string request;  // empty: the client shuts its side without sending
  rows wire;
  lines trace;
};

std::vector<request_case> site_cases(const std::string& root) {
  const auto at = [&](std::string_view relative) { return root + std::string(relative); };
  const std::string long_request = "GET /" + std::string(5000, 'x') + " HTTP/1.0\r\n\r\n";
  const std::string first_read = long_request.substr(0, 4096);
  const lines root_index = lines{"Kind: DIRECTORY"} + file_lines(root, at("/index.html"), home);
  return {
      {"root index, every line spelled out",
       "GET / HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "Server: Quarrow 0.1\r\n", "\r\n", "<p>home</p>\n"},
       {"Got command to execute", "Odczytano: 18 znakow", "GET Command: GET / HTTP/1.0\r\n\r\n",
        "Kind: DIRECTORY", "Handle_File start", "Path:   " + root + "/index.html", "File size:  12",
        "File opened", "Root path: " + root + root + "/index.html", "File size:  12",
        "Contents: <p>home</p>\n\r\n", "Closed file", "Closed socket"}},
      {"ordinary file", "GET /file.txt HTTP/1.0\r\n\r\n", ok_rows(text),
       get_head("GET /file.txt HTTP/1.0\r\n\r\n") + ordinary_file(root, at("/file.txt"), text)},
      {"HTTP/1.1 answered as 1.0", "GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n", ok_rows(text),
       get_head("GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n") +
           ordinary_file(root, at("/file.txt"), text)},
      {"index.htm when there is no index.html", "GET /htm/ HTTP/1.0\r\n", ok_rows("htm only"),
       get_head("GET /htm/ HTTP/1.0\r\n") + lines{"Kind: DIRECTORY"} +
           file_lines(root, at("/htm/index.htm"), "htm only")},
      {"index.html before index.htm", "GET /both/ HTTP/1.0\r\n", ok_rows("both: html"),
       get_head("GET /both/ HTTP/1.0\r\n") + lines{"Kind: DIRECTORY"} +
           file_lines(root, at("/both/index.html"), "both: html")},
      {"directory page", "GET /bare/ HTTP/1.0\r\n", directory_rows,
       get_head("GET /bare/ HTTP/1.0\r\n") + lines{"Kind: DIRECTORY", "Closing socket"}},
      {"directory without trailing slash: its own index, not the sibling", "GET /docs HTTP/1.0\r\n",
       ok_rows(docs_index),
       get_head("GET /docs HTTP/1.0\r\n") + lines{"Kind: DIRECTORY"} +
           file_lines(root, at("/docs/index.html"), docs_index)},
      {"directory without trailing slash and without index", "GET /bare HTTP/1.0\r\n",
       directory_rows,
       get_head("GET /bare HTTP/1.0\r\n") + lines{"Kind: DIRECTORY", "Closing socket"}},
      {"empty path: the document root's index", "GET HTTP/1.0\r\n", ok_rows(home),
       get_head("GET HTTP/1.0\r\n") + root_index},
      {"no marker: the document root", "GET /file.txt\r\n", ok_rows(home),
       get_head("GET /file.txt\r\n") + root_index},
      {"request over 4096 bytes: the marker beyond is not seen", long_request, ok_rows(home),
       head(4096) + lines{"GET Command: " + first_read} + root_index},
      {"missing file", "GET /missing HTTP/1.0\r\n", not_found_rows,
       get_head("GET /missing HTTP/1.0\r\n") + lines{"Closing socket"}},
      {"parent segment, though the file exists", "GET /docs/../file.txt HTTP/1.0\r\n",
       not_found_rows, get_head("GET /docs/../file.txt HTTP/1.0\r\n") + lines{"Closing socket"}},
      {"no leading slash, though the file exists", "GET file.txt HTTP/1.0\r\n", not_found_rows,
       get_head("GET file.txt HTTP/1.0\r\n") + lines{"Closing socket"}},
      {"query string is part of the path", "GET /file.txt?x=1 HTTP/1.0\r\n", not_found_rows,
       get_head("GET /file.txt?x=1 HTTP/1.0\r\n") + lines{"Closing socket"}},
      {"file named with a query", "GET /a?b=1 HTTP/1.0\r\n", ok_rows("query file"),
       get_head("GET /a?b=1 HTTP/1.0\r\n") + ordinary_file(root, at("/a?b=1"), "query file")},
      {"dangling symlink", "GET /dangling HTTP/1.0\r\n", not_found_rows,
       get_head("GET /dangling HTTP/1.0\r\n") + lines{"Closing socket"}},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", unknown_rows, head(19) + lines{"Closing socket"}},
      {"lower-case get", "get / HTTP/1.0\r\n", unknown_rows, head(16) + lines{"Closing socket"}},
      {"first read of two bytes", "GE", unknown_rows, head(2) + lines{"Closing socket"}},
      {"GET without its blank", "GET", unknown_rows, head(3) + lines{"Closing socket"}},
      {"empty read", "", unknown_rows, head(0) + lines{"Closing socket"}},
      {"empty file", "GET /empty HTTP/1.0\r\n", ok_rows(""),
       get_head("GET /empty HTTP/1.0\r\n") + ordinary_file(root, at("/empty"), "")},
      {"every byte value", "GET /bytes HTTP/1.0\r\n", ok_rows(every_byte()),
       get_head("GET /bytes HTTP/1.0\r\n") + ordinary_file(root, at("/bytes"), every_byte())},
      {"FIFO: treated as a directory", "GET /fifo HTTP/1.0\r\n", directory_rows,
       get_head("GET /fifo HTTP/1.0\r\n") + lines{"Kind: SPECIAL_FILE", "Closing socket"}},
      {"symlink to a file", "GET /link HTTP/1.0\r\n", ok_rows(text),
       get_head("GET /link HTTP/1.0\r\n") + ordinary_file(root, at("/link"), text)},
      {"symlink to a directory", "GET /dirlink/ HTTP/1.0\r\n", ok_rows(docs_index),
       get_head("GET /dirlink/ HTTP/1.0\r\n") + lines{"Kind: DIRECTORY"} +
           file_lines(root, at("/dirlink/index.html"), docs_index)},
  };
}

TEST(handle_socket, answers_each_request_send_by_send_and_traces_each_step) {
  const testing::temp_tree tree;
  build_site(tree);
  for (const auto& c : site_cases(tree.root())) {
    SCOPED_TRACE(c.name);
    auto pair = socket_pair(SOCK_SEQPACKET);
    send_request(pair.client.get(), c.request);
    // Done sending: the close need not wait for more of a request whose head
    // has not ended.
    ASSERT_EQ(::shutdown(pair.client.get(), SHUT_WR), 0);
    const testing::trace_capture trace;
    handle_socket(pair.server, tree.root());
    EXPECT_FALSE(pair.server) << "the socket is closed and its owner empty";
    // Reading up to the end shows that the server's end was closed.
    EXPECT_EQ(receive_rows(pair.client.get(), true), as_sent(c.wire));
    EXPECT_EQ(trace.lines(), c.trace);
  }
}

// ------------------------------------------------------------ failures

using testing::hooked_trace;

enum class error_kind { socket, socket_close, file };

struct failure_case {
  std::string name;
  std::string request;  // sent before the call (may be empty)
  bool client_closes_first = false;
  bool nonblocking_server = false;
  std::string hook_at;  // traced line (prefix) at which `hook` runs
  std::function<void(const testing::temp_tree&, connection&, rows& received)> hook;
  lines trace;
  rows wire;  // what the client got before the failure, the rows one by one
  error_kind kind;
  std::string message;  // part of the error's message
  // Where the rows sent together make a difference: every line up to the
  // contents is traced before the one send, and a failure before it leaves
  // nothing sent.
  std::optional<lines> trace_together = std::nullopt;
  std::optional<rows> wire_together = std::nullopt;
};

// The client takes what has arrived, then goes away.
void drain_and_leave(connection& pair, rows& received) {
  received = receive_rows(pair.client.get(), false);
  pair.client.reset();
}

// The client takes everything; the descriptor then vanishes under the
// server's owner, so that its close fails.
void drain_and_pull_descriptor(connection& pair, rows& received) {
  received = receive_rows(pair.client.get(), false);
  ::close(pair.server.get());
}

// The trace of a GET of the ordinary file `name` up to each step that can fail.
struct file_steps {
  lines up_to_open, up_to_read, up_to_row_3;
};

file_steps steps_of(const std::string& root, const std::string& name, std::string_view content) {
  const std::string file = root + "/" + name;
  const std::string size = "File size:  " + std::to_string(content.size());
  file_steps steps;
  steps.up_to_open = get_head("GET /" + name + " HTTP/1.0\r\n") +
                     lines{"Kind: ORDINARY_FILE", "Full path: '" + file + "'", "Handle_File start",
                           "Path:   " + file, size};
  steps.up_to_read = steps.up_to_open + lines{"File opened", "Root path: " + root + file, size};
  steps.up_to_row_3 = steps.up_to_read + lines{"Contents: " + std::string(content) + "\r\n"};
  return steps;
}

void shrink(const testing::temp_tree& tree, std::string_view name, std::size_t size) {
  std::filesystem::resize_file(tree.path(name), size);
}

std::vector<failure_case> failure_cases(const std::string& root) {
  const auto at = [&](std::string_view relative) { return root + std::string(relative); };
  const std::string get_file = "GET /file.txt HTTP/1.0\r\n";
  const auto [up_to_open, up_to_read, up_to_row_3] = steps_of(root, "file.txt", text);
  const file_steps mapped_steps = steps_of(root, "mapped", mapped);
  const std::string mapped_cut = "ended after 1000 of " + std::to_string(mapped.size()) + " bytes";
  const rows header{"HTTP/1.0 200 OK\r\n", "Server: Quarrow 0.1\r\n"};
  return {
      {"receive fails",
       "",
       false,
       true,
       "",
       nullptr,
       lines{"Got command to execute"},
       {},
       error_kind::socket,
       "[11] "},
      {"NUL byte in the path: not cut short",
       "GET /index.html\0x HTTP/1.0\r\n"s,
       false,
       false,
       "",
       nullptr,
       get_head("GET /index.html\0x HTTP/1.0\r\n"s),
       {},
       error_kind::file,
       "[22] "},
      {"index.html that is a directory",
       "GET /ixdir/ HTTP/1.0\r\n",
       false,
       false,
       "",
       nullptr,
       get_head("GET /ixdir/ HTTP/1.0\r\n") + lines{"Kind: DIRECTORY"},
       {},
       error_kind::file,
       "[21] "},
      {"file over 2147483647 bytes",
       "GET /huge HTTP/1.0\r\n",
       false,
       false,
       "",
       nullptr,
       get_head("GET /huge HTTP/1.0\r\n") +
           lines{"Kind: ORDINARY_FILE", "Full path: '" + at("/huge") + "'"},
       {},
       error_kind::file,
       "[27] "},
      {"open: file removed meanwhile",
       get_file,
       false,
       false,
       "Handle_File start",
       [](const testing::temp_tree& tree, connection&, rows&) {
         std::filesystem::remove(tree.path("file.txt"));
       },
       up_to_open,
       {},
       error_kind::file,
       "[2] "},
      {"open: a directory put in its place since the stat",
       get_file,
       false,
       false,
       "Handle_File start",
       [](const testing::temp_tree& tree, connection&, rows&) {
         std::filesystem::remove(tree.path("file.txt"));
         std::filesystem::create_directory_symlink(tree.path("docs"), tree.path("file.txt"));
       },
       up_to_open,
       {},
       error_kind::file,
       "[21] "},
      {"open: a device put in its place since the stat",
       get_file,
       false,
       false,
       "Handle_File start",
       [](const testing::temp_tree& tree, connection&, rows&) {
         std::filesystem::remove(tree.path("file.txt"));
         std::filesystem::create_symlink("/dev/zero", tree.path("file.txt"));
       },
       up_to_open,
       {},
       error_kind::file,
       "[22] "},
      {"row 1: client gone",
       get_file,
       false,
       false,
       "File opened",
       [](const testing::temp_tree&, connection& pair, rows& received) {
         drain_and_leave(pair, received);
       },
       up_to_open + lines{"File opened"},
       {},
       error_kind::socket,
       "[32] ",
       up_to_row_3},
      {"read: file shrank", get_file, false, false, "File opened",
       [](const testing::temp_tree& tree, connection&, rows&) { shrink(tree, "file.txt", 3); },
       up_to_read, header, error_kind::file, "ended after 3 of " + std::to_string(text.size()),
       std::nullopt, rows{}},
      {"map: mapped file shrank", "GET /mapped HTTP/1.0\r\n", false, false, "File opened",
       [](const testing::temp_tree& tree, connection&, rows&) { shrink(tree, "mapped", 1000); },
       mapped_steps.up_to_read, header, error_kind::file, mapped_cut + " (map ", std::nullopt,
       rows{}},
      {"row 3: mapped file shrank after its contents were traced", "GET /mapped HTTP/1.0\r\n",
       false, false, "Contents: ",
       [](const testing::temp_tree& tree, connection&, rows&) { shrink(tree, "mapped", 1000); },
       mapped_steps.up_to_row_3, header, error_kind::file, mapped_cut + " (map ", std::nullopt,
       rows{}},
      {"row 3: client gone", get_file, false, false, "Contents: ",
       [](const testing::temp_tree&, connection& pair, rows& received) {
         drain_and_leave(pair, received);
       },
       up_to_row_3, header, error_kind::socket, "[32] ", std::nullopt, rows{}},
      {"close of the socket after the file", get_file, false, false, "Closed file",
       [](const testing::temp_tree&, connection& pair, rows& received) {
         drain_and_pull_descriptor(pair, received);
       },
       up_to_row_3 + lines{"Closed file"}, ok_rows(text), error_kind::socket_close, "[9] "},
      {"close of the socket after a page", "GET /missing HTTP/1.0\r\n", false, false,
       "Closing socket",
       [](const testing::temp_tree&, connection& pair, rows& received) {
         drain_and_pull_descriptor(pair, received);
       },
       get_head("GET /missing HTTP/1.0\r\n") + lines{"Closing socket"}, not_found_rows,
       error_kind::socket_close, "[9] "},
      {"Unknown to a client gone at once",
       "",
       true,
       false,
       "",
       nullptr,
       head(0),
       {},
       error_kind::socket,
       "[32] "},
      {"404 to a client gone",
       "GET /missing HTTP/1.0\r\n",
       true,
       false,
       "",
       nullptr,
       get_head("GET /missing HTTP/1.0\r\n"),
       {},
       error_kind::socket,
       "[32] "},
      {"directory page to a client gone",
       "GET /bare/ HTTP/1.0\r\n",
       true,
       false,
       "",
       nullptr,
       get_head("GET /bare/ HTTP/1.0\r\n") + lines{"Kind: DIRECTORY"},
       {},
       error_kind::socket,
       "[32] "},
  };
}

void expect_kind(const std::exception& failure, error_kind kind) {
  switch (kind) {
    case error_kind::socket:
      EXPECT_NE(dynamic_cast<const socket_error*>(&failure), nullptr) << describe(failure);
      EXPECT_EQ(dynamic_cast<const socket_close_error*>(&failure), nullptr) << describe(failure);
      break;
    case error_kind::socket_close:
      EXPECT_NE(dynamic_cast<const socket_close_error*>(&failure), nullptr) << describe(failure);
      break;
    case error_kind::file:
      EXPECT_NE(dynamic_cast<const file_error*>(&failure), nullptr) << describe(failure);
      break;
  }
}

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator listing("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(listing), end(listing)));
}

void run_failure_case(const failure_case& c) {
  const testing::temp_tree tree;
  build_site(tree);
  tree.directory("ixdir/index.html");
  {
    // Sparse: no disk space is taken.
    const unique_fd huge(::open(tree.path("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(huge);
    ASSERT_EQ(::ftruncate(huge.get(), off_t{1} << 31), 0);
  }
  // The expected lines were made before the tree existed.
  const auto with_root = [&](std::string line) {
    for (std::size_t at; (at = line.find("{root}")) != std::string::npos;)
      line.replace(at, 6, tree.root());
    return line;
  };
  const bool together = rows_gathered();
  lines expected;
  for (const auto& line : together&& c.trace_together ? *c.trace_together : c.trace)
    expected.push_back(with_root(line));

  auto pair = socket_pair(SOCK_SEQPACKET);
  const int server = pair.server.get();
  const ino_t identity = inode_of(server);
  send_request(pair.client.get(), c.request);
  if (c.client_closes_first) pair.client.reset();
  if (c.nonblocking_server) set_nonblocking(server);
  rows received;
  bool pulled = false;
  const testing::trace_capture trace;
  std::optional<hooked_trace> hook;
  if (c.hook) {
    hook.emplace(c.hook_at, [&] {
      c.hook(tree, pair, received);
      pulled = inode_of(server) == 0;
    });
  }

  try {
    handle_socket(pair.server, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const error& failure) {
    expect_kind(failure, c.kind);
    // Left open in the caller's owner, unless the close itself failed.
    EXPECT_EQ(static_cast<bool>(pair.server), c.kind != error_kind::socket_close);
    EXPECT_THAT(failure.what(), HasSubstr(c.message));
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "unexpected error " << failure.what();
  }
  hook.reset();

  EXPECT_EQ(trace.lines(), expected);
  if (pair.client) {
    const rows later = receive_rows(pair.client.get(), false);
    received.insert(received.end(), later.begin(), later.end());
  }
  EXPECT_EQ(received, together && c.wire_together ? *c.wire_together : as_sent(c.wire));
  if (!pulled) {
    EXPECT_EQ(inode_of(server), identity) << "the socket is no longer open";
  }
}

TEST(handle_socket, a_failure_reaches_the_caller_with_nothing_more_sent_or_traced) {
  for (const auto& c : failure_cases("{root}")) {
    SCOPED_TRACE(c.name);
    const std::size_t before = open_descriptors();
    run_failure_case(c);
    // The socket pair is gone by now: whatever is left open was leaked.
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Serves `request` on a stream pair, the client reading everything on a
// thread of its own; `hook` runs when a traced line begins with `hook_at`.
struct streamed {
  std::string received;
  lines trace;
};
streamed serve_streamed(const std::string& root, const std::string& request,
                        const std::string& hook_at = {}, std::function<void()> hook = nullptr) {
  auto pair = socket_pair(SOCK_STREAM);
  send_request(pair.client.get(), request);
  streamed result;
  std::jthread reader([&] {
    result.received = receive_stream(pair.client.get());
    ::shutdown(pair.client.get(), SHUT_WR);  // done, as a client closes once it has its answer
  });
  const testing::trace_capture trace;
  {
    const hooked_trace hooked(hook_at, std::move(hook));
    handle_socket(pair.server, root);
    EXPECT_FALSE(pair.server) << "the socket is closed and its owner empty";
  }
  reader.join();
  result.trace = trace.lines();
  return result;
}

const std::string header = "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n";

TEST(handle_file, a_file_that_grew_sends_only_the_size_found_first) {
  const testing::temp_tree tree;
  build_site(tree);
  for (const auto& file : {std::pair{"file.txt", text}, std::pair{"mapped", mapped}}) {
    const std::string name = file.first;
    const std::string& content = file.second;
    SCOPED_TRACE(name);
    const std::string request = "GET /"s + name + " HTTP/1.0\r\n\r\n";
    const auto [received, trace] = serve_streamed(tree.root(), request, "File opened", [&] {
      std::ofstream grow(tree.path(name), std::ios::binary | std::ios::app);
      grow << "grown meanwhile";
    });
    EXPECT_TRUE(received == header + content) << "received " << received.size() << " bytes";
    EXPECT_EQ(trace,
              get_head(request) + ordinary_file(tree.root(), tree.root() + "/" + name, content));
  }
}

// A new version moved over the file between the look-up and the open (as an
// editor or a deployment saves it): the answer is the opened file, whole.
TEST(handle_file, a_file_replaced_since_its_stat_is_sent_whole_with_its_own_size) {
  const testing::temp_tree tree;
  build_site(tree);
  const std::string small_after = text + "and a third line, added by the new version\n";
  const std::string mapped_after = testing::patterned(3 * mapped.size() + 11);
  const std::string shorter_after = "short";
  struct replacement {
    std::string name;
    const std::string* before;
    const std::string* after;
  };
  for (const replacement& one :
       {replacement{"file.txt", &text, &small_after}, replacement{"mapped", &mapped, &mapped_after},
        replacement{"mapped", &mapped, &shorter_after}}) {
    const std::string& name = one.name;
    const std::string* before = one.before;
    const std::string* after = one.after;
    SCOPED_TRACE(name + " becomes " + std::to_string(after->size()) + " bytes");
    tree.file(name, *before);
    tree.file("new-version", *after);
    const std::string request = "GET /" + name + " HTTP/1.0\r\n\r\n";
    const auto [received, trace] = serve_streamed(tree.root(), request, "Handle_File start", [&] {
      std::filesystem::rename(tree.path("new-version"), tree.path(name));
    });
    EXPECT_TRUE(received == header + *after) << "received " << received.size() << " bytes";
    lines expected =
        get_head(request) + ordinary_file(tree.root(), tree.root() + "/" + name, *after);
    // The size found by the path comes before the open.
    expected[get_head(request).size() + 4] = "File size:  " + std::to_string(before->size());
    EXPECT_EQ(trace, expected);
  }
}

// Read below the threshold, mapped from it: the same answer and trace either way.
TEST(handle_file, sends_a_file_on_either_side_of_the_mapping_threshold_whole) {
  const testing::temp_tree tree;
  const std::size_t threshold = file_contents::default_mapped_from;
  for (const std::size_t size : {threshold - 1, threshold, threshold + 1}) {
    SCOPED_TRACE(size);
    const std::string content = testing::patterned(size);
    tree.file("f", content);
    const std::string request = "GET /f HTTP/1.0\r\n";
    const auto [received, trace] = serve_streamed(tree.root(), request);
    EXPECT_TRUE(received == header + content) << "received " << received.size() << " bytes";
    EXPECT_EQ(trace, get_head(request) + ordinary_file(tree.root(), tree.root() + "/f", content));
  }
}

// Trace lines written to a pipe the way standard output gets them (one
// writev each: the bytes are only handed to the kernel), read by a thread
// that runs `action` once it has read `act_after` bytes.
class piped_trace final : public trace_sink {
 public:
  piped_trace(std::size_t pipe_size, std::size_t act_after, std::function<void()> action) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(system_text(errno));
    reader_ = unique_fd(ends[0]);
    writer_ = unique_fd(ends[1]);
    if (::fcntl(writer_.get(), F_SETPIPE_SZ, static_cast<int>(pipe_size)) < 0)
      throw std::runtime_error(system_text(errno));
    drain_ = std::jthread([this, act_after, action = std::move(action)] {
      char buffer[1 << 16];
      bool acted = false;
      while (readable(reader_.get(), read_limit_ms)) {
        const ssize_t n = ::read(reader_.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        text_.append(buffer, static_cast<std::size_t>(n));
        if (!acted && text_.size() >= act_after) {
          action();
          acted = true;
        }
      }
      ADD_FAILURE() << "the trace did not end within the time limit";
    });
    below_ = set_trace_sink(this);
  }
  ~piped_trace() override { (void)finish(); }
  piped_trace(const piped_trace&) = delete;
  piped_trace& operator=(const piped_trace&) = delete;

  void write_line(std::span<const std::string_view> pieces) noexcept override {
    write_line_to(writer_.get(), pieces);
  }

  // Everything traced, once no more can come.
  const std::string& finish() {
    if (writer_) {
      set_trace_sink(below_);
      writer_.reset();
      drain_.join();
    }
    return text_;
  }

 private:
  unique_fd reader_, writer_;
  std::string text_;  // the drain's until finish() has joined it
  std::jthread drain_;
  trace_sink* below_ = nullptr;
};

std::string joined(const lines& traced) {
  std::string stream;
  for (const auto& line : traced) stream += line + "\n";
  return stream;
}

// The file is cut short while its "Contents: " line is on its way to a full
// pipe, past the first megabyte of a 2 MiB file. The line keeps its length (the
// file's bytes as far as they last, zero bytes for the rest), and the answer
// fails right after it: rows 1 and 2 went out (nothing, when the rows are
// sent together), row 3 does not.
TEST(handle_file, a_file_cut_short_while_its_contents_are_traced_fails_before_row_3) {
  const testing::temp_tree tree;
  constexpr std::size_t size = std::size_t{2} << 20;
  constexpr std::size_t kept = std::size_t{1} << 20;
  const std::string content = testing::patterned(size);
  tree.file("large", content);
  const file_steps steps = steps_of(tree.root(), "large", content);
  const std::string before = joined(steps.up_to_read);
  // The writer is at most a pipe ahead of the reader.
  constexpr std::size_t pipe_size = std::size_t{64} << 10;
  const std::size_t cut_when_read = before.size() + kept / 2;
  ASSERT_LT(cut_when_read + pipe_size, before.size() + kept);

  auto pair = socket_pair(SOCK_SEQPACKET);
  // Nothing reads the rows as they come: a server that went on would block.
  set_send_timeout(pair.server.get(), 5s);
  send_request(pair.client.get(), "GET /large HTTP/1.0\r\n");
  piped_trace trace(pipe_size, cut_when_read, [&] { shrink(tree, "large", kept); });
  try {
    handle_socket(pair.server, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const file_error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr("ended after " + std::to_string(kept) + " of " +
                                          std::to_string(size) + " bytes (map "));
  }
  const std::string& traced = trace.finish();
  const std::string expected =
      before + "Contents: " + content.substr(0, kept) + std::string(size - kept, '\0') + "\r\n\n";
  EXPECT_EQ(traced.size(), expected.size());
  EXPECT_TRUE(traced == expected) << "the trace differs from what was expected";
  const rows rows_1_and_2{"HTTP/1.0 200 OK\r\n", "Server: Quarrow 0.1\r\n"};
  EXPECT_EQ(receive_rows(pair.client.get(), false), rows_gathered() ? rows{} : rows_1_and_2);
  EXPECT_NE(inode_of(pair.server.get()), 0U) << "the socket is no longer open";
}

// The file is cut short while its body is on its way: the client gets some of
// the bytes the file still has, nothing past them, and the answer fails with
// nothing traced after the contents. The body sent from the mapping meets
// the cut in the send; one copied piece by piece, in the read of a piece.
TEST(handle_file, a_file_cut_short_while_its_body_is_sent_fails_with_only_its_bytes_sent) {
  const testing::temp_tree tree;
  constexpr std::size_t size = std::size_t{4} << 20;
  constexpr std::size_t kept = std::size_t{1} << 20;
  const std::string content = testing::patterned(size);
  tree.file("large", content);

  auto pair = socket_pair(SOCK_STREAM);
  send_request(pair.client.get(), "GET /large HTTP/1.0\r\n");
  std::string received;
  std::jthread client([&] {
    // Far less than `kept` is in flight when the client has read this much.
    char buffer[1 << 16];
    bool cut = false;
    while (readable(pair.client.get(), read_limit_ms)) {
      const ssize_t n = ::recv(pair.client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      if (!cut && received.size() >= header.size() + (std::size_t{64} << 10)) {
        shrink(tree, "large", kept);
        cut = true;
      }
    }
    ADD_FAILURE() << "no end of the stream within the time limit";
  });
  const testing::trace_capture trace;
  try {
    handle_socket(pair.server, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const file_error& failure) {
    EXPECT_THAT(failure.what(),
                HasSubstr("ended after " + std::to_string(kept) + " of " + std::to_string(size) +
                          " bytes (" + (rows_gathered() ? "read " : "send ")));
  }
  EXPECT_NE(inode_of(pair.server.get()), 0U) << "the socket is no longer open";
  pair.server.reset();  // the end of the stream for the client
  client.join();
  // The send meets the pages that went away, or copies the part of a page
  // that the cut zeroed: no byte past the file's new end reaches the client,
  // and it may get fewer (a socket drops the piece in which the send failed).
  const std::string answer = header + content.substr(0, kept);
  EXPECT_LE(received.size(), answer.size());
  EXPECT_GT(received.size(), header.size() + (std::size_t{64} << 10));
  EXPECT_TRUE(received == answer.substr(0, received.size()))
      << "received " << received.size() << " bytes, not a prefix of the file's";
  const lines traced = trace.lines();
  ASSERT_FALSE(traced.empty());
  EXPECT_TRUE(traced.back() == "Contents: " + content + "\r\n");
}

// The answer has gone out whole and the socket is closed, but the client has
// not read it yet when the file is cut short in place, off a page boundary.
// The client still gets the file as it was when its answer went out, with
// the clean end: its bytes were copied into the socket. (Pages lent to the
// socket from the page cache, as sendfile lends them, would show zeros from
// the cut to the end of its page, after an answer that had ended cleanly.)
TEST(handle_file, a_file_cut_short_after_its_answer_went_out_reaches_the_client_as_it_was) {
  const testing::temp_tree tree;
  const std::string content = testing::patterned(std::size_t{80} << 10);
  tree.file("mapped", content);
  auto pair = socket_pair(SOCK_STREAM);
  send_request(pair.client.get(), "GET /mapped HTTP/1.0\r\n\r\n");
  {
    const testing::trace_capture trace;
    handle_socket(pair.server, tree.root());  // the answer fits in the pair's buffers
  }
  ASSERT_FALSE(pair.server) << "the socket is closed and its owner empty";
  shrink(tree, "mapped", content.size() - 5000);
  const std::string received = receive_stream(pair.client.get());
  const std::string expected = header + content;
  const auto differs =
      std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " bytes, differing from the answer at byte "
      << (differs.first - received.begin());
}

// A client that goes away in the middle of a mapped body must give an error
// in the handler and no SIGPIPE, which would end the process, nor leave one
// pending for later.
TEST(handle_file, a_client_gone_during_a_mapped_body_is_a_socket_error_and_no_sigpipe) {
  const testing::temp_tree tree;
  const std::string content = testing::patterned(std::size_t{4} << 20);
  tree.file("large", content);
  auto pair = socket_pair(SOCK_STREAM);
  send_request(pair.client.get(), "GET /large HTTP/1.0\r\n");
  // The client leaves once part of the body has come, the rest still to send.
  std::jthread client([&] {
    std::size_t received = 0;
    char buffer[1 << 16];
    while (received < header.size() + sizeof buffer && readable(pair.client.get(), read_limit_ms)) {
      const ssize_t n = ::recv(pair.client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    pair.client.reset();
  });
  const testing::trace_capture trace;
  try {
    handle_socket(pair.server, tree.root());
    ADD_FAILURE() << "no error";
  } catch (const socket_error& failure) {
    EXPECT_THAT(failure.what(), StartsWith("[32] "));
  }
  client.join();
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  const lines traced = trace.lines();
  ASSERT_FALSE(traced.empty());
  EXPECT_THAT(traced.back(), StartsWith("Contents: "));
}

TEST(handle_file, serves_a_full_path_and_refuses_what_is_no_regular_file) {
  const testing::temp_tree tree;
  build_site(tree);
  {
    auto pair = socket_pair(SOCK_SEQPACKET);
    const testing::trace_capture trace;
    handle_file(pair.server, tree.root() + "/file.txt", tree.root());
    EXPECT_FALSE(pair.server) << "the socket is closed and its owner empty";
    EXPECT_EQ(receive_rows(pair.client.get(), true), as_sent(ok_rows(text)));
    EXPECT_EQ(trace.lines(), file_lines(tree.root(), tree.root() + "/file.txt", text));
  }
  struct row {
    std::string path;
    std::string message;
  };
  const row refused[] = {{tree.root() + "/docs", "[21] "},
                         {tree.root() + "/fifo", "[22] "},
                         {tree.root() + "/missing", "[2] "},
                         {tree.root() + "/file.txt\0x"s, "[22] "}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    auto pair = socket_pair(SOCK_SEQPACKET);
    const testing::trace_capture trace;
    try {
      handle_file(pair.server, r.path, tree.root());
      ADD_FAILURE() << "no error";
    } catch (const file_error& failure) {
      EXPECT_THAT(failure.what(), HasSubstr(r.message));
    }
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_TRUE(receive_rows(pair.client.get(), false).empty());
    EXPECT_NE(inode_of(pair.server.get()), 0U);
  }
}

// ------------------------------------------------------------ byte streams

// Large enough that no socket buffer holds it: sends come back partial.
std::string large_content() { return testing::patterned(3 << 20); }

TEST(handle_socket, sends_a_large_file_whole_over_loopback_tcp) {
  const testing::temp_tree tree;
  const std::string content = large_content();
  tree.file("large", content);

  const unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    GTEST_SKIP() << "no loopback: " << system_text(errno);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  unique_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  unique_fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);

  std::string received;
  std::jthread reader([&] {
    send_request(client.get(), "GET /large HTTP/1.0\r\n\r\n");
    received = receive_stream(client.get());
  });
  ASSERT_TRUE(readable(server.get(), read_limit_ms));
  const testing::trace_capture trace;
  handle_socket(server, tree.root());
  EXPECT_FALSE(server) << "the socket is closed and its owner empty";
  reader.join();
  EXPECT_TRUE(received == header + content) << "received " << received.size() << " bytes";
  EXPECT_EQ(trace.lines().back(), "Closed socket");
}

TEST(handle_socket, waits_on_a_non_blocking_socket_until_the_client_has_taken_everything) {
  const testing::temp_tree tree;
  const std::string content = large_content();
  tree.file("large", content);
  auto pair = socket_pair(SOCK_STREAM);
  set_nonblocking(pair.server.get());
  send_request(pair.client.get(), "GET /large HTTP/1.0\r\n\r\n");
  std::string received;
  std::jthread reader([&] { received = receive_stream(pair.client.get()); });
  const testing::trace_capture trace;
  handle_socket(pair.server, tree.root());
  EXPECT_FALSE(pair.server) << "the socket is closed and its owner empty";
  reader.join();
  EXPECT_TRUE(received == header + content) << "received " << received.size() << " bytes";
}

TEST(handle_socket, a_send_that_cannot_proceed_within_the_send_timeout_is_an_error) {
  const testing::temp_tree tree;
  const std::string content = large_content();
  tree.file("large", content);
  constexpr auto limit = 100ms;
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    auto pair = socket_pair(SOCK_STREAM);
    const int server = pair.server.get();
    set_send_timeout(server, limit);
    if (nonblocking) set_nonblocking(server);
    send_request(pair.client.get(), "GET /large HTTP/1.0\r\n");
    const testing::trace_capture trace;
    const auto started = std::chrono::steady_clock::now();
    try {
      handle_socket(pair.server, tree.root());
      ADD_FAILURE() << "no error";
    } catch (const socket_error& failure) {
      EXPECT_THAT(failure.what(), StartsWith("[11] "));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, 60s);
    // Rows 1 to 3 went out and part of row 4; nothing was traced after the
    // contents.
    ASSERT_FALSE(trace.lines().empty());
    EXPECT_THAT(trace.lines().back(), StartsWith("Contents: "));
    const std::string received = receive_available(pair.client.get());
    EXPECT_GT(received.size(), header.size());
    EXPECT_LT(received.size(), header.size() + content.size());
    EXPECT_TRUE((header + content).starts_with(received));
    EXPECT_NE(inode_of(server), 0U) << "the socket is no longer open";
  }
}

}  // namespace
}  // namespace quarrow::requests
