// quarrow-trace as a person meets it. On the real server's trace: the
// server runs in the private namespace with its standard output piped into
// the view, serves a few requests and stops on SIGINT; the view gets a
// SIGINT too, as both do from a terminal's Ctrl-C, reads on to the end of
// the trace and closes with its summary. Every row must be in the lane of
// its thread kind, the contents and requests escaped, and the counts right.
// On saved and followed traces: a terminal as its input, a FIFO or a
// directory where a file was followed, a saved file, a terminal's width.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "support/temp_tree.hpp"
#include "view_process.hpp"

namespace quarrow::testing {
namespace {

std::string every_byte_twice() {
  std::string bytes;
  for (int round = 0; round < 2; ++round)
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

TEST_F(e2e, the_real_trace_through_the_view_shows_lanes_safe_bytes_and_counts) {
  write_file("/var/www/index.html", "<html>\x1b]0;owned\x07</html>\n");
  write_file("/var/www/bytes.bin", every_byte_twice());
  std::filesystem::create_directories("/var/www/sub");

  server_process server(executable, process_options{.output = output_mode::held});
  unique_fd trace = server.take_output();
  view_process view({.arguments = {"--lanes=prefix", "--colour=never"}, .input = trace.get()});
  trace.reset();
  ASSERT_TRUE(view.wait_for("listener   " + guide + "Waiting to accept\n", 1, patience))
      << view.output();

  for (const char* path : {"/", "/bytes.bin", "/missing", "/sub/"})
    (void)http_exchange(6666, request_for(path), patience);
  // The Arabic letter mark, in a header of the request: escaped too.
  (void)http_exchange(6666, "GET /missing HTTP/1.0\r\nX: \xD8\x9C\r\n\r\n", patience);
  ASSERT_TRUE(view.wait_for("handler    " + guide + "Clos", 5 + 2, patience)) << view.output();
  // Ctrl-C in a terminal: both get SIGINT. The view reads on to the end.
  view.signal(SIGINT);
  ASSERT_TRUE(view.wait_for("SIGINT again to stop now", 1, patience)) << view.output();
  server.signal(SIGINT);
  const auto server_status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(server_status, 0)) << describe_status(server_status);
  const auto view_status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(view_status, 0)) << describe_status(view_status);

  const std::string output = view.output();
  const std::vector<std::string> rows = rows_of(output);
  // Nothing raw: printable ASCII, the guides, the ellipses and the line
  // feeds only.
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output.compare(i, 3, "\u2502") == 0 || output.compare(i, 3, "\u2026") == 0) {
      i += 2;
      continue;
    }
    const auto byte = static_cast<unsigned char>(output[i]);
    ASSERT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\n')
        << "byte " << int{byte} << " at " << i;
  }
  // Every trace row is in the lane of a thread kind: none in `other`.
  const std::size_t summary = output.find("quarrow-trace: end of input");
  ASSERT_NE(summary, std::string::npos) << output;
  const std::vector<std::string> trace_rows = rows_of(output.substr(0, summary));
  for (const auto& row : trace_rows) {
    if (row.starts_with("quarrow-trace: SIGINT")) continue;
    const bool in_a_lane =
        row.starts_with("listener   " + guide) || row.starts_with("SIGINT     " + guide) ||
        row.starts_with("dispatcher " + guide) || row.starts_with("watcher    " + guide) ||
        row.starts_with("handler    " + guide);
    EXPECT_TRUE(in_a_lane) << row;
  }
  const line_counts expected_rows = {
      {"listener   " + guide + "start of server", 1},
      {"listener   " + guide + "Accepted", 5},
      {"listener   " + guide + "end of server", 1},
      {"SIGINT     " + guide + "SIGINT handled", 1},
      {"dispatcher " + guide + "dispatch command", 5},
      {"dispatcher " + guide + "stop command, stopping dispatcher", 1},
      {"watcher    " + guide + "start watcher", 2},
      {"watcher    " + guide + "Sending command to client handler", 5},
      {"watcher    " + guide + "exit watcher", 2},
      {"handler    " + guide + "start client handler with id: 1", 1},
      {"handler    " + guide + "Got command to execute", 5},
      {"handler    " + guide + "GET Command: GET /missing HTTP/1.0\\r\\nX: \\u{061C}\\r\\n\\r\\n",
       1},
      {"handler    " + guide + "GET Command: GET /bytes.bin HTTP/1.0\\r\\n\\r\\n", 1},
      {"handler    " + guide + "Contents: [24 bytes] <html>\\x1B]0;owned\\x07</html>\\n", 1},
      {"handler    " + guide +
           "Contents: [512 bytes] \\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0B\\x0C\\r"
           "\\x0E\\x0F\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1A\\x1B\\x1C\\x1D\\x1E"
           "\\x1F\u2026",
       1},
      {"handler    " + guide + "Closed socket", 2},
      {"handler    " + guide + "Closing socket", 3},
  };
  for (const auto& [row, times] : expected_rows)
    EXPECT_EQ(rows_equal_to(trace_rows, row), times) << row;

  EXPECT_EQ(summary_count(output, "accepted"), 5U) << output.substr(summary);
  EXPECT_EQ(summary_count(output, "queued, both handlers busy"), 0U);
  EXPECT_EQ(summary_count(output, "handed over later"), 0U);
  EXPECT_EQ(summary_count(output, "answered"), 5U);
  EXPECT_EQ(output.find("lines of no thread kind", summary), std::string::npos);
}

