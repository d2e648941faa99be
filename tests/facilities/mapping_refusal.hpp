#pragma once
// Mappings of files that the file system refuses, as sysfs and some FUSE file
// systems do, for the tests of a file's contents. This test binary defines
// mmap itself; its definition stands in for the C library's (an
// executable's own symbols come first) and passes every call on, but while a
// refusal is armed it fails the mapping of any file with the armed error.
// Anonymous mappings are never refused.

namespace quarrow::testing {

class refused_file_mappings {
 public:
  explicit refused_file_mappings(int error) noexcept;
  ~refused_file_mappings();
  refused_file_mappings(const refused_file_mappings&) = delete;
  refused_file_mappings& operator=(const refused_file_mappings&) = delete;

  // How many mappings of a file were refused so far.
  [[nodiscard]] int refused() const noexcept;
};

}  // namespace quarrow::testing
