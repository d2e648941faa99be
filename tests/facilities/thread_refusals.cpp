/*
 * Builds short BPF programs that make chosen system calls fail with a given errno, and installs
 * them as seccomp filters. Each program checks the architecture first, because call numbers mean
 * different calls on different ones, and lets through whatever it does not match.
 */
#include "thread_refusals.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarrow::testing {
namespace {

constexpr std::uint32_t offset_of_arch = offsetof(seccomp_data, arch);
constexpr std::uint32_t offset_of_nr = offsetof(seccomp_data, nr);
// The low half of the fifth argument, mmap's descriptor (little-endian).
constexpr std::uint32_t offset_of_fd = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);

// The mask keeps the error within the low 16 bits, so it cannot alter the action in the high ones.
std::uint32_t refusal(int error) noexcept {
  return static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
}

bool install(std::span<sock_filter> program) noexcept {
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without this an unprivileged thread may not install a filter. It cannot be undone, and stays
  // set even if the next step fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

bool refuse_file_mappings_on_this_thread(int error) noexcept {
  // Jump offsets count from the following instruction: 5 at index 1 lands on index 7, which
  // allows. A descriptor of -1, as anonymous mappings pass, skips the refusal at index 6.
  // Inserting an instruction means recounting the offsets.
  std::array<sock_filter, 9> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_of_arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_of_nr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_of_fd),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffU, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, refusal(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  return install(program);
}

bool refuse_system_call_on_this_thread(long number, int error) noexcept {
  // A match falls through to the refusal at index 4; both mismatches land on index 5, which
  // allows.
  std::array<sock_filter, 6> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_of_arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset_of_nr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refusal(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  return install(program);
}

}  // namespace quarrow::testing
