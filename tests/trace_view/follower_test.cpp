// Following a trace file as it grows, across logrotate's copytruncate (the
// file cut to zero under a writer that appends, or one that does not and so
// leaves a hole) and across a file moved away with a new one in its place.
// The test polls by hand, so no thread is ordered by time.

#include "trace_view/follower.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collected_lines.hpp"
#include "facilities/unique_fd.hpp"
#include "support/temp_tree.hpp"

namespace quarrow::trace_view {
namespace {

using change = follower::change;

class follow : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tree_.root() + "/trace.log";
    writer_ = unique_fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(writer_);
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(writer_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  void cut() { ASSERT_EQ(::ftruncate(writer_.get(), 0), 0); }

  // The lines read since the last call, by their bytes.
  std::vector<std::string> taken() {
    std::vector<std::string> bytes;
    for (const auto& line : sink_.lines) bytes.push_back(line.bytes);
    sink_.lines.clear();
    return bytes;
  }

  quarrow::testing::temp_tree tree_;
  std::string path_;
  unique_fd writer_;
  testing::collected_lines sink_;
  trace_reader reader_{sink_};
};

TEST_F(follow, reads_on_as_the_file_grows_and_from_its_start_after_a_copytruncate) {
  write("start of server\n");
  follower followed(path_, false, reader_);
  EXPECT_EQ(followed.poll(), change::none);
  write("Binded\nListe");
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(followed.poll(), change::none);
  write("ning\n");
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(), (std::vector<std::string>{"Binded", "Listening"}));

  // Cut, then written again: shorter than before.
  cut();
  write("Accepted\n");
  EXPECT_EQ(followed.poll(), change::cut);
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(), (std::vector<std::string>{"Accepted"}));

  // Cut and grown past where the view had read, between two looks.
  cut();
  write("Waiting to accept\nAccepted\ndispatch command\n");
  EXPECT_EQ(followed.poll(), change::cut);
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(),
            (std::vector<std::string>{"Waiting to accept", "Accepted", "dispatch command"}));

  // Cut in the middle of a line: the part read goes out cut.
  write("Handled by");
  EXPECT_EQ(followed.poll(), change::grew);
  cut();
  EXPECT_EQ(followed.poll(), change::cut);
  ASSERT_EQ(sink_.lines.size(), 1U);
  EXPECT_TRUE(sink_.lines[0].cut);
  sink_.lines.clear();
  write("end of server\n");
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(), (std::vector<std::string>{"end of server"}));
}

TEST_F(follow, passes_over_the_hole_that_a_writer_without_append_leaves) {
  follower followed(path_, true, reader_);
  unique_fd positioned(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(positioned);
  const std::string first = "start of server\nBinded\n";
  ASSERT_EQ(::write(positioned.get(), first.data(), first.size()),
            static_cast<ssize_t>(first.size()));
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(), (std::vector<std::string>{"start of server", "Binded"}));
  cut();
  // The writer's offset stays where it was: the file holds zeros up to it.
  const std::string next = "Listening\n";
  ASSERT_EQ(::write(positioned.get(), next.data(), next.size()), static_cast<ssize_t>(next.size()));
  EXPECT_EQ(followed.poll(), change::cut);
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(), (std::vector<std::string>{"Listening"}));
}

TEST_F(follow, starts_at_the_end_and_goes_on_with_a_file_put_in_its_place) {
  write("start of server\nBinded\nGET Command: GET /");
  follower followed(path_, false, reader_);
  write(" HTTP/1.0\nListening\n");
  EXPECT_EQ(followed.poll(), change::grew);
  // The line under way when the view began is passed over.
  EXPECT_EQ(taken(), (std::vector<std::string>{"Listening"}));

  std::filesystem::rename(path_, path_ + ".1");
  write("Waiting to accept\n");  // still the old file
  unique_fd fresh(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(fresh);
  writer_ = std::move(fresh);
  write("Accepted\n");
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(followed.poll(), change::replaced);
  EXPECT_EQ(followed.poll(), change::grew);
  EXPECT_EQ(taken(), (std::vector<std::string>{"Waiting to accept", "Accepted"}));
}

}  // namespace
}  // namespace quarrow::trace_view
