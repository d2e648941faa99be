// The listener's set-up failures, through its parameters: what a failed host
// lookup and a failed bind say, so that a user knows what to mend.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "dispatchers.hpp"
#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "server.hpp"
#include "support/private_namespace.hpp"
#include "support/temp_tree.hpp"
#include "support/trace_capture.hpp"

namespace quarrow::testing {
namespace {

// Runs the listener with `port` and `host_name` until it fails, and stops
// the dispatcher it started; the failure's message.
std::string failure_of(std::uint16_t port, const char* host_name) {
  const temp_tree tree;
  dispatchers::dispatcher_thread dispatcher(tree.root());
  std::string message;
  try {
    server(dispatcher, port, host_name);
    ADD_FAILURE() << "the listener returned";
  } catch (const socket_error& failure) {
    message = failure.what();
  }
  dispatcher.stop.call();
  dispatcher.wait_for_end();
  return message;
}

TEST(listener_failures, a_name_that_does_not_resolve_is_named_with_where_to_look) {
  // No name server can be reached from the private namespace: the lookup
  // fails at once, whatever the machine's network.
  QUARROW_REQUIRE_NAMESPACE();
  const trace_capture trace;
  const std::string message = failure_of(0, "quarrow-test-name.invalid");
  const std::string tail =
      R"( (lookup of quarrow-test-name.invalid; is "127.0.0.1 quarrow-test-name.invalid" in)"
      R"( /etc/hosts?))";
  ASSERT_TRUE(message.ends_with(tail)) << message;
  // The resolver's code and text before it, as for any lookup: "[N] text".
  const std::string head = message.substr(0, message.size() - tail.size());
  const std::size_t code_end = head.find("] ");
  ASSERT_NE(code_end, std::string::npos) << message;
  EXPECT_EQ(head.find_first_not_of("0123456789", 1), code_end) << message;
  EXPECT_GT(code_end, 1U) << message;
  EXPECT_GT(head.size(), code_end + 2) << "no text: " << message;
  EXPECT_EQ(trace.count("Binded"), 0U);
}

TEST(listener_failures, a_taken_port_is_named_with_its_address) {
  unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder) << system_text(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), size), 0)
      << system_text(errno);
  ASSERT_EQ(::listen(holder.get(), 1), 0) << system_text(errno);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  const trace_capture trace;
  EXPECT_EQ(failure_of(port, "localhost"),
            "[98] Address already in use (bind to 127.0.0.1:" + std::to_string(port) + ")");
  EXPECT_EQ(trace.count("Binded"), 0U);
}

}  // namespace
}  // namespace quarrow::testing
