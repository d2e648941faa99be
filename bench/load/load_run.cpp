/*
 * Keeps a fixed number of HTTP requests in flight and measures how they end. run_load deals the
 * connections out as slots over event loops, runs each loop on its own thread, and merges their
 * results after the threads have joined. A slot goes from launch through connecting, sending and
 * receiving to finish, which only marks it for relaunch; the loop starts it again at the end of
 * the round, until may_start refuses and the slot stays idle. Loops share only the time limits and
 * the atomic counters in shared_state, so their results need no lock.
 */
#include "load_run.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

#include "facilities/errors.hpp"
#include "facilities/unique_fd.hpp"
#include "response_meter.hpp"

namespace quarrow::load {
namespace {

constexpr std::size_t receive_buffer_size = 256 * 1024;

// What all event loops of one run share. The clock starts when it is made:
// the warm-up runs from then on.
struct shared_state {
  // With a warm-up of 2 s and a duration of 5 s, counting starts 2 s after construction and
  // launching stops at 7 s. A max_errors of 0 is raised to 1, so the first failure ends the run.
  explicit shared_state(const run_config& config)
      : measure_start(clock::now() + config.warmup),
        request_limit(config.requests),
        max_errors(std::max<std::uint64_t>(config.max_errors, 1)) {
    if (config.duration) stop_at = measure_start + *config.duration;
  }

  clock::time_point measure_start;
  std::optional<clock::time_point> stop_at;
  std::optional<std::uint64_t> request_limit;
  std::uint64_t max_errors;
  // May end above request_limit, since a slot that is refused its number has already added one. It
  // is a ticket counter, not a count of requests sent.
  std::atomic<std::uint64_t> counted_started{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<bool> give_up{false};
};

enum class outcome { ok, connect_error, io_error, timeout, bad_response, size_mismatch };

class event_loop {
 public:
  // slots_ gets its final size here and must not be resized: epoll events carry slot indexes, and
  // the methods pass references to its elements.
  event_loop(const run_config& config, shared_state& shared, unsigned slots)
      : config_(config), shared_(shared), slots_(slots), buffer_(receive_buffer_size) {
    epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throw_socket_error(errno);
  }

  // Events are handled before deadlines, so a response whose close is already reported is judged
  // rather than timed out. Relaunching comes last and outside finish, so connections that fail at
  // once do not make launch and finish call each other recursively.
  void run() {
    for (auto& s : slots_) launch(s);
    std::array<epoll_event, 64> events{};
    // A slot becomes idle only when launch refuses it, and nothing starts it again, so the loop
    // ends once the last request in flight is over.
    while (std::ranges::any_of(slots_, [](const slot& s) { return s.stage != phase::idle; })) {
      const int ready =
          ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_socket_error(errno);
      }
      for (int i = 0; i < ready; ++i) {
        on_event(slots_[events[static_cast<std::size_t>(i)].data.u32],
                 events[static_cast<std::size_t>(i)].events);
      }
      expire();
      relaunch();
    }
  }

  run_result result;
  clock::time_point last_completion{};

 private:
  // relaunch means finished and waiting for the next start; idle means no further request will
  // come from this slot.
  enum class phase { idle, connecting, sending, receiving, relaunch };

  struct slot {
    unique_fd socket;
    phase stage = phase::idle;
    bool registered = false;  // with the epoll set
    bool counted = false;
    clock::time_point started{};
    clock::time_point deadline{};
    std::size_t sent = 0;
    response_meter response;
  };

  [[nodiscard]] std::uint32_t index_of(const slot& s) const {
    return static_cast<std::uint32_t>(&s - slots_.data());
  }

  [[nodiscard]] bool may_start(clock::time_point now) const {
    if (shared_.give_up.load(std::memory_order_relaxed)) return false;
    if (shared_.stop_at && now >= *shared_.stop_at) return false;
    // The limit covers counted requests only, so the warm-up may start as many as it likes. This
    // is an early check; the exact decision is the fetch_add in launch.
    if (shared_.request_limit && now >= shared_.measure_start &&
        shared_.counted_started.load(std::memory_order_relaxed) >= *shared_.request_limit) {
      return false;
    }
    return true;
  }

