/*
 * Pins down the texts that errors carry and the form in which they are shown. A system error reads
 * "[number] text", the two throw functions raise types whose message starts that way, and
 * describe() puts the kind in front. The last test sends the process's own standard error through
 * a pipe to read back what report() writes.
 */
#include "facilities/errors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "facilities/unique_fd.hpp"

namespace {

TEST(system_text, is_the_number_in_brackets_and_the_system_text) {
  EXPECT_EQ(quarrow::system_text(EBADF), "[9] Bad file descriptor");
  // 0 is no failure, yet it must get a text in the same form.
  for (const int number : {ECONNRESET, EPIPE, ENOENT, EMFILE, 0}) {
    EXPECT_EQ(quarrow::system_text(number),
              "[" + std::to_string(number) + "] " + std::strerror(number))
        << number;
  }
}

TEST(errors, carry_their_kind_and_message) {
  try {
    quarrow::throw_socket_error(ECONNREFUSED);
    FAIL() << "throw_socket_error returned";
  } catch (const quarrow::socket_error& failure) {
    EXPECT_STREQ(failure.what(), "[111] Connection refused");
    EXPECT_EQ(quarrow::describe(failure), "socket_error: [111] Connection refused");
  }
  try {
    quarrow::throw_file_error(ENOENT, "/var/www/missing");
    FAIL() << "throw_file_error returned";
  } catch (const quarrow::file_error& failure) {
    EXPECT_THAT(failure.what(), ::testing::StartsWith("[2] No such file or directory"));
    EXPECT_THAT(failure.what(), ::testing::HasSubstr("/var/www/missing"));
    EXPECT_THAT(quarrow::describe(failure), ::testing::StartsWith("file_error: [2] "));
  }
  EXPECT_EQ(quarrow::describe(quarrow::entry_error("gone")), "entry_error: gone");
  // An exception of none of the own kinds falls back to the plain "error" prefix.
  EXPECT_EQ(quarrow::describe(std::runtime_error("plain")), "error: plain");
}

TEST(report, writes_one_line_on_standard_error) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const quarrow::unique_fd reader(ends[0]);
  quarrow::unique_fd writer(ends[1]);
  const quarrow::unique_fd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.valid());
  ASSERT_EQ(::dup2(writer.get(), STDERR_FILENO), STDERR_FILENO);
  // Standard error now holds the only write end; were this one left open, the read loop would
  // never see the end.
  writer.reset();
  quarrow::report(quarrow::socket_error("[98] Address already in use"));
  ::dup2(saved.get(), STDERR_FILENO);  // the pipe's last write end is gone: the reader sees its end

  std::string text;
  char buffer[256];
  for (;;) {
    pollfd ready{reader.get(), POLLIN, 0};
    // The ten seconds turn a write end left open somewhere into a failure instead of a hang.
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no end of the report";
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text, "socket_error: [98] Address already in use\n");
}

}  // namespace
