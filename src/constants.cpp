#include "constants.hpp"

// Every module is a header and a source; this one has nothing to compute.
static_assert(quarrow::constants::newline.size() == 2);
static_assert(quarrow::constants::newline[0] == quarrow::constants::cr);
static_assert(quarrow::constants::newline[1] == quarrow::constants::lf);
