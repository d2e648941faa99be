#include "dispatchers.hpp"
