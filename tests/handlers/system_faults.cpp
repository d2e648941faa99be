#include "system_faults.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace quarrow::testing::faults {
namespace {

std::atomic<int> select_failures{0};
std::atomic<int> select_error{0};
std::atomic<int> select_only_with{-1};
std::atomic<int> blocking_entered{0};
std::atomic<int> pipe_failures{0};
std::atomic<int> pipe_error{0};
std::atomic<int> close_target{-1};
std::atomic<int> close_error{0};
std::atomic<int> close_count{0};
// Holds the armed number once its close has released it, so that no other
// descriptor can take the number and have its close counted.
std::atomic<int> stand_in_source{-1};
thread_local bool next_allocation_fails = false;

// Takes one armed failure, if any is left.
bool take_one(std::atomic<int>& left) noexcept {
  int now = left.load();
  while (now > 0) {
    if (left.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

template <class Function>
Function next_definition(const char* name) noexcept {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail_blocking_selects(int error, int count, int only_with) {
  select_error = error;
  select_only_with = only_with;
  select_failures = count;
}

int blocking_selects_entered() noexcept { return blocking_entered.load(); }

void fail_pipes(int error, int count) {
  pipe_error = error;
  pipe_failures = count;
}

void fail_close_then_allocation(int fd, int error) {
  close_error = error;
  close_count = 0;
  stand_in_source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  close_target = fd;
}

int closes_of_armed() noexcept { return close_count.load(); }

void disarm() noexcept {
  select_failures = 0;
  pipe_failures = 0;
  const int target = close_target.exchange(-1);
  const int source = stand_in_source.exchange(-1);
  if (source < 0) return;
  using close_function = int (*)(int);
  static const auto real = next_definition<close_function>("close");
  // The number is given back only if the code under test did not close it
  // again (that second close took the stand-in already).
  if (close_count.load() == 1) real(target);
  real(source);
}

}  // namespace quarrow::testing::faults

using namespace quarrow::testing::faults;

extern "C" int select(int count, fd_set* read, fd_set* write, fd_set* exceptional, timeval* limit) {
  using select_function = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
  static const auto real = next_definition<select_function>("select");
  const int only_with = select_only_with.load();
  const bool chosen =
      limit == nullptr && (only_with < 0 || (read != nullptr && FD_ISSET(only_with, read)));
  if (chosen && take_one(select_failures)) {
    errno = select_error.load();
    return -1;
  }
  if (limit == nullptr) blocking_entered.fetch_add(1);
  return real(count, read, write, exceptional, limit);
}

extern "C" int pipe2(int ends[2], int flags) {
  using pipe2_function = int (*)(int[2], int);
  static const auto real = next_definition<pipe2_function>("pipe2");
  if (take_one(pipe_failures)) {
    errno = pipe_error.load();
    return -1;
  }
  return real(ends, flags);
}

extern "C" int close(int fd) {
  using close_function = int (*)(int);
  static const auto real = next_definition<close_function>("close");
  if (fd < 0 || fd != close_target.load()) return real(fd);
  if (close_count.fetch_add(1) > 0) return real(fd);
  // Linux releases the descriptor even when close fails: the socket is closed
  // here, and a stand-in takes its number in the same step.
  ::dup3(stand_in_source.load(), fd, O_CLOEXEC);
  next_allocation_fails = true;
  errno = close_error.load();
  return -1;
}

// The allocation functions that fail_close_then_allocation needs; the rest of
// the binary allocates as ever.
void* operator new(std::size_t size) {
  if (next_allocation_fails) {
    next_allocation_fails = false;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
