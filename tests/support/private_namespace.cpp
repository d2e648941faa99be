/*
 * Moves the process into new network and mount namespaces, covers /var with an empty tmpfs and
 * turns the loopback interface on. Each step gives "" or its own name with the errno text, and the
 * first failure ends the sequence. The outcome is kept, so later calls return it without a second
 * try.
 */
#include "support/private_namespace.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"

namespace quarrow::testing {
namespace {

std::string failed(const char* step) { return std::string(step) + ": " + system_text(errno); }

std::string bring_loopback_up() {
  unique_fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return failed("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return failed("SIOCGIFFLAGS lo");
  // A new network namespace starts with lo down. The flags were read first so that the others stay
  // as they are.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(probe.get(), SIOCSIFFLAGS, &request) != 0) return failed("SIOCSIFFLAGS lo");
  return {};
}

std::string enter_once() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
  // Without this, the tmpfs below would show up in the host's /var as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("mount --make-rprivate /");
  if (::mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return failed("mount tmpfs /var");
  return bring_loopback_up();
}

}  // namespace

std::string enter_private_namespace() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] { failure = enter_once(); });
  return failure;
}

}  // namespace quarrow::testing
