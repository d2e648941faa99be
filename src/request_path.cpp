#include "request_path.hpp"
