#pragma once
// Mappings of files that the file system refuses, as sysfs and some FUSE file
// systems do, for the tests of a file's contents: a seccomp filter on the
// calling thread alone makes every mmap of a file fail with the given error.
// Anonymous mappings (the allocator's, a sanitizer's) pass. The filter stays
// with the thread until it ends, so a test installs it on a thread of its own.

namespace quarrow::testing {

// False when the kernel refuses the filter.
bool refuse_file_mappings_on_this_thread(int error) noexcept;

}  // namespace quarrow::testing
