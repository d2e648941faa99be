// Runs a test program under the layout of the threads that ctest names in
// QUARROW_TEST_PLACEMENT (off, one or split), and with callers running the
// entry bodies marked for them or not, as QUARROW_TEST_CALLERS_RUN (1 or 0)
// says, so that the same tests cover every way the threads may be placed and
// meet, on any machine. ctest names both in one variable,
// QUARROW_TEST_MECHANISMS=LAYOUT:RUN (a test's environment that it sets
// through test discovery cannot hold two), which goes before the other two.
// Linked into each test program whose threads join placement and make entry
// calls; without the variables the built-in settings stay.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "facilities/entries.hpp"
#include "facilities/placement.hpp"

namespace {

[[noreturn]] void refuse(const char* variable, const char* value, const char* allowed) {
  std::fprintf(stderr, "%s=%s is not %s\n", variable, value, allowed);
  std::abort();
}

void set_layout(const char* variable, const std::string& wanted) {
  using quarrow::placement::layout;
  if (wanted == "off") {
    quarrow::placement::set_layout(layout::off);
  } else if (wanted == "one") {
    quarrow::placement::set_layout(layout::one);
  } else if (wanted == "split") {
    quarrow::placement::set_layout(layout::split);
  } else {
    refuse(variable, wanted.c_str(), "off, one or split");
  }
}

void set_callers(const char* variable, const std::string& wanted) {
  if (wanted != "0" && wanted != "1") refuse(variable, wanted.c_str(), "0 or 1");
  quarrow::set_callers_run(wanted == "1");
}

const bool mechanisms_set = [] {
  const char* both = std::getenv("QUARROW_TEST_MECHANISMS");
  if (both != nullptr) {
    const std::string_view named(both);
    const std::size_t colon = named.find(':');
    if (colon == std::string_view::npos) refuse("QUARROW_TEST_MECHANISMS", both, "LAYOUT:RUN");
    set_layout("QUARROW_TEST_MECHANISMS", std::string(named.substr(0, colon)));
    set_callers("QUARROW_TEST_MECHANISMS", std::string(named.substr(colon + 1)));
    return true;
  }
  if (const char* named = std::getenv("QUARROW_TEST_PLACEMENT")) {
    set_layout("QUARROW_TEST_PLACEMENT", named);
  }
  if (const char* named = std::getenv("QUARROW_TEST_CALLERS_RUN")) {
    set_callers("QUARROW_TEST_CALLERS_RUN", named);
  }
  return true;
}();

}  // namespace
