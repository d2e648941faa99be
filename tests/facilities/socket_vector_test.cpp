/*
 * Checks the socket list through its public calls: arrival order under removal, who closes the
 * descriptors, and the errors for positions or lengths out of range. Tests that check closing use
 * real descriptors, whose state the kernel can report. Tests that only count or compare use
 * numbers no process can hold, so the list's destructor has no effect on them.
 */
#include "facilities/socket_vector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"

namespace {

using quarrow::socket_handle;
using quarrow::Socket_Vector;

// Asks about the number, not the file behind it: a number that is closed and then reused would
// read as open. Check before anything else opens a descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A real descriptor, owned, for lists that close what they hold.
socket_handle opened() { return socket_handle(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// An owner of a number that is never an open descriptor (beyond any
// descriptor limit): closing it does nothing.
socket_handle never_open(int n) { return socket_handle((1 << 24) + n); }

TEST(Socket_Vector, keeps_arrival_order_through_removals) {
  Socket_Vector list;
  EXPECT_TRUE(list.empty());
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    socket_handle socket = opened();
    // The number is noted before the move gives the socket to the list.
    fds.push_back(socket.get());
    list.append(std::move(socket));
  }
  EXPECT_EQ(list.length(), 4u);
  EXPECT_EQ(list.element(0).get(), fds[0]);
  EXPECT_EQ(list.find(fds[2]), 2u);
  EXPECT_EQ(list.find(-7), std::nullopt);

  list.remove(1);  // later elements move up by one place, and the removed one is closed
  EXPECT_THAT(list.descriptors(), ::testing::ElementsAre(fds[0], fds[2], fds[3]));
  EXPECT_FALSE(is_open(fds[1]));
  EXPECT_EQ(list.find(fds[2]), 1u);
  // Positions shift after each removal: from fds 0, 2, 3, removing place 0 leaves 2, 3, so place 1
  // is then fds[3].
  list.remove(0);
  list.remove(1);
  EXPECT_THAT(list.descriptors(), ::testing::ElementsAre(fds[2]));
}

TEST(Socket_Vector, closes_what_it_holds_unless_left_open) {
  int kept = -1;
  int closed = -1;
  {
    Socket_Vector leaving;
    socket_handle socket = opened();
    kept = socket.get();
    leaving.append(std::move(socket));
    // Empties the list without closing, so its destructor finds nothing to close and the test must
    // close the descriptor itself.
    leaving.leave_open();
    EXPECT_TRUE(leaving.empty());
  }
  EXPECT_TRUE(is_open(kept));
  {
    Socket_Vector closing;
    socket_handle socket = opened();
    closed = socket.get();
    closing.append(std::move(socket));
  }
  EXPECT_FALSE(is_open(closed));
  ::close(kept);
}

TEST(Socket_Vector, refuses_what_lies_outside_it) {
  Socket_Vector list;
  EXPECT_THROW((void)list.element(0), quarrow::usage_error);
  EXPECT_THROW(list.remove(0), quarrow::usage_error);
  list.append(never_open(3));
  EXPECT_THROW((void)list.element(1), quarrow::usage_error);
  EXPECT_THROW(list.remove(1), quarrow::usage_error);
  EXPECT_THAT(list.descriptors(), ::testing::ElementsAre((1 << 24) + 3));
}

TEST(Socket_Vector, holds_at_most_its_capacity) {
  Socket_Vector list;
  for (std::size_t i = 0; i < Socket_Vector::capacity; ++i)
    list.append(never_open(static_cast<int>(i)));
  EXPECT_EQ(Socket_Vector::capacity, 1000u);
  EXPECT_TRUE(list.full());
  EXPECT_THROW(list.append(never_open(1000)), quarrow::usage_error);
  EXPECT_EQ(list.length(), 1000u);
  EXPECT_EQ(list.element(999).get(), (1 << 24) + 999);
  // Element 999 moves to place 998, so the next append lands at 999 again.
  list.remove(0);
  EXPECT_FALSE(list.full());
  list.append(never_open(1000));
  EXPECT_EQ(list.element(999).get(), (1 << 24) + 1000);
}

}  // namespace
