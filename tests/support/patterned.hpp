#pragma once
// Test contents whose bytes differ from one offset to the next, so that a
// shifted, cut or mixed-up copy shows.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarrow::testing {

inline std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace quarrow::testing