  void launch(slot& s) {
    const auto now = clock::now();
    s.stage = phase::idle;
    if (!may_start(now)) return;
    s.counted = now >= shared_.measure_start;
    // fetch_add returns the value before the addition, so with a limit of 100 the tickets 0 to 99
    // may go. Two loops can both read 99 in may_start; one then draws 99 and the other 100, which
    // leaves its slot idle.
    if (s.counted && shared_.request_limit &&
        shared_.counted_started.fetch_add(1, std::memory_order_relaxed) >= *shared_.request_limit) {
      return;
    }
    s.started = now;
    // One deadline covers connecting, sending and receiving together; progress does not extend it.
    s.deadline = now + config_.timeout;
    s.sent = 0;
    s.response.reset();
    // Closing the previous socket took it out of the epoll set, so the new one must be added, not
    // modified.
    s.registered = false;
    s.socket = unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.socket) return finish(s, outcome::connect_error);
    const auto* address = reinterpret_cast<const sockaddr*>(&config_.address);
    if (::connect(s.socket.get(), address, sizeof config_.address) != 0 && errno != EINPROGRESS) {
      return finish(s, outcome::connect_error);
    }
    // On loopback the handshake has usually completed by the time connect
    // returns, so the request is tried at once; a socket still connecting
    // refuses it with EAGAIN and is watched for writability instead.
    s.stage = phase::connecting;
    send_request(s);
  }

