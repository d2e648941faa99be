#include "requests/document_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quarrow::requests {

std::optional<file_error> document_root_problem(std::string_view root) {
  const std::string path(root);
  int failure = 0;
  struct stat info {};
  if (path.find('\0') != std::string::npos) {
    failure = EINVAL;
  } else if (::stat(path.c_str(), &info) != 0) {
    failure = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    failure = ENOTDIR;
  } else if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    // Search is all that serving needs: every answer opens a path below it.
    failure = errno;
  }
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
