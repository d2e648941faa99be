// A large file fetched by a client that stops reading at once and by one
// that reads slowly and then stops too, so both handlers are stuck in a
// write: a third client waits in the dispatcher's queue and is served once
// the send timeout frees a handler; the stuck clients get a clean prefix of
// the answer and then the close.

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "stress/stress_support.hpp"
#include "support/private_namespace.hpp"

namespace quarrow::testing::stress {
namespace {

TEST(stress_slow_readers, stalled_readers_on_both_handlers_are_cut_off_by_the_send_timeout) {
  QUARROW_REQUIRE_NAMESPACE();
  make_document_root();
  // Far more than the socket buffers of both ends can take.
  const std::string large = pattern_bytes(16 << 20, 21);
  const std::string small = pattern_bytes(3000, 22);
  put_file("large.bin", large);
  put_file("small.bin", small);
  const std::string large_answer = file_answer(large);
  const std::string first_row = "HTTP/1.0 200 OK\r\n";

  served server(true);
  const pid_t pid = server.pid();
  const figures before = read_figures(pid);

  // Handler 1 takes the stalled reader: it never reads past the first row.
  client stalled(64 * 1024);
  ASSERT_TRUE(stalled.send("GET /large.bin HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(stalled.read_some(first_row.size(), 20s));
  ASSERT_EQ(stalled.received, first_row);
  // Handler 1 is now inside the write, so handler 2 takes the slow reader.
  client slow(64 * 1024);
  ASSERT_TRUE(slow.send("GET /large.bin HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(slow.read_some(first_row.size(), 20s));
  ASSERT_EQ(slow.received, first_row);

  const auto queued_at = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    auto answer = fetch("GET /small.bin HTTP/1.0\r\n\r\n", 150s);
    return std::make_pair(std::move(answer), std::chrono::steady_clock::now() - queued_at);
  });

  // About 16 KiB each 50 ms for 3 s, then no more reading at all.
  for (int i = 0; i < 60; ++i) {
    slow.read_some(16 * 1024, 1s);
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t slow_read = slow.received.size();

  const auto [answer, waited] = waiting.get();
  const double waited_s = std::chrono::duration<double>(waited).count();
  const figures busy = read_figures(pid);
  // Reading now would let a write that is still waiting go on: first let
  // the server give up on both.
  const auto freeing = std::chrono::steady_clock::now();
  const std::size_t settled = wait_for_descriptors(pid, before.descriptors, 120s);
  const double freed_s =
      waited_s + std::chrono::duration<double>(std::chrono::steady_clock::now() - freeing).count();

  // Both stuck clients now find their connection closed behind the part
  // of the answer that was handed over before the write failed.
  const bool stalled_closed = stalled.read_to_close(30s);
  const bool slow_closed = slow.read_to_close(30s);
  const auto served_after = fetch("GET /small.bin HTTP/1.0\r\n\r\n", 20s);
  const figures after = read_figures(pid);

  std::ostringstream text;
  text << "queued client answered after " << waited_s << " s, both stuck connections closed after "
       << freed_s << " s; stalled reader got " << stalled.received.size() << " of "
       << large_answer.size() << " bytes, slow reader " << slow.received.size() << " (" << slow_read
       << " while reading slowly); \"All handlers are busy\" "
       << server.process().count("All handlers are busy") << " times; descriptors "
       << before.descriptors << " before, " << busy.descriptors << " while stuck, " << settled
       << " once both were closed; peak RSS " << after.peak_rss_kib << " KiB; CPU " << after.cpu_ms
       << " ms";
  report("slow readers", text.str());
  ASSERT_EQ(server.health(), "");

  ASSERT_TRUE(answer.has_value()) << "the queued client was not served within 150 s";
  EXPECT_EQ(*answer, file_answer(small));
  EXPECT_GE(waited_s, 5.0) << "the queued client was not held up: both handlers were not stuck";
  // Each partial send starts the send timeout afresh, so a stalled write
  // ends after two or three of them, not one.
  EXPECT_LE(waited_s, 90.0);
  EXPECT_GE(server.process().count("All handlers are busy"), 1u);
  for (const client* stuck : {&stalled, &slow}) {
    EXPECT_TRUE(stuck == &stalled ? stalled_closed : slow_closed)
        << "a stuck client's connection was never closed";
    EXPECT_LT(stuck->received.size(), large_answer.size()) << "the write was not cut off";
    EXPECT_TRUE(large_answer.starts_with(stuck->received)) << "the prefix is not exact";
  }
  EXPECT_EQ(settled, before.descriptors) << "the stuck connections were not all closed";
  EXPECT_EQ(served_after, file_answer(small));
  EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace quarrow::testing::stress
