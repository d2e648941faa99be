// Runs a test program with the trace gathered or written line by line, as
// ctest names it in QUARROW_TEST_TRACE (gather or literal), so that the same
// tests cover both ways whatever the build's default. Linked into each test
// program whose tests write the trace to standard output; without the
// variable the build's default stays.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "facilities/trace.hpp"

namespace {

const bool trace_set = [] {
  const char* named = std::getenv("QUARROW_TEST_TRACE");
  if (named == nullptr) return false;
  const std::string_view wanted(named);
  if (wanted != "gather" && wanted != "literal") {
    std::fprintf(stderr, "QUARROW_TEST_TRACE=%s is not gather or literal\n", named);
    std::abort();
  }
  quarrow::set_trace_gathering(wanted == "gather");
  return true;
}();

}  // namespace
