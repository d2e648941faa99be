#include "facilities/trace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/unique_fd.hpp"
#include "support/patterned.hpp"
#include "support/temp_tree.hpp"
#include "support/trace_capture.hpp"

namespace {

using quarrow::unique_fd;

constexpr int patience_ms = 10000;

// Reads what is there within the time limit; "" at the end of the stream.
std::string read_some(const unique_fd& from) {
  pollfd ready{from.get(), POLLIN, 0};
  if (::poll(&ready, 1, patience_ms) != 1) throw std::runtime_error("nothing to read in time");
  std::string data(65536, '\0');
  const ssize_t n = ::read(from.get(), data.data(), data.size());
  if (n < 0) throw std::runtime_error("read failed");
  data.resize(static_cast<std::size_t>(n));
  return data;
}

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

TEST(trace, passes_a_line_in_pieces_to_the_installed_sink) {
  quarrow::testing::trace_capture capture;
  quarrow::trace({"Socket count: ", "3"});
  quarrow::trace("exit watcher");
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("Socket count: 3", "exit watcher"));
}

// Standard output moved onto a pipe for the life of the object.
class stdout_on_pipe {
 public:
  stdout_on_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_ = unique_fd(ends[0]);
    const unique_fd writer(ends[1]);
    std::fflush(stdout);
    saved_ = unique_fd(::dup(STDOUT_FILENO));
    if (!saved_ || ::dup2(writer.get(), STDOUT_FILENO) != STDOUT_FILENO)
      throw std::runtime_error("dup2");
    previous_sink_ = quarrow::set_trace_sink(nullptr);
  }
  ~stdout_on_pipe() { restore(); }

  // Puts standard output back; the pipe then reaches its end.
  void restore() {
    if (!saved_) return;
    quarrow::set_trace_sink(previous_sink_);
    ::dup2(saved_.get(), STDOUT_FILENO);
    saved_.reset();
  }
  [[nodiscard]] const unique_fd& reader() const { return reader_; }

 private:
  unique_fd reader_, saved_;
  quarrow::trace_sink* previous_sink_ = nullptr;
};

TEST(trace, lines_of_several_threads_never_mix_on_standard_output) {
  constexpr int threads = 4;
  constexpr int lines_each = 25;
  // Far beyond PIPE_BUF, so the kernel alone would let the lines interleave.
  constexpr std::size_t body = 20000;
  std::set<std::string> expected;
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
      const std::string fill(body, static_cast<char>('a' + t));
      for (int i = 0; i < lines_each; ++i)
        expected.insert(std::to_string(t) + fill + std::to_string(i));
      writers.emplace_back([&go, t, fill] {
        go.arrive_and_wait();
        for (int i = 0; i < lines_each; ++i)
          quarrow::trace({std::to_string(t), fill, std::to_string(i)});
      });
    }
    for (auto& writer : writers) writer.join();
    redirected.restore();
    drain.join();
    ASSERT_EQ(drain_failure, "");
  }

  std::istringstream stream(output);
  std::multiset<std::string> seen;
  for (std::string line; std::getline(stream, line);) {
    EXPECT_TRUE(expected.contains(line)) << "mixed line starting " << line.substr(0, 40);
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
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
// it still has them, zero bytes for the rest; the next line follows it whole,
// and nothing crashes. Cut at a page boundary and inside a page.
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
        quarrow::trace({"Contents: ", mapped.bytes(), "\r\n"});
        quarrow::trace("Closed file");
      });
      writer.join();
      redirected.restore();
      drain.join();
      ASSERT_EQ(drain_failure, "");
    }
    const std::string expected = "Contents: " + content.substr(0, kept) +
                                 std::string(size - kept, '\0') + "\r\n\nClosed file\n";
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected)
        << "differs first at byte "
        << std::mismatch(output.begin(), output.end(), expected.begin()).first - output.begin();
  }
}

}  // namespace