  // On failure the slot has already been finished when this returns false, so it must not be
  // finished again.
  bool watch(slot& s, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u32 = index_of(s);
    const int operation = s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_.get(), operation, s.socket.get(), &event) == 0) {
      s.registered = true;
      return true;
    }
    finish(s, outcome::io_error);
    return false;
  }

  void send_request(slot& s) {
    while (s.sent < config_.request.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole process. After a partial send the next one continues at s.sent.
      const ssize_t n = ::send(s.socket.get(), config_.request.data() + s.sent,
                               config_.request.size() - s.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          watch(s, EPOLLOUT);  // back in on_event when writable or connected
          return;
        }
        // An error before the first byte, while still connecting, is the result of the handshake
        // and counts as a connect error; after that it is an I/O error.
        const bool refused = s.stage == phase::connecting && s.sent == 0;
        return finish(s, refused ? outcome::connect_error : outcome::io_error);
      }
      s.sent += static_cast<std::size_t>(n);
      s.stage = phase::sending;
    }
    s.stage = phase::receiving;
    watch(s, EPOLLIN);
  }

  void on_event(slot& s, std::uint32_t events) {
    switch (s.stage) {
      case phase::connecting: {
        // Epoll reports a connecting socket both when it succeeds and when it fails; SO_ERROR
        // tells the two apart.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(s.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
          return finish(s, outcome::connect_error);
        }
        return send_request(s);
      }
      case phase::sending:
        if ((events & (EPOLLERR | EPOLLHUP)) != 0) return finish(s, outcome::io_error);
        return send_request(s);
      case phase::receiving:
        return receive(s);
      case phase::idle:
      case phase::relaunch:
        return;
    }
  }

  // Epoll is level-triggered here, so leaving with data unread or the close still to come is fine:
  // the socket is reported again.
  void receive(slot& s) {
    for (;;) {
      const ssize_t n = ::recv(s.socket.get(), buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return finish(s, outcome::io_error);
      }
      // The server's close marks the end of the body, so the response can be judged only now.
      if (n == 0) return finish(s, judge(s));
      s.response.take(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
      if (s.response.header_too_long()) return finish(s, outcome::bad_response);
      // A short read means the socket is drained for now; the next one would only say so.
      if (static_cast<std::size_t>(n) < buffer_.size()) return;
    }
  }

  [[nodiscard]] outcome judge(const slot& s) const {
    // Checked before the size, so an error page of another length counts as a bad response, not as
    // a size mismatch.
    if (!s.response.header_done() || !s.response.status_ok()) return outcome::bad_response;
    if (config_.expected_body && s.response.body() != *config_.expected_body) {
      return outcome::size_mismatch;
    }
    return outcome::ok;
  }

  void finish(slot& s, outcome result_of_request) {
    // Taken before the socket is closed, so that closing does not add to the latency.
    const auto now = clock::now();
    s.socket.reset();
    s.stage = phase::relaunch;
    // Warm-up failures count towards max_errors too, although tally leaves them out of the
    // reported error counts.
    if (result_of_request != outcome::ok) note_failure();
    const auto latency = now - s.started;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency);
    // Microseconds are capped at the 32-bit maximum, about 71 minutes, instead of wrapping to a
    // small value.
    const auto latency_us = static_cast<std::uint32_t>(
        std::min<std::int64_t>(us.count(), std::numeric_limits<std::uint32_t>::max()));
    if (result_of_request == outcome::ok) {
      ++result.all_ok;
      if (latency > config_.slow) result.slow_us.push_back(latency_us);
    }
    if (s.counted) tally(s, result_of_request, now, latency_us);
  }

  // Failures of every loop count towards the one limit of the run.
  void note_failure() {
    const auto failures = shared_.failures.fetch_add(1, std::memory_order_relaxed) + 1;
    // Only new launches stop; requests in flight still run to their end or deadline.
    if (failures >= shared_.max_errors) shared_.give_up.store(true, std::memory_order_relaxed);
  }

  // Adds a counted request to the result.
  void tally(const slot& s, outcome result_of_request, clock::time_point now,
             std::uint32_t latency_us) {
    // Failures move this time as well, so elapsed extends to the last counted request of either
    // kind.
    last_completion = std::max(last_completion, now);
    if (result_of_request != outcome::ok) return count_failure(result_of_request);
    ++result.ok;
    result.body_bytes += s.response.body();
    // With a duration of 5 s, a request ending at 5.3 s adds to ok but not to window_ok. Without a
    // duration the window takes in every success.
    if (!shared_.stop_at || now <= *shared_.stop_at) {
      ++result.window_ok;
      result.window_body_bytes += s.response.body();
    }
    result.latencies_us.push_back(latency_us);
  }

  void count_failure(outcome kind) {
    switch (kind) {
      case outcome::ok:
        return;
      case outcome::connect_error:
        ++result.connect_errors;
        return;
      case outcome::io_error:
        ++result.io_errors;
        return;
      case outcome::timeout:
        ++result.timeouts;
        return;
      case outcome::bad_response:
        ++result.bad_responses;
        return;
      case outcome::size_mismatch:
        ++result.size_mismatches;
        return;
    }
  }

  void expire() {
    const auto now = clock::now();
    for (auto& s : slots_) {
      // A slot waiting for relaunch still holds its old deadline and would otherwise be finished
      // twice.
      if (s.stage != phase::idle && s.stage != phase::relaunch && now >= s.deadline) {
        finish(s, outcome::timeout);
      }
    }
  }

  void relaunch() {
    for (auto& s : slots_) {
      if (s.stage == phase::relaunch) launch(s);
    }
  }

  // Until the nearest deadline, or the end of the run when nothing is in flight.
  [[nodiscard]] int wait_ms() const {
    std::optional<clock::time_point> nearest;
    for (const auto& s : slots_) {
      // A launch that failed at once leaves its slot in this stage, and no event would wake the
      // loop for it.
      if (s.stage == phase::relaunch) return 0;
      if (s.stage == phase::idle) continue;
      if (!nearest || s.deadline < *nearest) nearest = s.deadline;
    }
    if (!nearest) return 0;
    const auto left = *nearest - clock::now();
    if (left <= clock::duration::zero()) return 0;
    // Rounded up: 0.3 ms left gives 1 ms, where rounding down would give 0 and make the loop spin
    // until the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  const run_config& config_;
  shared_state& shared_;
  std::vector<slot> slots_;
  // One buffer serves all slots, as a loop handles one slot at a time.
  std::vector<char> buffer_;
  unique_fd epoll_;
};

