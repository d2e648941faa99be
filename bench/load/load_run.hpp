#pragma once
// One load run against an HTTP/1.0 server.
//
// Every request is a new TCP connection that carries one GET and is read
// until the server closes it; the body (what follows the empty line that ends
// the header) is counted and checked against the expected size. `concurrency`
// connections are kept in flight: a finished or failed one is replaced at
// once, until the duration has passed or the request count is reached. Then
// no request is started any more, and those still in flight are waited for,
// each until its own time limit, so a request that a server parks in a queue
// is counted with its full wait rather than cut off.
//
// The connections are spread over `threads` event loops (epoll, one thread
// each), so the client itself stays cheap next to the server it measures.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarrow::load {

using clock = std::chrono::steady_clock;

struct run_config {
  sockaddr_in address{};
  std::string request;                         // the bytes sent on each connection
  std::optional<std::uint64_t> expected_body;  // body size to check, when known
  unsigned concurrency = 1;
  unsigned threads = 1;
  clock::duration warmup{};                 // requests started earlier are not counted
  std::optional<clock::duration> duration;  // after the warm-up
  std::optional<std::uint64_t> requests;    // counted requests to start
  clock::duration timeout = std::chrono::seconds(10);
  std::uint64_t max_errors = 1000;  // the run gives up after this many failures
  clock::duration slow = std::chrono::milliseconds(400);  // see run_result::slow_us
};

struct run_result {
  std::uint64_t ok = 0;
  std::uint64_t connect_errors = 0;   // socket or connect failed
  std::uint64_t io_errors = 0;        // send or receive failed (reset)
  std::uint64_t timeouts = 0;         // no close within the time limit
  std::uint64_t bad_responses = 0;    // no header, or a status other than 200
  std::uint64_t size_mismatches = 0;  // a body of another size than expected
  std::uint64_t body_bytes = 0;       // of the successful requests
  // The successful requests that ended while the load still ran (by the end
  // of the duration), and their bodies: the rate of the steady state, apart
  // from requests that a server kept waiting until the load stopped.
  std::uint64_t window_ok = 0;
  std::uint64_t window_body_bytes = 0;
  clock::duration window{};                 // end of the warm-up to the end of the duration, or
                                            // to the last completion when that came first
  std::vector<std::uint32_t> latencies_us;  // of the successful requests, sorted
  clock::duration elapsed{};                // end of the warm-up to the last counted completion
  bool gave_up = false;                     // max_errors was reached
  // Successful requests slower than run_config::slow, the warm-up included: a
  // request that a server parks early may wait out the whole run, and is the
  // one this figure is for. all_ok is the number they are out of.
  std::vector<std::uint32_t> slow_us;
  std::uint64_t all_ok = 0;

  [[nodiscard]] std::uint64_t errors() const noexcept {
    return connect_errors + io_errors + timeouts + bad_responses + size_mismatches;
  }
};

// Runs the load; throws quarrow::socket_error when an event loop cannot be set up.
[[nodiscard]] run_result run_load(const run_config& config);

}  // namespace quarrow::load
