// The output of the view: a terminal that is behind loses whole batches of
// rows, never the reading; any other output gets every row; the counts and
// the summary of a trace that queues and hands over connections.

#include "trace_view/display.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/unique_fd.hpp"
#include "support/temp_tree.hpp"
#include "trace_view/presenter.hpp"
#include "trace_view/trace_reader.hpp"

namespace quarrow::trace_view {
namespace {

struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

pipe_ends make_pipe() {
  std::array<int, 2> ends{};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// Fills the pipe until it takes no more, so that the next write blocks.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

std::string read_all(int fd) {
  std::string all;
  std::array<char, 65536> buffer{};
  for (ssize_t got = 0; (got = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    all.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return all;
}

TEST(display, a_terminal_that_is_behind_loses_whole_batches_and_never_holds_the_reader) {
  pipe_ends ends = make_pipe();
  fill(ends.write.get());
  std::size_t taken = 0;
  std::size_t left_out = 0;
  std::string kept;
  {
    display out(ends.write.get(), display_options{.terminal = true, .limit = 1000});
    for (int i = 0; i < 10; ++i) {
      std::string batch = "batch " + std::to_string(i) + std::string(494, '.') + "\n";
      if (out.rows(batch)) {
        ++taken;
        kept += "batch " + std::to_string(i);
      } else {
        ++left_out;
      }
      EXPECT_TRUE(batch.empty());
    }
    out.status("the status");
    // The writer waits for the pipe: drain it from here on.
    std::string drained;
    std::thread reader([&] { drained = read_all(ends.read.get()); });
    out.close("the end\n");
    ends.write.reset();
    reader.join();
    // While the pipe is full the writer is stuck with the batch it took, if
    // it has taken one yet; one more fits the limit; the rest are left out.
    EXPECT_GE(taken, 1U);
    EXPECT_LE(taken, 2U);
    EXPECT_EQ(taken + left_out, 10U);
    for (std::size_t i = 0; i < 10; ++i) {
      const bool shown = drained.find("batch " + std::to_string(i) + ".") != std::string::npos;
      EXPECT_EQ(shown, kept.find("batch " + std::to_string(i)) != std::string::npos) << i;
    }
    EXPECT_TRUE(drained.ends_with("the end\n"));
    // A status line shown on the way is cleared again before the rows after it.
    if (const std::size_t status = drained.find("the status"); status != std::string::npos) {
      EXPECT_EQ(drained.compare(status + 10, 4, "\r\x1b[K"), 0);
    }
  }
}

// The lines of a command's standard error are never left out, however far
// behind the terminal is, and the summary repeats them.
TEST(display, error_lines_reach_a_terminal_that_is_behind) {
  pipe_ends ends = make_pipe();
  fill(ends.write.get());
  std::string drained;
  {
    display out(ends.write.get(), display_options{.terminal = true, .limit = 1000});
    presenter shown(look{}, out, view_clock::now());
    trace_reader reader(shown);
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < 100; ++i) reader.feed("Accepted\ndispatch command\n");
      shown.hand_over();
      shown.error_bytes("error " + std::to_string(round) + "\n");
    }
    reader.finish();
    std::thread reader_thread([&] { drained = read_all(ends.read.get()); });
    shown.end();
    ends.write.reset();
    reader_thread.join();
  }
  EXPECT_NE(drained.find("lines not shown (the terminal was behind)"), std::string::npos);
  const std::size_t summary = drained.find("quarrow-trace: end of input");
  ASSERT_NE(summary, std::string::npos);
  for (int round = 0; round < 50; ++round) {
    const std::string error = "error " + std::to_string(round) + "\n";
    EXPECT_LT(drained.find("stderr     \u2502 " + error), summary) << error;
    EXPECT_NE(drained.find("  " + error, summary), std::string::npos) << error;
  }
}

// Rows to a file, as a pipe into another program or a redirection has them.
TEST(display, other_outputs_get_every_row_and_the_summary_counts_the_queue) {
  const quarrow::testing::temp_tree tree;
  const std::string path = tree.root() + "/view.out";
  {
    const unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    display out(file.get(), display_options{.terminal = false, .limit = 100});
    presenter shown(look{}, out, view_clock::now());
    trace_reader reader(shown);
    reader.feed(
        "Accepted\ndispatch command\nAll handlers are busy\nHandled by listener\n"
        "Accepted\ndispatch command\nAll handlers are busy\nHandled undispatched client\n"
        "Closing socket\nClosed socket\nClosing socket\nsomething else\n");
    reader.finish();
    shown.end();
  }
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const std::string shown = read_all(file.get());
  EXPECT_NE(shown.find("dispatcher \u2502 All handlers are busy\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("other      \u2502 something else\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("end of input: 12 lines"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  accepted                                2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  queued, both handlers busy              2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  handed over later                       1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  answered                                3"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  lines of no thread kind       1"), std::string::npos) << shown;
}

// The status line at every width from 40 columns: within the width, each
// figure whole (one of the true ones, never a part of it), and the
// worthiest ones kept: the connections accepted and the uncertainty.
TEST(display, the_status_line_fits_every_width_from_40_and_keeps_its_figures_whole) {
  const auto start = view_clock::now();
  counts tally(start);
  tally.live_from(start);
  const trace_text* accepted = text_of("Accepted");
  const trace_text* answered = text_of("Closed socket");
  for (int i = 0; i < 1234567; ++i) tally.add(accepted, start);
  for (int i = 0; i < 1234000; ++i) tally.add(answered, start);
  tally.not_shown(999999);
  tally.error_lines(12);
  tally.uncertain(uncertainty::ambiguous);
  const std::vector<std::string> figures = {"1,234,567", "1,234,000", "0",
                                            "2,468,567", "999,999",   "12"};
  for (std::size_t width = 40; width <= 220; ++width) {
    const std::string status = tally.status(start + std::chrono::seconds(2), width);
    EXPECT_LE(status.size(), width) << status;
    EXPECT_NE(status.find("1,234,567"), std::string::npos) << width << ": " << status;
    EXPECT_TRUE(status.ends_with("uncertain") || status.ends_with("?")) << width << ": " << status;
    // Every run of digits and commas is a whole figure, or a rate.
    for (std::size_t at = status.find_first_of("0123456789"); at != std::string::npos;
         at = status.find_first_of("0123456789", at)) {
      const std::size_t end = status.find_first_not_of("0123456789,.", at);
      const std::string figure = status.substr(at, end - at);
      const bool rate = status.compare(end, 2, "/s") == 0;
      EXPECT_TRUE(rate || std::find(figures.begin(), figures.end(), figure) != figures.end())
          << width << ": " << figure << " in " << status;
      at = end;
    }
  }
}

}  // namespace
}  // namespace quarrow::trace_view
