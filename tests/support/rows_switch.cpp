// Runs a test program with the rows of each answer sent together or one by
// one, as ctest names it in QUARROW_TEST_ROWS (gather or literal), so that
// the same tests cover both ways whatever the build's default. Linked into
// each test program whose tests look at the rows as they were sent; without
// the variable the build's default stays.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "requests/rows.hpp"

namespace {

const bool rows_set = [] {
  const char* named = std::getenv("QUARROW_TEST_ROWS");
  if (named == nullptr) return false;
  const std::string_view wanted(named);
  if (wanted != "gather" && wanted != "literal") {
    std::fprintf(stderr, "QUARROW_TEST_ROWS=%s is not gather or literal\n", named);
    std::abort();
  }
  quarrow::requests::set_rows_gathered(wanted == "gather");
  return true;
}();

}  // namespace