// The view on traces of its own, in a temporary tree: no server needed.

const std::string idle_server =
    "start of server\nBinded\nListening\nWaiting to accept\n"
    "Accepted\ndispatch command\nHandled by listener\nWaiting to accept\n";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    ASSERT_GT(written, 0) << system_text(errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The descriptor of the write end of the FIFO at `path`, once a reader has
// it open.
unique_fd writer_of(const std::string& path) {
  unique_fd writer;
  const bool opened = eventually(
      [&] {
        writer = unique_fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.valid();
      },
      patience);
  EXPECT_TRUE(opened) << "no reader opened " << path;
  return writer;
}

TEST(trace_view, follow_refuses_a_fifo_at_once_and_never_waits_for_its_writer) {
  const temp_tree tree;
  tree.fifo("trace.fifo");
  view_process view({.arguments = {"-f", tree.root() + "/trace.fifo"}});
  const auto status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 1)) << describe_status(status);
  EXPECT_NE(view.errors().find("trace.fifo is a FIFO"), std::string::npos) << view.errors();
}

struct replacement {
  const char* name;
  std::function<void(const temp_tree&)> put;  // in place of trace.log
  const char* said;
};

// Whatever the followed path becomes, the view never blocks on it and the
// first SIGINT ends it with its summary.
TEST(trace_view, follow_ends_with_its_summary_whatever_the_path_becomes) {
  const std::vector<replacement> replacements = {
      {"a FIFO", [](const temp_tree& tree) { tree.fifo("trace.log"); }, "is now a FIFO"},
      {"a directory", [](const temp_tree& tree) { tree.directory("trace.log"); },
       "is now a directory"},
  };
  for (const replacement& tried : replacements) {
    const temp_tree tree;
    tree.file("trace.log", idle_server);
    const std::string path = tree.root() + "/trace.log";
    view_process view({.arguments = {"-f", "--from-start", "--lanes=prefix", path}});
    ASSERT_TRUE(view.wait_for("listener   " + guide + "Accepted\n", 1, patience)) << tried.name;
    std::filesystem::remove(path);
    tried.put(tree);
    ASSERT_TRUE(view.wait_for(tried.said, 1, patience)) << tried.name << ": " << view.output();
    view.signal(SIGINT);
    const auto status = view.wait_exit(patience);
    EXPECT_TRUE(exited_with(status, 0)) << tried.name << ": " << describe_status(status);
    EXPECT_EQ(summary_count(view.output(), "accepted"), 1U) << tried.name << ": " << view.output();
  }
}

TEST(trace_view, a_terminal_as_input_is_told_what_to_do_and_one_ctrl_c_ends_the_view) {
  view_process view({.arguments = {"--lanes=prefix"}, .terminal = true});
  ASSERT_TRUE(eventually(
      [&] { return view.errors().find("quarrow | quarrow-trace") != std::string::npos; }, patience))
      << view.errors();
  EXPECT_NE(view.errors().find("quarrow-trace -- quarrow"), std::string::npos) << view.errors();
  view.type("\x03");
  const auto status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  EXPECT_NE(view.output().find("quarrow-trace: end of input: 0 lines"), std::string::npos)
      << view.output();
}

// The time it takes to read a saved file is not the server's: no rates,
// also for one that takes many reads.
TEST(trace_view, a_file_read_from_its_start_gets_counts_alone) {
  const temp_tree tree;
  std::string saved = idle_server;
  for (int i = 0; i < 50000; ++i)
    saved += "Accepted\nGot command to execute\nOdczytano: 0 znakow\nClosing socket\n";
  tree.file("saved.log", saved);
  view_process view({.arguments = {"--lanes=prefix", tree.root() + "/saved.log"}});
  const auto status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  const std::string output = view.output();
  const std::size_t summary = output.find("quarrow-trace: end of input");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_EQ(summary_count(output, "accepted"), 50001U);
  EXPECT_EQ(summary_count(output, "answered"), 50000U);
  EXPECT_EQ(output.find("/s", summary), std::string::npos) << output.substr(summary);
  EXPECT_EQ(output.find("read over", summary), std::string::npos) << output.substr(summary);
}

