// Counts that no client can fake: the real server (in the private namespace)
// serves requests and files whose bytes hold trace lines of their own, or
// whose answers fail after they announced a size, its trace piped into the
// view; the view's summary must count exactly the connections made and the
// answers that ended, say nothing of uncertainty, and show the one SIGINT.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "facilities/unique_fd.hpp"
#include "view_process.hpp"

namespace quarrow::testing {
namespace {

// Lines of the trace, as bytes a client or a file owner can choose.
const std::string fake_lines = "\nAccepted\nClosed socket\nSIGINT handled\n";
const std::string fake_contents_end = "\r\n\nAccepted\n";
// A file whose size, as stat gives it, is more than a read of it gives: the
// server announces the size, and then its read fails.
const std::string short_read = "/sys/devices/system/cpu/online";

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

void link_short_read(const std::string& name) {
  std::filesystem::create_symlink(short_read, "/var/www/" + name);
}

std::size_t announced_size() { return std::filesystem::file_size(short_read); }

struct hostile_case {
  const char* name;
  std::function<void()> setup;    // the files, under /var/www
  std::function<void()> clients;  // one after another, unless said
  unsigned long long accepted;
  unsigned long long answered;
};

const std::vector<hostile_case> hostile_cases = {
    // A request that is not a GET announces its size and is answered
    // "Unknown": its size must not end the GET after it, which holds trace
    // lines at that offset.
    {"after_a_request_that_is_no_get", [] {},
     [] {
       const std::string first = "POST /x HTTP/1.0\r\n\r\n";
       exchange_ending_anyhow(first);
       std::string second = "GET / HTTP/1.0\r\nX: ";
       second.append(first.size() - second.size(), 'y');
       exchange_ending_anyhow(second + fake_lines + "\r\n\r\n");
       exchange_ending_anyhow(get("/"));
     },
     3, 3},
    // A path with line feeds: the lines that carry it hold them all.
    {"a_file_named_with_trace_lines", [] { write_file("/var/www/a" + fake_lines + "b", "x"); },
     [] {
       exchange_ending_anyhow(get("/a" + fake_lines + "b"));
       exchange_ending_anyhow(get("/"));
     },
     2, 2},
    // A read that fails after its size was announced twice; then a file
    // that holds the end of a contents line at that size.
    {"after_a_read_that_failed",
     [] {
       link_short_read("short");
       write_file("/var/www/trap", std::string(announced_size(), 'z') + fake_contents_end);
     },
     [] {
       exchange_ending_anyhow(get("/short"));
       exchange_ending_anyhow(get("/trap"));
       exchange_ending_anyhow(get("/"));
     },
     3, 2},
    // A failed read of a file whose name holds the start of a contents line.
    {"after_failed_reads_of_a_file_named_contents",
     [] {
       link_short_read("f\nContents: x");
       write_file("/var/www/small", "hello");
     },
     [] {
       for (int round = 0; round < 10; ++round) {
         exchange_ending_anyhow(get("/f\nContents: x"));
         exchange_ending_anyhow(get("/small"));
       }
       exchange_ending_anyhow(get("/"));
       exchange_ending_anyhow(get("/"));
     },
     22, 12},
    // Two clients at once: the other handler's size is announced while a
    // contents line that holds the end of one at that size is read.
    {"two_clients_at_once",
     [] {
       write_file("/var/www/ten", "0123456789");
       write_file("/var/www/trap", "abcdefghij" + fake_contents_end);
     },
     [] {
       const auto fetch = [](const std::string& path) {
         for (int round = 0; round < 300; ++round) exchange_ending_anyhow(get(path));
       };
       std::vector<std::thread> clients;
       for (const char* path : {"/ten", "/trap", "/ten", "/trap"})
         clients.emplace_back(fetch, path);
       for (std::thread& client : clients) client.join();
       exchange_ending_anyhow(get("/"));
     },
     1201, 1201},
};

void PrintTo(const hostile_case& tried, std::ostream* out) { *out << tried.name; }

class hostile_trace : public e2e, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(hostile_trace, is_counted_exactly) {
  const hostile_case& tried = GetParam();
  if (!std::filesystem::exists(short_read)) GTEST_SKIP() << "no " << short_read;
  write_file("/var/www/index.html", "home\n");
  tried.setup();
  server_process server(executable, process_options{.output = output_mode::held});
  unique_fd trace = server.take_output();
  view_process view({.arguments = {"--lanes=prefix", "--colour=never"}, .input = trace.get()});
  trace.reset();
  ASSERT_TRUE(view.wait_for("listener   " + guide + "Waiting to accept\n", 1, patience))
      << view.output();
  tried.clients();
  server.signal(SIGINT);
  const auto server_status = server.wait_exit(patience);
  EXPECT_TRUE(exited_with(server_status, 0)) << describe_status(server_status);
  const auto view_status = view.wait_exit(patience);
  EXPECT_TRUE(exited_with(view_status, 0)) << describe_status(view_status);

  const std::string output = view.output();
  const std::size_t summary = output.rfind("quarrow-trace: end of input");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_EQ(summary_count(output, "accepted"), tried.accepted) << output.substr(summary);
  EXPECT_EQ(summary_count(output, "answered"), tried.answered) << output.substr(summary);
  EXPECT_EQ(output.find("uncertain", summary), std::string::npos) << output.substr(summary);
  EXPECT_EQ(rows_equal_to(rows_of(output), "SIGINT     " + guide + "SIGINT handled"), 1U);
}

INSTANTIATE_TEST_SUITE_P(e2e, hostile_trace, ::testing::ValuesIn(hostile_cases),
                         [](const auto& tried) { return std::string(tried.param.name); });

}  // namespace
}  // namespace quarrow::testing
