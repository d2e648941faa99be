/*
 * Builds requests and file content, sorts out exit statuses, counts traced lines and reads sockets
 * and pipes against a deadline, for tests that run the server as a process of its own. A
 * held_output takes over the server's standard output: its reading calls wait in readable_within,
 * gather complete lines through take_output, and compare them with the expected counts in holds.
 * While fill keeps the pipe full, the server's writes find no room until a read drains it. A
 * failed ASSERT_ leaves only the helper it stands in, so the calling test goes on unless it checks
 * for the failure.
 */
#include "e2e_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>

#include "facilities/errors.hpp"

namespace quarrow::testing {

std::string request_for(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.0\r\n\r\n";
}

// Every byte value, CR and LF included. Each 64 KiB block carries its number
// in its first bytes, so a lost, doubled or swapped block shows.
std::string binary_content(std::size_t size) {
  constexpr std::size_t block = 65536;
  std::string pattern(block, '\0');
  // The fixed start value makes the content the same on each run; the unsigned arithmetic wraps at
  // 32 bits, as the sequence needs.
  std::uint32_t state = 0x9e3779b9U;
  for (std::size_t i = 0; i < block; ++i) {
    state = state * 1664525U + 1013904223U;
    // The top byte is taken because the low bits of such a sequence repeat after a short period.
    pattern[i] = static_cast<char>(i < 256 ? i : state >> 24);
  }
  std::string content;
  content.reserve(size);
  for (std::uint32_t number = 0; content.size() < size; ++number) {
    const std::size_t at = content.size();
    content.append(pattern, 0, std::min(block, size - at));
    // The number goes in low byte first and stops at the end of the content. With a size of 65538,
    // block 1 has two bytes, 1 and 0.
    for (std::size_t k = 0; k < 4 && at + k < content.size(); ++k) {
      content[at + k] = static_cast<char>(number >> (8 * k));
    }
  }
  return content;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// An empty status means that the process has not ended yet; the predicates below answer false for
// it.
std::string describe_status(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool killed_by(std::optional<int> status, int number) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

std::size_t count_of(const lines_t& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first `line` at or after `from`; lines.size() when absent.
std::size_t index_of(const lines_t& lines, std::string_view line, std::size_t from) {
  // Clamping keeps the iterator within the vector: with 5 lines and a `from` of 7 the search
  // starts at the end and returns 5.
  const auto start = lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size()));
  return static_cast<std::size_t>(std::find(start, lines.end(), line) - lines.begin());
}

std::string joined(const lines_t& lines) {
  std::string text;
  // Long lines are cut to 120 characters, for the failure message only; comparisons use the whole
  // line.
  for (const auto& line : lines) text += line.substr(0, 120) + "\n";
  return text;
}

// The multiset of `lines` from `from` on equals `expected`, nothing more.
void expect_exactly(const lines_t& lines, std::size_t from, const line_counts& expected) {
  const lines_t tail(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                     lines.end());
  std::size_t total = 0;
  for (const auto& [line, times] : expected) {
    EXPECT_EQ(count_of(tail, line), times) << "line \"" << line << "\" in:\n" << joined(tail);
    total += times;
  }
  // The sum catches lines that nobody expected: with A twice and B once expected, a tail of A, A,
  // B, C passes each count but has 4 lines instead of 3.
  EXPECT_EQ(tail.size(), total) << joined(tail);
}

// Waits for `fd` to be readable; false when `limit` passes first.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  // A hang-up or an error also counts as readable, so the read that follows can see the end of the
  // stream.
  return n > 0;
}

// Reads until `into` holds at least `size` bytes or the peer closes.
void read_at_least(int fd, std::string& into, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 65536> buffer{};
  while (into.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Besides ending the wait, this keeps a negative time from poll, which would take it as no
    // limit.
    ASSERT_GT(left.count(), 0) << "only " << into.size() << " bytes of " << size;
    if (!readable_within(fd, left)) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GE(n, 0) << system_text(errno);
    // A peer that closes early is no failure here; the caller must look at the size of `into`.
    if (n == 0) return;
    into.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << system_text(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Compares long answers without printing them whole.
void expect_same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  // When one string is the start of the other, the position is the shorter length: "abc" against
  // "abcd" differs at byte 3.
  ADD_FAILURE() << "got " << actual.size() << " bytes, expected " << expected.size()
                << "; first difference at byte " << (mismatch.first - actual.begin());
}

// Whether SIGINT is in a signal mask of /proc/<pid>/status: "ShdPnd" for the
// process's pending set, "SigBlk" for its main thread's blocked set.
bool sigint_in(pid_t pid, std::string_view mask) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow at once, so a longer field name with the same beginning does not
    // match.
    if (line.size() <= mask.size() || line.compare(0, mask.size(), mask) != 0 ||
        line[mask.size()] != ':') {
      continue;
    }
    const unsigned long long bits = std::stoull(line.substr(mask.size() + 1), nullptr, 16);
    // Signal n is bit n - 1 of the hexadecimal mask; SIGINT is 2 on Linux, so a mask ending in 2
    // has it set.
    return (bits & (1ULL << (SIGINT - 1))) != 0;
  }
  return false;
}

bool sigint_pending(pid_t pid) { return sigint_in(pid, "ShdPnd"); }

// The read end is made non-blocking because take_output reads until nothing is left, and would
// otherwise hang there.
held_output::held_output(server_process& server)
    : output_(server.take_output()), pid_(server.pid()) {
  if (!output_ || ::fcntl(output_.get(), F_SETFL, O_NONBLOCK) != 0)
    throw std::runtime_error("no held standard output");
}

// More lines than expected also satisfy this, unlike expect_exactly.
bool held_output::holds(const line_counts& expected) const {
  return std::all_of(expected.begin(), expected.end(),
                     [&](const auto& e) { return count_of(lines_, e.first) >= e.second; });
}

bool held_output::read_until(const line_counts& expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so lines gathered earlier succeed even with a limit of zero.
    if (holds(expected)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (readable_within(output_.get(), 100ms)) take_output();
  }
}

bool held_output::read_slowly_until(const line_counts& expected, std::size_t bytes,
                                    std::chrono::milliseconds gap,
                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds(expected)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (readable_within(output_.get(), 100ms)) {
      // At most `bytes` are taken before each pause, which keeps the pipe draining slowly.
      take_output(bytes);
      std::this_thread::sleep_for(gap);
    }
  }
}

