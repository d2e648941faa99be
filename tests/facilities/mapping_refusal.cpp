/*
 * Arms an error in one global atomic that the mmap below reads at each call, so a refusal reaches
 * all threads, and a second object would share the first one's error and count.
 */
#include "mapping_refusal.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>

namespace quarrow::testing {
namespace {

std::atomic<int> armed_error{0};
std::atomic<int> refusals{0};

}  // namespace

refused_file_mappings::refused_file_mappings(int error) noexcept {
  // Reset before arming, or a refusal on another thread could be wiped from the count.
  refusals = 0;
  armed_error = error;
}

refused_file_mappings::~refused_file_mappings() { armed_error = 0; }

int refused_file_mappings::refused() const noexcept { return refusals.load(); }

}  // namespace quarrow::testing

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
  using mmap_function = void* (*)(void*, size_t, int, int, int, off_t);
  // RTLD_NEXT looks past this definition, which would otherwise call itself.
  static const auto real = reinterpret_cast<mmap_function>(::dlsym(RTLD_NEXT, "mmap"));
  const int error = quarrow::testing::armed_error.load();
  if (error != 0 && fd >= 0 && (flags & MAP_ANONYMOUS) == 0) {
    quarrow::testing::refusals.fetch_add(1);
    errno = error;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}
