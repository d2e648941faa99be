#pragma once
// A system call that a signal interrupts (EINTR) has not failed: it is made
// again. The one place that says so; every call site that can meet EINTR
// goes through here.

#include <cerrno>

namespace quarrow {

// Calls `call` until it returns anything but -1 with errno EINTR, and returns
// what it returned last; errno is then that call's.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace quarrow
