#include "idle_connections.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quarrow::load {
namespace {

constexpr unsigned batch_size = 8;
constexpr auto batch_pause = std::chrono::milliseconds(2);

// Starts `count` connections; those refused at once are only counted in `failed`.
std::vector<unique_fd> start_batch(const sockaddr_in& address, unsigned count, unsigned& failed) {
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
  std::vector<unique_fd> pending;
  for (unsigned i = 0; i < count; ++i) {
    unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket || (::connect(socket.get(), target, sizeof address) != 0 && errno != EINPROGRESS)) {
      ++failed;
      continue;
    }
    pending.push_back(std::move(socket));
  }
  return pending;
}

// Takes in the sockets that poll reported: each one is settled (its entry's
// fd becomes -1), and closed when its connection failed.
void settle_reported(std::vector<pollfd>& polls, std::vector<unique_fd>& pending) {
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (polls[i].fd < 0 || polls[i].revents == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      pending[i].reset();
    }
    polls[i].fd = -1;
  }
}

// Waits for the whole batch: a handshake that the server dropped is retried
// by the kernel after a second, well within the time limit. Returns one entry
// per socket; one that still has its fd was still connecting at the limit.
std::vector<pollfd> await_batch(std::vector<unique_fd>& pending,
                                std::chrono::milliseconds timeout) {
  std::vector<pollfd> polls;
  for (const auto& socket : pending) polls.push_back({socket.get(), POLLOUT, 0});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool all_done = std::ranges::all_of(polls, [](const pollfd& p) { return p.fd < 0; });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (all_done || left.count() <= 0) return polls;
    const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return polls;
    settle_reported(polls, pending);
  }
}

}  // namespace

idle_connections::idle_connections(const sockaddr_in& address, unsigned count,
                                   std::chrono::milliseconds timeout) {
  sockets_.reserve(count);
  for (unsigned done = 0; done < count;) {
    const unsigned batch = std::min(batch_size, count - done);
    std::vector<unique_fd> pending = start_batch(address, batch, failed_);
    const std::vector<pollfd> polls = await_batch(pending, timeout);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // Still connecting at the time limit, or failed: given up.
      if (!pending[i] || polls[i].fd >= 0) {
        ++failed_;
        continue;
      }
      sockets_.push_back(std::move(pending[i]));
    }
    done += batch;
    std::this_thread::sleep_for(batch_pause);
  }
}

}  // namespace quarrow::load
