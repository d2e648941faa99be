#include "requests.hpp"