void held_output::shrink() { ::fcntl(output_.get(), F_SETPIPE_SZ, 4096); }

void held_output::fill() {
  shrink();
  // An open file of its own on the server's end of the pipe, so that its
  // O_NONBLOCK is not the server's.
  const std::string server_end = "/proc/" + std::to_string(pid_) + "/fd/1";
  filler_ = unique_fd(::open(server_end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler_) << system_text(errno);
  const char line_feed = '\n';
  // Single bytes leave no gap at the end, and take_output drops the empty lines they make.
  while (::write(filler_.get(), &line_feed, 1) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN) << system_text(errno);
}

bool held_output::read_to_end(std::chrono::milliseconds limit) {
  filler_.reset();  // the only writer left is the server
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readable_within(output_.get(), 20ms) && !take_output()) return true;
  }
  return false;
}

// Returns false only at end of file. A line split between two reads waits in `partial_` for its
// line feed, and without one it never reaches `lines_`.
bool held_output::take_output(std::size_t most) {
  std::array<char, 65536> buffer{};
  for (std::size_t taken = 0; taken < most;) {
    const ssize_t n = ::read(output_.get(), buffer.data(), std::min(buffer.size(), most - taken));
    if (n == 0) return false;
    if (n < 0) return true;  // nothing more for now
    taken += static_cast<std::size_t>(n);
    for (const char c : std::string_view(buffer.data(), static_cast<std::size_t>(n))) {
      if (c != '\n') {
        partial_.push_back(c);
      } else if (!partial_.empty()) {  // the filler's empty lines are dropped
        lines_.push_back(std::move(partial_));
        // A moved-from string has unspecified content, so it is cleared before the next line.
        partial_.clear();
      }
    }
  }
  return true;
}

}  // namespace quarrow::testing
