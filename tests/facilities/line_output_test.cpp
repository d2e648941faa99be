// Lines written to a pipe or a terminal whose reader stops: a bound output
// waits for it at most its limit, cuts the line it was writing, drops the
// lines after it at once, and ends the cut line and tells how many were lost
// once the reader is back; an output never bound waits as long as it takes.

#include "facilities/line_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/unique_fd.hpp"

namespace quarrow {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Everything `fd` has to read, taking what comes within `pause` of the last
// read too.
std::string readable_now(int fd, std::chrono::milliseconds pause) {
  std::string taken;
  char buffer[65536];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, static_cast<int>(pause.count())) == 1) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    taken.append(buffer, static_cast<std::size_t>(n));
  }
  return taken;
}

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
  std::string drain() const { return readable_now(reader.get(), 0ms); }

  unique_fd reader, writer;
};

// A pseudo-terminal in raw mode: the output is its terminal end, and the
// test reads the other end, or does not.
struct pseudo_terminal {
  pseudo_terminal() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
      throw std::runtime_error("posix_openpt");
    terminal = unique_fd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!terminal || ::tcgetattr(terminal.get(), &settings) != 0)
      throw std::runtime_error("terminal end");
    ::cfmakeraw(&settings);
    ::tcsetattr(terminal.get(), TCSANOW, &settings);
  }

  // What Ctrl-S and Ctrl-Q do on a terminal that has IXON on; typed keys
  // reach the terminal's line discipline a little later, this at once.
  void stop_output() const { ::tcflow(terminal.get(), TCOOFF); }
  void start_output() const { ::tcflow(terminal.get(), TCOON); }

  // Everything the terminal holds for its reader now; a terminal passes
  // written bytes on to its reader a little later.
  std::string drain() const { return readable_now(master.get(), 20ms); }

  unique_fd master, terminal;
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

// Writes `lines` lines of `line` on their own thread and waits for them at
// most `limit`. A writer still blocked after it is freed by a reader that
// takes everything, so that the test ends either way.
bool writes_end_within(line_output& output, const pseudo_terminal& tty, std::string_view line,
                       int lines, std::chrono::milliseconds limit) {
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < lines; ++i) write(output, line);
  });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  tty.start_output();
  while (done.wait_for(0ms) != std::future_status::ready) tty.drain();
  return false;
}

// A terminal takes what fits in its buffer and then blocks its writer until
// the reader takes the rest, though its poll said there was room: a reader
// that never reads (a stalled ssh session) must stall the output all the
// same, and the lines that follow are dropped at once.
TEST(line_output, a_terminal_whose_reader_never_reads_stalls_within_the_limit) {
  const pseudo_terminal tty;
  line_output output(tty.terminal.get());
  output.bind(100ms);
  const std::string line(4096, 't');
  // Far more than a terminal's buffer holds; a writer that blocked would hang.
  EXPECT_TRUE(writes_end_within(output, tty, line, 200, 5s));
  EXPECT_GT(output.lost_in_stall(), 0U);
  const std::string taken = tty.drain();  // the reader is back
  EXPECT_GT(taken.size(), 0U);
  EXPECT_GT(write(output, "back"), 0U);
  EXPECT_TRUE(tty.drain().ends_with("\nback\n"));
}

// Ctrl-S on a terminal that is read stops its output: a stall like any
// other, over once Ctrl-Q starts it again.
TEST(line_output, a_terminal_stopped_with_ctrl_s_stalls_and_comes_back_with_ctrl_q) {
  const pseudo_terminal tty;
  line_output output(tty.terminal.get());
  output.bind(100ms);
  tty.stop_output();
  const auto began = clock_type::now();
  EXPECT_TRUE(writes_end_within(output, tty, "held", 3, 5s));
  EXPECT_GE(clock_type::now() - began, 100ms);
  EXPECT_EQ(output.lost_in_stall(), 3U);
  tty.start_output();
  EXPECT_EQ(write(output, "started again"), 3U);
  EXPECT_EQ(tty.drain(), "started again\n");
}

// The output is written through a description of its own: the one the
// server was given (a shell's terminal) keeps its blocking mode.
TEST(line_output, binding_leaves_the_given_description_blocking) {
  const pseudo_terminal tty;
  line_output output(tty.terminal.get());
  output.bind(100ms);
  EXPECT_EQ(::fcntl(tty.terminal.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(write(output, "line"), 0U);
  EXPECT_EQ(tty.drain(), "line\n");
}

// Lines written together, whole with their line feeds, as a thread gathers
// its trace.
struct gathered {
  gathered(std::size_t lines, std::size_t length) {
    for (std::size_t i = 0; i < lines; ++i) {
      bytes += std::string(length - 1, static_cast<char>('a' + i % 26)) + "\n";
      ends.push_back(bytes.size());
    }
  }
  [[nodiscard]] line_output::gathered_lines lines() const { return {bytes, ends}; }

  std::string bytes;
  std::vector<std::size_t> ends;
};

// A stall that cuts into lines written together loses them one by one: the
// line it cuts, or the first it did not begin, and every one after it; a
// write of N lines while it lasts loses N. The count is told when the reader
// is back, after the line feed that ends a cut line.
struct batch_case {
  std::string name;
  std::size_t lines, length;   // gathered, each with its line feed
  std::size_t line_after = 0;  // a line written after them, in the same write
  std::uint64_t lost;          // when the first write stalls
  bool cut;
};

TEST(line_output, a_stall_counts_the_lines_of_a_batch_it_loses_one_by_one) {
  // The pipe takes 8192 bytes before it stalls.
  const std::vector<batch_case> cases = {
      {"cut inside the fifth of ten", 10, 2000, 0, 6, true},
      {"stopped where the third of three begins", 3, 4096, 0, 1, false},
      {"cut inside the line after two gathered", 2, 2000, 6000, 1, true},
  };
  for (const batch_case& c : cases) {
    SCOPED_TRACE(c.name);
    const small_pipe pipe;
    line_output output(pipe.writer.get());
    output.bind(50ms);
    const gathered first(c.lines, c.length);
    const std::string after(c.line_after, 'z');
    const std::string_view pieces[] = {after};
    if (c.line_after > 0) {
      EXPECT_EQ(output.write(first.lines(), pieces), 0U);
    } else {
      EXPECT_EQ(output.write(first.lines()), 0U);
    }
    EXPECT_EQ(output.lost_in_stall(), c.lost);
    const gathered dropped(3, 10);
    EXPECT_EQ(output.write(dropped.lines()), 0U);
    EXPECT_EQ(output.lost_in_stall(), c.lost + 3);

    const std::string taken = pipe.drain();  // the reader is back
    EXPECT_EQ(taken.size(), 8192U);
    EXPECT_TRUE(taken == (first.bytes + after).substr(0, 8192));
    EXPECT_EQ(write(output, "back"), c.lost + 3);
    EXPECT_EQ(pipe.drain(), c.cut ? "\nback\n" : "back\n");
  }
}

}  // namespace
}  // namespace quarrow
