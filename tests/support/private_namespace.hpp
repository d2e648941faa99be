#pragma once
// Tests of the real executable run in a network and mount namespace of their
// own: loopback up, a fresh tmpfs over /var. The server inside binds the same
// port 6666 and serves /var/www as it would on a host, yet the host's port and
// document root are never touched.

#include <string>

#include <gtest/gtest.h>

namespace quarrow::testing {

// Moves this process into its private namespace (once; later calls do
// nothing). Must run before the process starts threads. Returns "" on
// success, otherwise why it could not (not root, no namespaces...).
std::string enter_private_namespace();

}  // namespace quarrow::testing

// Skips the current test, saying why, when no private namespace can be had.
#define QUARROW_REQUIRE_NAMESPACE()                                                              \
  do {                                                                                           \
    const std::string quarrow_namespace_failure = ::quarrow::testing::enter_private_namespace(); \
    if (!quarrow_namespace_failure.empty())                                                      \
      GTEST_SKIP() << "no private namespace: " << quarrow_namespace_failure;                     \
  } while (false)
