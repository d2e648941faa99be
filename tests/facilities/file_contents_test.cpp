// The contents of one file for one answer: read on the heap below the
// threshold, mapped from it, read when the file system refuses the mapping;
// the size found first in both cases; a file that shrank is an error; and the
// memory goes back when the contents go.

#include "facilities/file_contents.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "support/patterned.hpp"
#include "support/temp_tree.hpp"
#include "thread_refusals.hpp"

namespace quarrow {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t threshold = file_contents::default_mapped_from;
// A size is mapped when it is at least the limit, so a limit of 1 maps everything but an empty
// file.
constexpr std::size_t always_mapped = 1;
// No size a test uses reaches this limit, so the contents are read into memory.
constexpr std::size_t never_mapped = std::numeric_limits<std::size_t>::max();

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one; a failed open is reported and the invalid descriptor is handed on.
unique_fd open_read(const std::filesystem::path& path) {
  unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file) << path;
  return file;
}

// The line of /proc/self/maps that covers `address`, if any.
std::optional<std::string> mapping_at(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    // A line starts with two hexadecimal addresses joined by a dash: "1000-3000 r--p" gives start
    // 0x1000 and end 0x3000, and the dash lands in its own variable.
    fields >> std::hex >> start >> dash >> end;
    // The end is the first address past the mapping, so 0x2fff lies in 1000-3000 and 0x3000 does
    // not.
    if (start <= wanted && wanted < end) return line;
  }
  return std::nullopt;
}

// Whether the process maps `path` anywhere.
bool maps_file(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path closes the line, and the space before it keeps a longer path with the same tail
    // from matching.
    if (line.ends_with(" " + path.string())) return true;
  }
  return false;
}

// The sizes sit on both sides of the limit: empty, one byte, one below, exactly at it, one above,
// and several times as large with an uneven rest.
TEST(file_contents, reads_below_the_threshold_and_maps_the_file_itself_from_it) {
  const testing::temp_tree tree;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, threshold - 1, threshold,
                                 threshold + 1, 3 * threshold + 7}) {
    SCOPED_TRACE(size);
    const std::string content = testing::patterned(size);
    tree.file("f", content);
    const auto path = tree.path("f");
    const unique_fd file = open_read(path);
    {
      const file_contents held(file.get(), size, path.string());
      EXPECT_EQ(held.mapped(), size >= threshold);
      // Nothing shrinks the file here, so the bytes may be looked at.
      EXPECT_TRUE(held.bytes() == content);
      if (held.mapped()) {
        const auto line = mapping_at(held.bytes().data());
        // Stops here on an empty result, since the next line dereferences it.
        ASSERT_TRUE(line) << "the bytes lie in no mapping";
        EXPECT_THAT(*line, HasSubstr(path.string())) << "the bytes are no mapping of the file";
      } else {
        EXPECT_FALSE(maps_file(path));
      }
    }
    // The contents went at the end of the inner block while the descriptor is still open, so only
    // their own clean-up can have removed the mapping.
    EXPECT_FALSE(maps_file(path)) << "the mapping outlived the contents";
  }
}

// A small file is read into the buffer its thread keeps: the next one's bytes
// lie where the last one's did, so that reading it takes no new memory.
// Contents made while that buffer is held, and a file larger than it keeps,
// take a buffer of their own, which leaves the kept one as it was.
TEST(file_contents, a_thread_reads_small_files_into_the_one_buffer_it_keeps) {
  const testing::temp_tree tree;
  const std::string half = testing::patterned(threshold / 2);
  const std::string small = "a small file\n";
  const std::string almost = testing::patterned(threshold - 1);
  const std::string large = testing::patterned(3 * threshold);
  tree.file("half", half);
  tree.file("small", small);
  tree.file("almost", almost);
  tree.file("large", large);
  const auto read_in = [&](const char* name, std::size_t size) {
    const unique_fd file = open_read(tree.path(name));
    return std::make_unique<file_contents>(file.get(), size, name, never_mapped);
  };
  // A thread of its own, whose buffer starts empty.
  std::jthread reader([&] {
    const char* kept = nullptr;
    {
      const auto first = read_in("half", half.size());
      kept = first->bytes().data();
      {
        const auto meanwhile = read_in("small", small.size());
        EXPECT_NE(meanwhile->bytes().data(), kept) << "two contents share one buffer";
        EXPECT_EQ(meanwhile->bytes(), small);
      }
      EXPECT_TRUE(first->bytes() == half);
    }
    EXPECT_EQ(read_in("small", small.size())->bytes().data(), kept);
    {
      const auto grown = read_in("almost", almost.size());
      EXPECT_TRUE(grown->bytes() == almost);
      kept = grown->bytes().data();
    }
    {
      const auto past_it = read_in("large", large.size());
      EXPECT_NE(past_it->bytes().data(), kept);
      EXPECT_TRUE(past_it->bytes() == large);
    }
    const auto again = read_in("half", half.size());
    EXPECT_EQ(again->bytes().data(), kept);
    EXPECT_TRUE(again->bytes() == half);
  });
}

