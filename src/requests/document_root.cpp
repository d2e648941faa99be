#include "requests/document_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quarrow::requests {

namespace {

// The errno of the first look that fails, 0 when the root serves.
int search_failure(const std::string& path) {
  // stat would read such a path only up to the NUL, and so look at another.
  if (path.find('\0') != std::string::npos) return EINVAL;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // Search is all that serving needs: every answer opens a path below it.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<file_error> document_root_problem(std::string_view root) {
  const std::string path(root);
  const int failure = search_failure(path);
  if (failure == 0) return std::nullopt;
  return file_error(system_text(failure) + " (document root " + path + ")");
}

void report_unusable_root(std::string_view root) noexcept {
  try {
    if (const auto problem = document_root_problem(root)) report(*problem);
  } catch (...) {
    // Short of memory for the text: the server starts all the same.
  }
}

}  // namespace quarrow::requests
