/*
 * Tests who owns a file descriptor by asking the kernel whether its number is still open after a
 * move, a close, a release and the end of a scope.
 */
#include "facilities/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

using quarrow::unique_fd;

// F_GETFD fails on a number that is not open. The answer holds only while nothing else opens a
// descriptor, since the kernel hands out freed numbers again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (a pipe), each owned by nobody yet.
std::pair<int, int> fresh_pair() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
  return {ends[0], ends[1]};
}

TEST(unique_fd, closes_what_it_owns_exactly_once) {
  const auto [a, b] = fresh_pair();
  ASSERT_GE(a, 0);
  {
    unique_fd first(a);
    unique_fd second(b);
    unique_fd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);
    moved = std::move(second);  // gives up `a`, takes `b`
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(moved.close(), 0) << "closing nothing is no failure";
  }

  const auto [c, d] = fresh_pair();
  ASSERT_GE(c, 0);
  {
    unique_fd kept(c);
    unique_fd dropped(d);
    EXPECT_EQ(kept.release(), c);
    EXPECT_FALSE(kept.valid());
  }
  EXPECT_TRUE(is_open(c)) << "a released descriptor is the caller's";
  EXPECT_FALSE(is_open(d));
  ::close(c);
}

}  // namespace
