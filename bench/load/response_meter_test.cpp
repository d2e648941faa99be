/*
 * Checks that response_meter gives the same verdict and body count however a response is split. A
 * helper pushes each response through a fresh meter in three pieces, and the first test sweeps the
 * cuts over a table of responses. The second test keeps one meter through a header that never
 * ends, past the limit, and then through a reset.
 */
#include "response_meter.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace quarrow::load {
namespace {

struct fed {
  bool header_done;
  bool status_ok;
  std::uint64_t body;
};

// Feeds `response` cut at `cut` (and at `cut2`, when later), as the kernel may hand it over.
fed feed(const std::string& response, std::size_t cut, std::size_t cut2) {
  response_meter meter;
  const std::string_view all(response);
  cut = std::min(cut, all.size());
  // Clamping keeps the pieces in order and inside the response: a 19-byte response cut at 60
  // arrives as 19, 0 and 0 bytes.
  cut2 = std::clamp(cut2, cut, all.size());
  meter.take(all.substr(0, cut));
  meter.take(all.substr(cut, cut2 - cut));
  meter.take(all.substr(cut2));
  return {meter.header_done(), meter.status_ok(), meter.body()};
}

TEST(response_meter, counts_the_body_wherever_the_response_is_cut) {
  struct example {
    std::string response;
    bool status_ok;
    std::uint64_t body;
  };
  const std::string body(1000, '\n');
  const example examples[] = {
      {"HTTP/1.0 200 OK\r\nServer: Quarrow 0.1\r\n\r\n" + body, true, 1000},
      // A body that itself holds the header's end is counted whole.
      {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n\r\n\r\nabcd", true, 8},
      {"HTTP/1.0 200 OK\r\n\r\n", true, 0},
      {"HTTP/1.0 404 NOT FOUND\r\nServer: Quarrow 0.1\r\n\r\n<html></html>", false, 13},
      {"HTTP/1.0 2000 OK\r\n\r\nx", false, 1},
  };
  for (const auto& e : examples) {
    // The longest header in the table is 47 bytes, so the cuts fall at every position in each
    // header. A second cut one to three bytes later can spread the four-byte header end over three
    // pieces.
    for (std::size_t cut = 0; cut <= 60; ++cut) {
      for (const std::size_t cut2 : {cut, cut + 1, cut + 2, cut + 3, cut + 500}) {
        const fed result = feed(e.response, cut, cut2);
        SCOPED_TRACE(e.response.substr(0, 30) + " cut at " + std::to_string(cut) + ", " +
                     std::to_string(cut2));
        EXPECT_TRUE(result.header_done);
        EXPECT_EQ(result.status_ok, e.status_ok);
        EXPECT_EQ(result.body, e.body);
      }
    }
  }
}

TEST(response_meter, an_answer_without_header_never_ends_its_header) {
  response_meter meter;
  meter.take("Unknown\r\n");
  EXPECT_FALSE(meter.header_done());
  EXPECT_FALSE(meter.status_ok());
  EXPECT_FALSE(meter.header_too_long());

  // This makes 9 + 65536 bytes held; the limit must be exceeded, not just reached.
  meter.take(std::string(response_meter::header_limit, 'x'));
  EXPECT_TRUE(meter.header_too_long());

  // Without the reset the new header would be appended to the old bytes, and the status would no
  // longer stand at the start.
  meter.reset();
  meter.take("HTTP/1.0 200 OK\r\n\r\nab");
  EXPECT_TRUE(meter.status_ok());
  EXPECT_EQ(meter.body(), 2U);
}

}  // namespace
}  // namespace quarrow::load
