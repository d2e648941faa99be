#include "facilities/socket_vector.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"

namespace {

using quarrow::Socket_Vector;

std::vector<int> contents(const Socket_Vector& list) { return {list.begin(), list.end()}; }

TEST(Socket_Vector, keeps_arrival_order_through_removals) {
  Socket_Vector list;
  EXPECT_TRUE(list.empty());
  for (const int socket : {4, 8, 5, 8, 6}) list.append(socket);
  EXPECT_EQ(list.length(), 5u);
  EXPECT_EQ(list.element(0), 4);
  EXPECT_EQ(list.element(4), 6);
  EXPECT_EQ(list.find(8), 1u) << "the first of equal elements";
  EXPECT_EQ(list.find(7), std::nullopt);

  list.remove(1);  // later elements move up by one place
  EXPECT_THAT(contents(list), ::testing::ElementsAre(4, 5, 8, 6));
  EXPECT_EQ(list.find(8), 2u);
  list.remove(0);
  list.remove(2);
  EXPECT_THAT(contents(list), ::testing::ElementsAre(5, 8));
}

TEST(Socket_Vector, refuses_what_lies_outside_it) {
  Socket_Vector list;
  EXPECT_THROW((void)list.element(0), quarrow::usage_error);
  EXPECT_THROW(list.remove(0), quarrow::usage_error);
  list.append(3);
  EXPECT_THROW((void)list.element(1), quarrow::usage_error);
  EXPECT_THROW(list.remove(1), quarrow::usage_error);
  EXPECT_THAT(contents(list), ::testing::ElementsAre(3));
}

TEST(Socket_Vector, holds_at_most_its_capacity) {
  Socket_Vector list;
  for (std::size_t i = 0; i < Socket_Vector::capacity; ++i) list.append(static_cast<int>(i));
  EXPECT_EQ(Socket_Vector::capacity, 1000u);
  EXPECT_TRUE(list.full());
  EXPECT_THROW(list.append(1000), quarrow::usage_error);
  EXPECT_EQ(list.length(), 1000u);
  EXPECT_EQ(list.element(999), 999);
  list.remove(0);
  EXPECT_FALSE(list.full());
  list.append(1000);
  EXPECT_EQ(list.element(999), 1000);
}

}  // namespace
