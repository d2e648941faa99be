#include "facilities/trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "support/patterned.hpp"
#include "support/stdout_pipe.hpp"
#include "support/temp_tree.hpp"
#include "support/trace_capture.hpp"

namespace {

using quarrow::mapped_piece;
using quarrow::unique_fd;
using quarrow::testing::read_some;
using quarrow::testing::stdout_on_pipe;

struct piece_case {
  std::vector<std::string_view> pieces;
  std::string line;
};

TEST(write_line_to, sends_the_pieces_and_the_line_feed_in_one_write) {
  int ends[2];
  // A packet socket keeps the bounds of each write: one read is one write.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const unique_fd writer(ends[0]), reader(ends[1]);
  const std::vector<piece_case> cases = {
      {{"start of server"}, "start of server\n"},
      {{"Odczytano ", "12", " znakow"}, "Odczytano 12 znakow\n"},
      {{"", "id ", "", "1"}, "id 1\n"},
      {{}, "\n"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, "abcdefghijk\n"},
  };
  for (const auto& c : cases) {
    quarrow::write_line_to(writer.get(), c.pieces);
    EXPECT_EQ(read_some(reader), c.line);
  }
}

TEST(trace, passes_each_line_in_pieces_to_the_installed_sink_at_once) {
  quarrow::testing::trace_capture capture;
  quarrow::trace({"Socket count: ", "3"});
  quarrow::trace("exit watcher");
  quarrow::trace("Contents: ", mapped_piece{"abc"}, "\r\n");
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre("Socket count: 3", "exit watcher", "Contents: abc\r\n"));
}

// Line `i` of thread `t`: its numbers, then a fill of the thread's letter
// whose length varies, now and then past what a thread gathers.
std::string fill_of(int t, int i) {
  const std::size_t length = i % 9 == 0 ? 20000 : static_cast<std::size_t>(i * 397 % 3000);
  return std::string(length, static_cast<char>('a' + t));
}

// Several threads trace at once, each flushing now and then, with long lines
// and mapped ones among the others: every line arrives whole, and each
// thread's in the order it traced them.
TEST(trace, lines_of_several_threads_arrive_whole_and_each_thread_s_in_order) {
  constexpr int threads = 4;
  constexpr int lines_each = 60;
  std::string output;
  {
    stdout_on_pipe redirected;
    std::string drain_failure;
    std::thread drain([&] {
      try {
        for (std::string data; !(data = read_some(redirected.reader())).empty();) output += data;
      } catch (const std::exception& failure) {
        drain_failure = failure.what();
      }
    });
    std::latch go(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&go, t] {
        go.arrive_and_wait();
        for (int i = 0; i < lines_each; ++i) {
          const std::string number = std::to_string(t) + " " + std::to_string(i) + " ";
          const std::string fill = fill_of(t, i);
          if (i % 11 == 0) {
            quarrow::trace(number, mapped_piece{fill}, "");
          } else {
            quarrow::trace({number, fill});
          }
          if (i % 7 == 0) quarrow::flush_trace();
        }
      });
    }
    for (auto& writer : writers) writer.join();
    redirected.restore();
    drain.join();
    ASSERT_EQ(drain_failure, "");
  }

  std::istringstream stream(output);
  std::map<int, int> next;  // of each thread, the line expected next
  for (std::string line; std::getline(stream, line);) {
    int t = -1, i = -1;
    std::istringstream numbers(line);
    numbers >> t >> i;
    ASSERT_TRUE(t >= 0 && t < threads && i >= 0) << "mixed line starting " << line.substr(0, 40);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    EXPECT_TRUE(line == std::to_string(t) + " " + std::to_string(i) + " " + fill_of(t, i))
        << "mixed line starting " << line.substr(0, 40);
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines_each) << "thread " << t;
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
}

// A file mapped read-only for the life of the object, as a large file's
// contents are.
class mapped_file {
 public:
  mapped_file(const std::filesystem::path& path, std::size_t size)
      : file_(::open(path.c_str(), O_RDWR | O_CLOEXEC)), size_(size) {
    if (!file_) throw std::runtime_error("open");
    area_ = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file_.get(), 0);
    if (area_ == MAP_FAILED) throw std::runtime_error("mmap");
  }
  ~mapped_file() { ::munmap(area_, size_); }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(area_), size_}; }
  void shrink_to(std::size_t size) const {
    if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0)
      throw std::runtime_error("ftruncate");
  }

 private:
  unique_fd file_;
  std::size_t size_;
  void* area_ = nullptr;
};

