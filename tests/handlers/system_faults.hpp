#pragma once
// Failures of chosen system calls, for tests of what the threads do when the
// system lets them down. This test binary defines select, pipe2 and close
// itself; its definitions stand in for the C library's (an executable's own
// symbols come first), pass every call on, and fail only what a test has
// armed. Between tests nothing is armed: call disarm() when done.

namespace quarrow::testing::faults {

// The next `count` selects that would block (no time limit) fail with `error`;
// with `only_with` >= 0, only those whose read set holds that descriptor.
void fail_blocking_selects(int error, int count, int only_with = -1);
// How many selects that block have been called and passed on, so far: a
// thread counted here is asleep in select, or past it.
int blocking_selects_entered() noexcept;
// The next `count` calls of pipe2 fail with `error`.
void fail_pipes(int error, int count);
// The next close of `fd` releases it, then reports `error`; and the next
// allocation on the closing thread fails (std::bad_alloc), as it may when the
// failure's message is built. Until disarm(), a stand-in holds the number, so
// that no other descriptor takes it.
void fail_close_then_allocation(int fd, int error);
// How many times close was called on the descriptor given to
// fail_close_then_allocation, since then: a second close of the number is
// always the code under test closing it again.
int closes_of_armed() noexcept;
void disarm() noexcept;

inline constexpr int always = 1 << 30;

}  // namespace quarrow::testing::faults
