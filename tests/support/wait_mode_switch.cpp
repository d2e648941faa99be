// Runs a test program under the waiting mode that ctest names in
// QUARROW_TEST_WAIT_MODE (sleep, spin or adaptive), so that the same tests
// cover the sleeping and the spinning paths on any machine. Linked into each
// test program that waits; without the variable the built-in mode stays.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "facilities/wait_policy.hpp"

namespace {

const bool mode_set = [] {
  const char* named = std::getenv("QUARROW_TEST_WAIT_MODE");
  if (named == nullptr) return false;
  const std::string_view mode(named);
  if (mode == "sleep") {
    quarrow::set_wait_mode(quarrow::wait_mode::sleep);
  } else if (mode == "spin") {
    quarrow::set_wait_mode(quarrow::wait_mode::spin);
  } else if (mode == "adaptive") {
    quarrow::set_wait_mode(quarrow::wait_mode::adaptive);
  } else {
    std::fprintf(stderr, "QUARROW_TEST_WAIT_MODE=%s is not sleep, spin or adaptive\n", named);
    std::abort();
  }
  return true;
}();

}  // namespace