// The file is cut short while its line is on its way to a full pipe: the
// bytes past the new end are gone from the mapping before the writer gets to
// them. The line keeps the length it was given: the file's bytes as far as
// it still has them, zero bytes for the rest; the line gathered before it
// comes first and the next line follows it whole, and nothing crashes. Cut
// at a page boundary and inside a page.
TEST(trace, a_line_from_a_file_that_shrinks_while_it_is_written_keeps_its_length) {
  constexpr std::size_t size = std::size_t{1} << 20;
  constexpr std::size_t pipe_size = std::size_t{64} << 10;
  // The writer is at most a pipe ahead of the reader: when the reader has
  // seen `cut_after` bytes, nothing from `kept` on has been written yet.
  constexpr std::size_t cut_after = std::size_t{128} << 10;
  const quarrow::testing::temp_tree tree;
  const std::string content = quarrow::testing::patterned(size);
  for (const std::size_t kept : {std::size_t{512} << 10, (std::size_t{512} << 10) + 100}) {
    SCOPED_TRACE(kept);
    ASSERT_LT(cut_after + pipe_size, kept);
    tree.file("f", content);
    const mapped_file mapped(tree.path("f"), size);
    std::string output;
    {
      stdout_on_pipe redirected;
      ASSERT_GE(::fcntl(redirected.reader().get(), F_SETPIPE_SZ, static_cast<int>(pipe_size)), 0);
      std::string drain_failure;
      std::thread drain([&] {
        try {
          bool cut = false;
          for (std::string data; !(data = read_some(redirected.reader())).empty();) {
            output += data;
            if (!cut && output.size() >= cut_after) {
              mapped.shrink_to(kept);
              cut = true;
            }
          }
        } catch (const std::exception& failure) {
          drain_failure = failure.what();
        }
      });
      std::thread writer([&] {
        quarrow::trace("File size:  1048576");
        quarrow::trace("Contents: ", mapped_piece{mapped.bytes()}, "\r\n");
        quarrow::trace("Closed file");
      });
      writer.join();
      redirected.restore();
      drain.join();
      ASSERT_EQ(drain_failure, "");
    }
    const std::string expected = "File size:  1048576\nContents: " + content.substr(0, kept) +
                                 std::string(size - kept, '\0') + "\r\n\nClosed file\n";
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected)
        << "differs first at byte "
        << std::mismatch(output.begin(), output.end(), expected.begin()).first - output.begin();
  }
}

// Standard output on a packet socket, which keeps the bounds of each write,
// for the life of the object.
class stdout_on_packets {
 public:
  stdout_on_packets() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    reader_ = unique_fd(ends[0]);
    const unique_fd writer(ends[1]);
    quarrow::flush_trace();
    saved_ = unique_fd(::dup(STDOUT_FILENO));
    if (!saved_ || ::dup2(writer.get(), STDOUT_FILENO) != STDOUT_FILENO)
      throw std::runtime_error("dup2");
    previous_ = quarrow::set_trace_sink(nullptr);
  }
  ~stdout_on_packets() {
    quarrow::flush_trace();
    quarrow::set_trace_sink(previous_);
    ::dup2(saved_.get(), STDOUT_FILENO);
  }
  stdout_on_packets(const stdout_on_packets&) = delete;
  stdout_on_packets& operator=(const stdout_on_packets&) = delete;

  // The writes that have arrived, one each, without waiting.
  [[nodiscard]] std::vector<std::string> writes() const {
    std::vector<std::string> taken;
    pollfd ready{reader_.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1) {
      std::string packet(1 << 17, '\0');
      const ssize_t n = ::recv(reader_.get(), packet.data(), packet.size(), 0);
      if (n <= 0) break;
      packet.resize(static_cast<std::size_t>(n));
      taken.push_back(std::move(packet));
    }
    return taken;
  }

 private:
  unique_fd reader_, saved_;
  quarrow::trace_sink* previous_ = nullptr;
};

