#pragma once
// What the handler and dispatcher tests share: a document tree with small
// files and one large one, the expected answers, and a client that keeps its
// handler busy for as long as the test does not read.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/temp_tree.hpp"

namespace quarrow::testing {

// Large enough to fill any loopback buffers that `busy_client` leaves.
inline constexpr std::size_t big_size = 1 << 20;

inline std::string ok_answer(std::string_view body) {
  return "HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n" + std::string(body);
}

inline std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.0\r\n\r\n";
}

inline void fill(const temp_tree& tree) {
  for (const char* name : {"hello", "low", "high", "c1", "c2", "c3"}) {
    tree.file(std::string(name) + ".txt", name);
  }
  tree.file("big.bin", std::string(big_size, 'x'));
}

// A connection whose answer, the large file, cannot leave the server until
// the client reads: tiny buffers on both ends.
inline connection busy_client(loopback& net) { return net.connect(4096); }

// Reads the large file's answer to its end.
inline void drain(connection& busy) {
  EXPECT_EQ(read_to_end(busy.client.get(), 60s).size(), ok_answer("").size() + big_size);
}

// Where the `nth` line `text` stands in the trace; a test that expected it
// and did not get it fails here, saying which line.
inline std::size_t position_in(const tagged_trace& trace, std::string_view text,
                               std::size_t nth = 1) {
  const auto found = trace.position(text, nth);
  EXPECT_TRUE(found) << text;
  return found.value_or(0);
}

// The handler whose thread, or whose watcher's, traced `line` (the threads
// are named "handler N" and "watcher N"); 0 for any other thread.
inline int handler_of(const traced_line& line) {
  for (const std::string_view kind : {"handler ", "watcher "}) {
    if (line.thread_name.starts_with(kind)) return std::stoi(line.thread_name.substr(kind.size()));
  }
  return 0;
}

// Polls `holds` until it is true or `limit` has passed. Only for states that
// no event marks, such as a thread having reached its wait for calls.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Raises the soft limit of descriptors to `wanted` if the hard limit allows.
inline bool descriptors_up_to(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace quarrow::testing
