// The look at the document root at start: what is reported for a root that
// is missing, is no directory or may not be searched, and that a usable one
// says nothing.

#include "requests/document_root.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"
#include "support/temp_tree.hpp"

namespace quarrow::requests {
namespace {

using testing::stderr_capture;
using testing::temp_tree;

std::string problem_of(const std::string& root) {
  const auto problem = document_root_problem(root);
  return problem ? problem->what() : "";
}

TEST(document_root, names_the_error_of_a_root_that_cannot_serve) {
  const temp_tree tree;
  tree.directory("/www/sub");
  tree.file("/page.html", "<p>page</p>");
  tree.fifo("/fifo");
  tree.symlink("/to-www", tree.root() + "/www");
  tree.symlink("/loop", tree.root() + "/loop");
  struct row {
    std::string_view root;
    std::string_view error;  // "" for a usable root
  };
  const row rows[] = {
      {"/www", ""},
      {"/www/sub", ""},
      {"/to-www", ""},
      {"/missing", "[2] No such file or directory"},
      {"/www/missing/below", "[2] No such file or directory"},
      {"/page.html", "[20] Not a directory"},
      {"/page.html/below", "[20] Not a directory"},
      {"/fifo", "[20] Not a directory"},
      {"/loop", "[40] Too many levels of symbolic links"},
  };
  for (const auto& r : rows) {
    const std::string root = tree.root() + std::string(r.root);
    const std::string expected =
        r.error.empty() ? "" : std::string(r.error) + " (document root " + root + ")";
    EXPECT_EQ(problem_of(root), expected) << r.root;
  }
}

// Search permission is what counts, for the user the server runs as: root
// may search any directory, so as root the look is made by a child that has
// become the user nobody.
TEST(document_root, a_directory_that_may_not_be_searched_is_reported) {
  const temp_tree tree;
  tree.directory("/open");
  tree.directory("/closed");
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(tree.path("/open").c_str(), 0755);
  ::chmod(tree.path("/closed").c_str(), 0644);  // readable, not searchable
  const std::string expected = "[13] Permission denied (document root " + tree.root() + "/closed)";
  if (::geteuid() != 0) {
    EXPECT_EQ(problem_of(tree.root() + "/open"), "");
    EXPECT_EQ(problem_of(tree.root() + "/closed"), expected);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t nobody = 65534;
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
      std::_Exit(3);
    const bool open_usable = problem_of(tree.root() + "/open").empty();
    const bool closed_reported = problem_of(tree.root() + "/closed") == expected;
    std::_Exit((open_usable ? 0 : 1) | (closed_reported ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a searchable directory was reported";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0)
      << "an unsearchable directory was not reported as: " << expected;
}

TEST(document_root, the_report_is_one_line_of_its_kind_on_standard_error) {
  const temp_tree tree;
  tree.directory("/www");
  std::string said;
  {
    const stderr_capture capture;
    report_unusable_root(tree.root() + "/www");
    report_unusable_root(tree.root() + "/missing");
    ASSERT_TRUE(capture.wait_for("\n"));
    said = capture.text();
  }
  EXPECT_EQ(said, "file_error: [2] No such file or directory (document root " + tree.root() +
                      "/missing)\n");
}

}  // namespace
}  // namespace quarrow::requests
