// Clients that reset their connection at every stage of a request, mixed
// with clients that behave: the behaving ones are answered byte for byte,
// the server lives on, and every descriptor a reset left behind is released.

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stress/stress_support.hpp"
#include "support/private_namespace.hpp"

namespace quarrow::testing::stress {
namespace {

// Two client threads alternate a checked normal request with one injected fault, stepping through
// the fault kinds in order. Each thread writes only to its own tally, and the tallies are summed
// after both threads are joined, so nothing is locked. The descriptor count taken before the
// clients start is the baseline that the server must return to afterwards. The last enumerator is
// no fault: it gives the number of kinds, so new ones must go in front of it.
enum class fault {
  on_connect,
  inside_request,
  after_request,
  inside_large_body,
  after_first_row,
  count
};
constexpr std::size_t fault_kinds = static_cast<std::size_t>(fault::count);
// Indexed by the value of the fault, so the order must match the enum. A kind added without a name
// here would make the summary read past the end of the array.
constexpr const char* fault_names[] = {"reset on connect", "reset inside the request",
                                       "reset after the request", "reset inside a large body",
                                       "reset after the first row"};

// Longer than a whole run: a connection that finds both handlers busy waits
// in the dispatcher's queue until the listener has been quiet for 0.5 s,
// which under the other client's steady traffic can take that long.
constexpr auto answer_limit = 240s;

struct normal_case {
  std::string request;
  std::string answer;
};

struct tally {
  std::array<std::size_t, fault_kinds> injected{};
  std::size_t normal_served = 0;
  std::size_t refused = 0;
  std::size_t late = 0;  // answers that took more than 0.4 s: they sat in the queue
  double slowest_ms = 0;
  // Filled up to five entries per client, so the merged list holds ten at the most; normal_served
  // still shows how many answers went wrong beyond those.
  std::vector<std::string> mismatches;
};

// One client: normal requests and faults in turn, `rounds` of each kind.
void run_client(unsigned seed, int rounds, const std::vector<normal_case>& normal_cases,
                std::size_t large_size, tally& result) {
  // Used only to draw how much of the large body is read before a reset.
  std::mt19937 random(seed);
  // Times normal fetches and fault steps alike. Opening the fault's connection lies outside the
  // measured step.
  const auto timed = [&](auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.slowest_ms = std::max(result.slowest_ms, ms);
    if (ms > 400) ++result.late;
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t kind = 0; kind < fault_kinds; ++kind) {
      // Five kinds against six cases: round 0 uses cases 0 to 4, round 1 starts at case 5. The
      // pairing shifts by one each round, so after six rounds every fault has followed every case.
      const auto& c = normal_cases[(round * fault_kinds + kind) % normal_cases.size()];
      timed([&] {
        const auto answer = fetch(c.request, answer_limit);
        if (answer && *answer == c.answer) {
          ++result.normal_served;
        } else if (result.mismatches.size() < 5) {
          result.mismatches.push_back(
              "request " + printable(c.request) + " got " +
              (answer ? printable(*answer) : std::string("no answer in time")));
        }
      });
      try {
        // The small receive buffer keeps this end from taking in much of the 8 MiB answer by
        // itself, so the reset falls while the server still has body to send.
        client connection(kind == static_cast<std::size_t>(fault::inside_large_body) ? 64 * 1024
                                                                                     : 0);
        timed([&] {
          switch (static_cast<fault>(kind)) {
            // Nothing is sent: the connection is reset as soon as it is open. The loop stops below
            // count, which is listed only to complete the switch.
            case fault::on_connect:
            case fault::count:
              break;
            case fault::inside_request:
              // Stops in the middle of the path, with no line end, so the server holds an
              // unfinished request when the reset comes.
              connection.send("GET /large.b");
              break;
            case fault::after_request:
              connection.send("GET /large.bin HTTP/1.0\r\n\r\n");
              break;
            case fault::inside_large_body:
              connection.send("GET /large.bin HTTP/1.0\r\n\r\n");
              // Reads at least one byte and at most one less than the body. The header comes on
              // top of the body, so some of the answer is always left unread.
              connection.read_some(
                  std::uniform_int_distribution<std::size_t>(1, large_size - 1)(random),
                  answer_limit);
              break;
            case fault::after_first_row:
              connection.send("GET /medium.bin HTTP/1.0\r\n\r\n");
              // 17 bytes is exactly the first row, "HTTP/1.0 200 OK" with its CR and LF.
              connection.read_some(17, answer_limit);
              break;
          }
        });
        connection.reset();
        ++result.injected[kind];
      } catch (const std::exception&) {
        // The client constructor throws when it cannot connect. The fault then counts as refused
        // instead of injected, and the loop goes on with the next kind.
        ++result.refused;
      }
    }
  }
}

TEST(stress_resets, client_resets_at_every_stage_leave_normal_requests_intact) {
  QUARROW_REQUIRE_NAMESPACE();
  make_document_root();
  const std::string index = "<html><body>home page</body></html>\n";
  const std::string small = pattern_bytes(700, 1);
  const std::string medium = pattern_bytes(256 * 1024, 2);
  const std::string large = pattern_bytes(8 << 20, 3);
  put_file("index.html", index);
  put_file("small.bin", small);
  put_file("medium.bin", medium);
  put_file("large.bin", large);
  const std::vector<normal_case> normal_cases = {
      {"GET / HTTP/1.0\r\n\r\n", file_answer(index)},
      {"GET /small.bin HTTP/1.0\r\nHost: localhost\r\n\r\n", file_answer(small)},
      {"GET /medium.bin HTTP/1.1\r\n\r\n", file_answer(medium)},
      {"GET /nothing-here HTTP/1.0\r\n\r\n", std::string(not_found_answer)},
      {"HEAD / HTTP/1.0\r\n\r\n", std::string(unknown_answer)},
      {"GET /small.bin HTTP/1.0\r\n\r\n", file_answer(small)},
  };

  // Returns only once the server has answered a probe, so the baseline below describes a server
  // that is already up.
  served server;
  const pid_t pid = server.pid();
  const figures before = read_figures(pid);

  // Two clients, so that faults meet normal requests on the other handler.
  const int rounds = 200 / slowdown;
  std::array<tally, 2> tallies;
  std::vector<std::thread> clients;
  // std::thread copies its arguments, hence the reference wrappers: the case list is shared
  // read-only and each client fills its own tally. Both outlive the threads, which are joined
  // below.
  for (std::size_t i = 0; i < tallies.size(); ++i)
    clients.emplace_back(run_client, 7 + static_cast<unsigned>(i), rounds, std::cref(normal_cases),
                         large.size(), std::ref(tallies[i]));
  for (auto& t : clients) t.join();

  tally total;
  for (const auto& t : tallies) {
    for (std::size_t kind = 0; kind < fault_kinds; ++kind) total.injected[kind] += t.injected[kind];
    total.normal_served += t.normal_served;
    total.refused += t.refused;
    total.late += t.late;
    total.slowest_ms = std::max(total.slowest_ms, t.slowest_ms);
    total.mismatches.insert(total.mismatches.end(), t.mismatches.begin(), t.mismatches.end());
  }
  std::size_t faults = 0;
  std::ostringstream kinds;
  for (std::size_t kind = 0; kind < fault_kinds; ++kind) {
    faults += total.injected[kind];
    kinds << (kind ? ", " : "") << fault_names[kind] << " " << total.injected[kind];
  }
  // The server closes reset connections in its own time, so the count is polled for up to 30 s
  // instead of being read once.
  const std::size_t settled = wait_for_descriptors(pid, before.descriptors, 30s);
  const figures after = read_figures(pid);
  const std::string errors = server.process().error_text();
  // Counts each line of standard error as one failed request. The number is only reported; no
  // expectation rests on it.
  const auto reported = static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n'));
  std::ostringstream text;
  text << total.normal_served << " of " << 2 * rounds * fault_kinds
       << " normal requests answered exactly, " << faults << " faults injected (" << kinds.str()
       << "), " << total.refused << " connections refused, " << reported
       << " failed requests reported by the server; " << total.late
       << " steps waited over 0.4 s (slowest " << total.slowest_ms << " ms); descriptors "
       << before.descriptors << " before, " << settled << " after; peak RSS " << after.peak_rss_kib
       << " KiB; CPU " << after.cpu_ms << " ms";
  report("resets", text.str());
  // Comes after the report, so the figures are printed even if the server has died, and ends the
  // test there, since the checks below need a live server.
  ASSERT_EQ(server.health(), "");

  for (const auto& m : total.mismatches) ADD_FAILURE() << m;
  // Also catches wrong answers beyond the five that each client keeps as text.
  EXPECT_EQ(total.normal_served, static_cast<std::size_t>(2 * rounds * fault_kinds));
  EXPECT_EQ(total.refused, 0u) << "connections were refused: the listener stopped accepting";
  EXPECT_EQ(settled, before.descriptors) << "descriptors not released after the resets";
  EXPECT_EQ(fetch(normal_cases[1].request), normal_cases[1].answer);
  EXPECT_EQ(server.stop(), "");
}

}  // namespace
}  // namespace quarrow::testing::stress
