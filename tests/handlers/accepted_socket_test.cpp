// What the listener gives each socket it accepts: blocking mode and the send
// timeout, whether the socket inherits them from the listening socket or
// gets them itself.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "server.hpp"

namespace quarrow {
namespace {

// The setting for one case, and back to what it was at the end of it.
class inheriting {
 public:
  explicit inheriting(bool inherited) : before_(set_options_inherited(inherited)) {}
  ~inheriting() { set_options_inherited(before_); }
  inheriting(const inheriting&) = delete;
  inheriting& operator=(const inheriting&) = delete;

 private:
  bool before_;
};

TEST(accepted_socket, is_blocking_with_the_send_timeout_whether_inherited_or_set) {
  for (const bool inherited : {true, false}) {
    SCOPED_TRACE(inherited ? "inherited" : "set on each");
    const inheriting setting(inherited);
    const unique_fd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listening);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      GTEST_SKIP() << "no loopback: " << system_text(errno);
    set_up_listening(listening.get());
    ASSERT_EQ(::listen(listening.get(), 1), 0);
    ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unique_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    const unique_fd accepted(::accept(listening.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    set_up_accepted(accepted.get());

    EXPECT_EQ(::fcntl(accepted.get(), F_GETFL) & O_NONBLOCK, 0) << "not in blocking mode";
    timeval limit{};
    socklen_t size = sizeof limit;
    ASSERT_EQ(::getsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, &size), 0);
    EXPECT_EQ(limit.tv_sec, send_timeout.count());
    EXPECT_EQ(limit.tv_usec, 0);
  }
}

}  // namespace
}  // namespace quarrow
