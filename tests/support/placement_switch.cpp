// Runs a test program under the layout of the threads that ctest names in
// QUARROW_TEST_PLACEMENT (off, one or split), so that the same tests cover
// every way the threads may be placed, on any machine. Linked into each test
// program whose threads join placement; without the variable the built-in
// layout stays.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "facilities/placement.hpp"

namespace {

const bool layout_set = [] {
  using quarrow::placement::layout;
  const char* named = std::getenv("QUARROW_TEST_PLACEMENT");
  if (named == nullptr) return false;
  const std::string_view wanted(named);
  if (wanted == "off") {
    quarrow::placement::set_layout(layout::off);
  } else if (wanted == "one") {
    quarrow::placement::set_layout(layout::one);
  } else if (wanted == "split") {
    quarrow::placement::set_layout(layout::split);
  } else {
    std::fprintf(stderr, "QUARROW_TEST_PLACEMENT=%s is not off, one or split\n", named);
    std::abort();
  }
  return true;
}();

}  // namespace