using loop_set = std::vector<std::unique_ptr<event_loop>>;

// The connections dealt out over the loops as evenly as they go.
loop_set make_loops(const run_config& config, shared_state& shared, unsigned threads) {
  loop_set loops;
  for (unsigned t = 0; t < threads; ++t) {
    // The remainder goes to the first loops: 10 connections on 4 threads give 3, 3, 2 and 2.
    const unsigned slots =
        config.concurrency / threads + (t < config.concurrency % threads ? 1 : 0);
    loops.push_back(std::make_unique<event_loop>(config, shared, slots));
  }
  return loops;
}

// Runs each loop on a thread of its own until all are done. A loop that
// fails makes the others give up, and its exception is thrown here.
void run_loops(const loop_set& loops, shared_state& shared) {
  std::vector<std::exception_ptr> failures(loops.size());
  {
    // The enclosing block matters: leaving it joins the threads, and only then may `failures` and
    // the loops' results be read.
    std::vector<std::jthread> workers;
    workers.reserve(loops.size());
    for (std::size_t t = 0; t < loops.size(); ++t) {
      workers.emplace_back([&, t] {
        try {
          loops[t]->run();
        } catch (...) {
          // An exception leaving the thread function would terminate the process. Each thread
          // writes only its own element, so no lock is needed.
          failures[t] = std::current_exception();
          shared.give_up.store(true);
        }
      });
    }
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Leaves out the times and gave_up, which total_of sets for the run as a whole, and leaves the
// joined latency lists unsorted.
void add(run_result& total, const run_result& part) {
  total.ok += part.ok;
  total.connect_errors += part.connect_errors;
  total.io_errors += part.io_errors;
  total.timeouts += part.timeouts;
  total.bad_responses += part.bad_responses;
  total.size_mismatches += part.size_mismatches;
  total.body_bytes += part.body_bytes;
  total.window_ok += part.window_ok;
  total.window_body_bytes += part.window_body_bytes;
  total.latencies_us.insert(total.latencies_us.end(), part.latencies_us.begin(),
                            part.latencies_us.end());
  total.slow_us.insert(total.slow_us.end(), part.slow_us.begin(), part.slow_us.end());
  total.all_ok += part.all_ok;
}

// The loops' results summed, and the times of the run measured from the end of the warm-up.
run_result total_of(const loop_set& loops, const shared_state& shared) {
  run_result total;
  // Starting from the end of the warm-up gives zero times, not negative ones, when no counted
  // request completed.
  clock::time_point last = shared.measure_start;
  for (const auto& loop : loops) {
    add(total, loop->result);
    last = std::max(last, loop->last_completion);
  }
  // The percentiles and maxima in main.cpp rely on this order.
  std::ranges::sort(total.latencies_us);
  std::ranges::sort(total.slow_us);
  total.elapsed = last - shared.measure_start;
  // With a duration of 5 s, a last completion at 6.2 s gives a window of 5 s and an elapsed time
  // of 6.2 s; one at 4 s gives 4 s for both.
  total.window = (shared.stop_at ? std::min(*shared.stop_at, last) : last) - shared.measure_start;
  total.gave_up = shared.give_up.load();
  return total;
}

}  // namespace

run_result run_load(const run_config& config) {
  // No more threads than connections, so no loop is left without a slot: 8 threads for 3
  // connections become 3. The inner max keeps the clamp bounds valid when concurrency is 0.
  const unsigned threads = std::clamp(config.threads, 1U, std::max(config.concurrency, 1U));
  // Declared before the loops, which keep references to it and to config.
  shared_state shared(config);
  const loop_set loops = make_loops(config, shared, threads);
  run_loops(loops, shared);
  return total_of(loops, shared);
}

}  // namespace quarrow::load