// Gathered, the lines before a mapped one leave with it, in one write, the
// moment it is traced; written line by line, each leaves as it is traced.
TEST(trace, a_mapped_line_goes_out_at_once_with_the_lines_gathered_before_it) {
  const quarrow::testing::temp_tree tree;
  const std::string content = quarrow::testing::patterned(3 * 4096 + 5);
  tree.file("f", content);
  const mapped_file mapped(tree.path("f"), content.size());
  const stdout_on_packets out;
  quarrow::trace("Root path: /r");
  quarrow::trace({"File size: ", " 12293"});
  const std::vector<std::string> before = out.writes();
  quarrow::trace("Contents: ", mapped_piece{mapped.bytes()}, "\r\n");
  const std::vector<std::string> after = out.writes();
  const std::string contents_line = "Contents: " + content + "\r\n\n";
  if (quarrow::trace_gathering()) {
    EXPECT_THAT(before, ::testing::IsEmpty());
    ASSERT_EQ(after.size(), 1U);
    EXPECT_TRUE(after[0] == "Root path: /r\nFile size:  12293\n" + contents_line);
  } else {
    EXPECT_THAT(before, ::testing::ElementsAre("Root path: /r\n", "File size:  12293\n"));
    ASSERT_EQ(after.size(), 1U);
    EXPECT_TRUE(after[0] == contents_line);
  }
}

// A small file cut to nothing before its line is traced: the mapping has no
// page left. Gathering must not copy the line (that would be SIGBUS): it
// goes out as zero bytes of its length, after the lines before it.
TEST(trace, a_mapped_line_of_a_file_cut_before_it_is_traced_is_written_as_zeros) {
  const quarrow::testing::temp_tree tree;
  const std::size_t size = 2 * 4096 + 100;
  ASSERT_LT(size, quarrow::trace_gather_bytes) << "small enough to be gathered";
  tree.file("f", quarrow::testing::patterned(size));
  const mapped_file mapped(tree.path("f"), size);
  mapped.shrink_to(0);
  stdout_on_pipe out;
  quarrow::trace("File opened");
  quarrow::trace("Contents: ", mapped_piece{mapped.bytes()}, "\r\n");
  quarrow::trace("Closed file");
  out.restore();
  ASSERT_TRUE(out.read_until("Closed file\n"));
  const std::string expected =
      "File opened\nContents: " + std::string(size, '\0') + "\r\n\nClosed file\n";
  ASSERT_EQ(out.text().size(), expected.size());
  EXPECT_TRUE(out.text() == expected)
      << "differs first at byte "
      << std::mismatch(expected.begin(), expected.end(), out.text().begin()).first -
             expected.begin();
}

// After each line, how many of the lines traced so far the reader has:
// gathered, none until a line would take them past a bound, then all.
struct bound_case {
  std::string name;
  std::vector<std::size_t> sizes;  // of the lines, without their line feeds
  std::vector<std::size_t> seen_gathered;
};

TEST(trace, gathered_lines_go_out_when_the_next_would_pass_a_bound) {
  constexpr std::size_t bytes = quarrow::trace_gather_bytes;
  constexpr std::size_t lines = quarrow::trace_gather_lines;
  const std::size_t quarter = bytes / 4 - 1;  // four with their line feeds fill it exactly
  std::vector<bound_case> cases = {
      {"bytes", {quarter, quarter, quarter, quarter, 1, 1}, {0, 0, 0, 0, 5, 5}},
      {"a line longer than the bound", {10, bytes, 10}, {0, 2, 2}},
      {"lines", std::vector<std::size_t>(lines + 2, 1), std::vector<std::size_t>(lines + 2, 0)},
  };
  cases[2].seen_gathered[lines] = lines + 1;
  cases[2].seen_gathered[lines + 1] = lines + 1;
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    stdout_on_pipe out;
    ASSERT_GE(::fcntl(out.reader().get(), F_SETPIPE_SZ, 1 << 20), 0);
    std::vector<std::string> traced;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      traced.push_back(std::string(c.sizes[i], static_cast<char>('a' + i % 26)));
      quarrow::trace(traced.back());
      const std::size_t seen = quarrow::trace_gathering() ? c.seen_gathered[i] : i + 1;
      std::string expected;
      for (std::size_t k = 0; k < seen; ++k) expected += traced[k] + "\n";
      EXPECT_TRUE(out.read_now() == expected) << "after line " << i;
    }
  }
}

// Standard output and error on one pipe show what came first: the report
// of an error comes after the lines its thread traced before it.
TEST(trace, a_report_on_standard_error_follows_the_lines_traced_before_it) {
  stdout_on_pipe out(stdout_on_pipe::streams::output_and_error);
  quarrow::trace("Got command to execute");
  quarrow::trace({"Odczytano: ", "0", " znakow"});
  quarrow::report(quarrow::socket_error("[32] Broken pipe"));
  quarrow::trace("end client handler");
  out.restore();
  ASSERT_TRUE(out.read_until("end client handler\n"));
  EXPECT_EQ(out.text(),
            "Got command to execute\nOdczytano: 0 znakow\nsocket_error: [32] Broken pipe\n"
            "end client handler\n");
}

}  // namespace
