#pragma once
// A temporary directory tree, removed with everything in it when destroyed.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarrow::testing {

class temp_tree {
 public:
  temp_tree();
  ~temp_tree();
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  // The root, with no trailing slash.
  [[nodiscard]] const std::string& root() const noexcept { return root_; }
  // Writes `content` to `relative`, creating the directories on the way.
  void file(std::string_view relative, std::string_view content) const;
  void directory(std::string_view relative) const;
  void fifo(std::string_view relative) const;
  void symlink(std::string_view relative, std::string_view target) const;
  [[nodiscard]] std::filesystem::path path(std::string_view relative) const;

 private:
  std::string root_;
};

}  // namespace quarrow::testing
