// Runs a test program under the layout of the threads that ctest names in
// QUARROW_TEST_PLACEMENT (off, one or split), and with callers running the
// entry bodies marked for them or not, as QUARROW_TEST_CALLERS_RUN (1 or 0)
// says, so that the same tests cover every way the threads may be placed and
// meet, on any machine. Linked into each test program whose threads join
// placement and make entry calls; without the variables the built-in
// settings stay.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "facilities/entries.hpp"
#include "facilities/placement.hpp"

namespace {

[[noreturn]] void refuse(const char* variable, const char* value, const char* allowed) {
  std::fprintf(stderr, "%s=%s is not %s\n", variable, value, allowed);
  std::abort();
}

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
    refuse("QUARROW_TEST_PLACEMENT", named, "off, one or split");
  }
  return true;
}();

const bool callers_set = [] {
  const char* named = std::getenv("QUARROW_TEST_CALLERS_RUN");
  if (named == nullptr) return false;
  const std::string_view wanted(named);
  if (wanted != "0" && wanted != "1") refuse("QUARROW_TEST_CALLERS_RUN", named, "0 or 1");
  quarrow::set_callers_run(wanted == "1");
  return true;
}();

}  // namespace