// However large --preview is, a file's contents are kept only so far.
TEST(trace_view, the_preview_of_a_large_file_is_bounded_whatever_preview_says) {
  const temp_tree tree;
  const std::size_t size = std::size_t{4} << 20;
  tree.file("large.log", "File size:  " + std::to_string(size) +
                             "\nContents: " + std::string(size, 'x') + "\r\n\nClosed file\n");
  view_process view(
      {.arguments = {"--lanes=prefix", "--preview=1000000000", tree.root() + "/large.log"}});
  const auto status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(status, 0)) << describe_status(status);
  const std::vector<std::string> rows = rows_of(view.output());
  const auto contents = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
    return row.find("Contents: [4,194,304 bytes] ") != std::string::npos;
  });
  ASSERT_NE(contents, rows.end());
  EXPECT_LE(contents->size(), std::size_t{70} << 10);
}

// The status line that a terminal shows last, of an output with status
// lines on it: after the last "\r\x1b[K", up to what follows.
std::string last_status(const std::string& output) {
  const std::string clear = "\r\x1b[K";
  const std::size_t at = output.rfind(clear);
  if (at == std::string::npos) return {};
  const std::string rest = output.substr(at + clear.size());
  return rest.substr(0, rest.find_first_of("\r\n"));
}

// Whether every figure of a status line is whole: each run of digits a
// grouped number (or a rate), each "(" closed, and the line ending in a
// figure, a ")" or the uncertainty.
bool figures_whole(const std::string& status) {
  if (status.empty() || std::count(status.begin(), status.end(), '(') !=
                            std::count(status.begin(), status.end(), ')'))
    return false;
  for (std::size_t at = status.find_first_of("0123456789"); at != std::string::npos;
       at = status.find_first_of("0123456789", at)) {
    const std::size_t end = std::min(status.find_first_not_of("0123456789,.", at), status.size());
    const std::string figure = status.substr(at, end - at);
    const bool rate = status.compare(end, 2, "/s") == 0;
    bool grouped = figure.find('.') == std::string::npos;
    const std::size_t lead = figure.find(',');
    if (lead != std::string::npos && (lead == 0 || lead > 3)) grouped = false;
    for (std::size_t comma = lead; comma != std::string::npos; comma = figure.find(',', comma + 1))
      grouped = grouped && figure.size() >= comma + 4 &&
                (comma + 4 == figure.size() || figure[comma + 4] == ',');
    if (!rate && !grouped) return false;
    at = end;
  }
  const char last = status.back();
  return (last >= '0' && last <= '9') || last == ')' || status.ends_with("uncertain") ||
         last == '?';
}

// At every width of 40 columns or more the status line fits, shortened,
// and each of its figures is whole.
TEST(trace_view, the_status_line_fits_the_terminal_and_never_cuts_a_figure) {
  std::string trace = idle_server;
  for (int i = 0; i < 12345; ++i)
    trace += "Accepted\nGot command to execute\nOdczytano: 0 znakow\nClosing socket\n";
  for (const unsigned short columns : {40, 52, 80, 100, 160}) {
    const temp_tree tree;
    tree.fifo("trace.fifo");
    view_process view(
        {.arguments = {"--lanes=prefix", "--colour=never", tree.root() + "/trace.fifo"},
         .terminal = true,
         .terminal_output = true,
         .columns = columns});
    unique_fd writer = writer_of(tree.root() + "/trace.fifo");
    ASSERT_TRUE(writer);
    ::fcntl(writer.get(), F_SETFL, 0);
    write_all(writer.get(), trace);
    // Status lines come four times a second; the one after all the lines
    // counts them all.
    ASSERT_TRUE(eventually(
        [&] { return last_status(view.output()).find("12,345") != std::string::npos; }, patience))
        << columns << ": " << last_status(view.output());
    const std::string status = last_status(view.output());
    EXPECT_LE(status.size(), columns - 3U) << columns << ": " << status;
    EXPECT_TRUE(figures_whole(status)) << columns << ": " << status;
    writer.reset();
    EXPECT_TRUE(exited_with(view.wait_exit(patience), 0));
  }
}

}  // namespace
}  // namespace quarrow::testing
