#pragma once
// System calls that the system refuses, for the tests of what the code does
// then: a seccomp filter on the calling thread alone (and the threads it
// starts afterwards) makes the chosen calls fail with the given error. The
// filter stays with the thread until it ends, so a test installs it on a
// thread of its own. Each returns false when the kernel refuses the filter.

namespace quarrow::testing {

// Every mmap of a file, as sysfs and some FUSE file systems refuse them.
// Anonymous mappings (the allocator's, a sanitizer's) pass.
bool refuse_file_mappings_on_this_thread(int error) noexcept;

// Every call of system call `number`, as a service's system call filter
// refuses those it denies.
bool refuse_system_call_on_this_thread(long number, int error) noexcept;

}  // namespace quarrow::testing
