/*
 * Makes a uniquely named directory under the system's temporary directory and fills it on request,
 * resolving each name through path(); the destructor removes the whole tree.
 */
#include "support/temp_tree.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace quarrow::testing {

temp_tree::temp_tree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarrow-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

temp_tree::~temp_tree() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path temp_tree::path(std::string_view relative) const {
  // relative_path() drops a leading slash, because joining an absolute path would discard the
  // root: "/a/b" gives a/b under root_.
  return std::filesystem::path(root_) / std::filesystem::path(relative).relative_path();
}

void temp_tree::file(std::string_view relative, std::string_view content) const {
  const auto at = path(relative);
  std::filesystem::create_directories(at.parent_path());
  std::ofstream out(at, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + at.string());
}

void temp_tree::directory(std::string_view relative) const {
  std::filesystem::create_directories(path(relative));
}

void temp_tree::fifo(std::string_view relative) const {
  const auto at = path(relative);
  std::filesystem::create_directories(at.parent_path());
  if (::mkfifo(at.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

void temp_tree::symlink(std::string_view relative, std::string_view target) const {
  const auto at = path(relative);
  std::filesystem::create_directories(at.parent_path());
  // The target is stored as given, not placed under root_; a relative one counts from the link's
  // own directory.
  std::filesystem::create_symlink(std::filesystem::path(target), at);
}

}  // namespace quarrow::testing