// Mapped contents are copied piece by piece from the file into the kept
// buffer: the pieces cover the contents exactly, each is a copy that a later
// change of the file leaves as it is, and a piece that meets the end of a
// file that shrank is an error. Read contents are their own piece.
TEST(file_contents, copies_mapped_contents_piece_by_piece_and_a_shrink_ends_them) {
  const testing::temp_tree tree;
  constexpr std::size_t piece = file_contents::kept_bytes;
  const std::string content = testing::patterned(2 * piece + 333);
  tree.file("f", content);
  const auto path = tree.path("f");
  const unique_fd file = open_read(path);
  file_contents held(file.get(), content.size(), path.string(), always_mapped);
  ASSERT_TRUE(held.mapped());
  std::string copied;
  for (std::size_t at = 0; at < content.size();) {
    const std::string_view one = held.copy_piece(at);
    ASSERT_FALSE(one.empty());
    EXPECT_LE(one.size(), piece);
    copied.append(one);
    at += one.size();
  }
  EXPECT_TRUE(copied == content);
  EXPECT_TRUE(held.copy_piece(content.size()).empty());

  const std::string_view first = held.copy_piece(0);
  tree.file("f", std::string(content.size(), 'x'));  // rewritten in place, same size
  EXPECT_TRUE(first == std::string_view(content).substr(0, piece)) << "the piece changed";
  std::filesystem::resize_file(path, piece + 10);
  try {
    (void)held.copy_piece(piece);
    ADD_FAILURE() << "no error";
  } catch (const file_error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr("ended after " + std::to_string(piece + 10) + " of " +
                                          std::to_string(content.size()) + " bytes (read "));
  }

  tree.file("small", "small");
  const unique_fd small = open_read(tree.path("small"));
  file_contents read(small.get(), 5, "small");
  EXPECT_EQ(read.copy_piece(1), "mall");
}

TEST(file_contents, a_large_file_whose_file_system_refuses_the_mapping_is_read_whole) {
  const testing::temp_tree tree;
  const std::size_t size = 3 * threshold + 7;
  const std::string content = testing::patterned(size);
  tree.file("f", content);
  const auto path = tree.path("f");
  for (const int error : {EACCES, ENODEV, EINVAL}) {
    SCOPED_TRACE(error);
    const unique_fd file = open_read(path);
    std::jthread refusing([&] {
      ASSERT_TRUE(testing::refuse_file_mappings_on_this_thread(error));
      const void* probe = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
      ASSERT_EQ(probe, MAP_FAILED) << "the filter lets the mapping through";
      const file_contents held(file.get(), size, path.string());
      EXPECT_FALSE(held.mapped());
      EXPECT_TRUE(held.bytes() == content);
      EXPECT_NO_THROW(held.check_whole());
    });
  }
}

TEST(file_contents, a_file_that_grew_gives_the_size_found_first) {
  const testing::temp_tree tree;
  const std::size_t size = threshold + 100;
  const std::string content = testing::patterned(size + 5000);
  // The file holds 5000 bytes more than the size passed to the constructor, as if it had grown
  // after its size was taken; the surplus must not show up.
  tree.file("f", content);
  for (const std::size_t mapped_from : {always_mapped, never_mapped}) {
    SCOPED_TRACE(mapped_from);
    const unique_fd file = open_read(tree.path("f"));
    const file_contents held(file.get(), size, "f", mapped_from);
    EXPECT_EQ(held.mapped(), mapped_from == always_mapped);
    EXPECT_TRUE(held.bytes() == content.substr(0, size));
  }
}

TEST(file_contents, a_file_shorter_than_its_size_is_an_error_that_leaves_nothing_mapped) {
  const testing::temp_tree tree;
  const std::size_t size = 2 * threshold;
  // The file is 4106 bytes shorter than the size the constructor is told, so both ways of getting
  // the contents must notice the early end.
  tree.file("f", testing::patterned(size - 4096 - 10));
  const auto path = tree.path("f");
  for (const std::size_t mapped_from : {always_mapped, never_mapped}) {
    SCOPED_TRACE(mapped_from);
    const unique_fd file = open_read(path);
    try {
      const file_contents held(file.get(), size, path.string(), mapped_from);
      // Reached only if the constructor did not throw; the failure is recorded without leaving the
      // test, so the other limit is still tried.
      ADD_FAILURE() << "no error";
    } catch (const file_error& failure) {
      EXPECT_THAT(failure.what(), HasSubstr("ended after " + std::to_string(size - 4096 - 10) +
                                            " of " + std::to_string(size) + " bytes"));
      EXPECT_THAT(failure.what(), HasSubstr(path.string()));
    }
    // A constructor that throws gets no destructor call, so it has to give back a mapping it
    // already made before the error leaves it.
    EXPECT_FALSE(maps_file(path));
  }
}

TEST(file_contents, a_mapping_whose_file_shrank_is_no_longer_whole_and_a_copy_still_is) {
  const testing::temp_tree tree;
  const std::size_t size = 4 * threshold;
  const std::string content = testing::patterned(size);
  for (const std::size_t mapped_from : {always_mapped, never_mapped}) {
    SCOPED_TRACE(mapped_from);
    // Written anew in each round, because the round before cut the file short.
    tree.file("f", content);
    const auto path = tree.path("f");
    const unique_fd file = open_read(path);
    const file_contents held(file.get(), size, path.string(), mapped_from);
    EXPECT_NO_THROW(held.check_whole());
    // One byte is the smallest loss there is, so check_whole() has to compare exact sizes.
    std::filesystem::resize_file(path, size - 1);
    if (held.mapped()) {
      try {
        held.check_whole();
        ADD_FAILURE() << "no error";
      } catch (const file_error& failure) {
        EXPECT_THAT(failure.what(), HasSubstr("ended after " + std::to_string(size - 1) + " of " +
                                              std::to_string(size) + " bytes"));
      }
    } else {
      EXPECT_NO_THROW(held.check_whole());
      // The bytes are compared only for the copy, which no longer depends on the file; mapped
      // bytes past the new end can't be relied on.
      EXPECT_TRUE(held.bytes() == content);
    }
  }
}

}  // namespace
}  // namespace quarrow
