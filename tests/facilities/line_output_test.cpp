// Lines written to a pipe whose reader stops: a bound output waits for it at
// most its limit, cuts the line it was writing, drops the lines after it at
// once, and ends the cut line and tells how many were lost once the reader is
// back; an output never bound waits as long as it takes.

#include "facilities/line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "facilities/unique_fd.hpp"

namespace quarrow {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Two pages: a pipe has room while one of its pages is free.
struct small_pipe {
  small_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader = unique_fd(ends[0]);
    writer = unique_fd(ends[1]);
    if (::fcntl(writer.get(), F_SETPIPE_SZ, 8192) < 0) throw std::runtime_error("F_SETPIPE_SZ");
  }

  // Everything the pipe holds now.
  std::string drain() const {
    std::string taken;
    char buffer[65536];
    pollfd ready{reader.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1) {
      const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      taken.append(buffer, static_cast<std::size_t>(n));
    }
    return taken;
  }

  unique_fd reader, writer;
};

std::uint64_t write(line_output& output, std::string_view line) {
  const std::string_view pieces[] = {line};
  return output.write(pieces);
}

TEST(line_output, a_stopped_reader_cuts_one_line_and_drops_the_next_until_it_is_back) {
  const small_pipe pipe;
  line_output output(pipe.writer.get());
  output.bind(50ms);
  const std::string long_line(10000, 'x');

  const auto began = clock_type::now();
  EXPECT_EQ(write(output, long_line), 0U);  // two pages go, then nothing for 50 ms
  EXPECT_GE(clock_type::now() - began, 50ms);
  const auto dropping = clock_type::now();
  EXPECT_EQ(write(output, "dropped at once"), 0U);
  EXPECT_LT(clock_type::now() - dropping, 50ms) << "a stalled output waited again";
  EXPECT_EQ(output.lost_in_stall(), 2U);

  const std::string first = pipe.drain();  // the reader is back
  EXPECT_EQ(first, std::string(8192, 'x'));
  EXPECT_EQ(write(output, "back"), 2U);
  EXPECT_EQ(output.lost_in_stall(), 0U);
  EXPECT_EQ(pipe.drain(), "\nback\n") << "the cut line is ended first";
}

TEST(line_output, a_reader_that_takes_a_little_now_and_then_loses_nothing) {
  const small_pipe pipe;
  line_output output(pipe.writer.get());
  output.bind(2s);
  const std::string long_line(64 * 1024, 'y');
  std::string read;
  std::jthread reader([&] {
    while (read.size() < long_line.size() + 1 + 5) {
      std::this_thread::sleep_for(5ms);
      read += pipe.drain();
    }
  });
  EXPECT_EQ(write(output, long_line), 0U);
  EXPECT_EQ(write(output, "next"), 0U);
  reader.join();
  EXPECT_EQ(output.lost_in_stall(), 0U);
  EXPECT_TRUE(read == long_line + "\nnext\n") << read.size() << " bytes";
}

TEST(line_output, an_output_never_bound_waits_for_its_reader_as_long_as_it_takes) {
  const small_pipe pipe;
  line_output output(pipe.writer.get());
  const std::string long_line(20000, 'z');
  std::string read;
  std::jthread reader([&] {
    // Far past any limit of a bound output before the first read.
    std::this_thread::sleep_for(300ms);
    while (read.size() < long_line.size() + 1) {
      read += pipe.drain();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(write(output, long_line), 0U);
  reader.join();
  EXPECT_TRUE(read == long_line + "\n") << read.size() << " bytes";
}

}  // namespace
}  // namespace quarrow
