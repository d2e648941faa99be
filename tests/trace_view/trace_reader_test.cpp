// Cutting the trace into lines: the request echo, the path lines and the
// contents of a file, which hold line feeds of their own and end where what
// their handler announced says, also when the other handler's lines come
// between, when an answer failed after it announced a size, when no size was
// seen, when the bytes come in pieces of any size, and at the end of the
// input or a restart; and the counts of made-up traces of any interleaving,
// exact wherever the reader does not say that they are uncertain.

#include "trace_view/trace_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collected_lines.hpp"
#include "simulated_trace.hpp"

namespace quarrow::trace_view {
namespace {

using testing::collected_line;
using testing::collected_lines;

constexpr lane handler = lane::handler;
constexpr lane watcher = lane::watcher;

// A request and a file whose bytes look like lines of their own.
const std::string request = "GET / HTTP/1.0\r\nHost: x\nAccepted\r\n\r\n";
const std::string file = "one\nClosed file\r\n\nWatch loop end\r\ntwo\r\n";

const std::string served = "Odczytano: " + std::to_string(request.size()) + " znakow\n" +
                           "GET Command: " + request + "\n" + "Kind: ORDINARY_FILE\n" +
                           "File size:  " + std::to_string(file.size()) + "\n" +
                           "Contents: " + file + "\r\n\n" + "Closed file\n";

const std::vector<collected_line> served_lines = {
    {handler, "Odczytano: " + std::to_string(request.size()) + " znakow", 20, false},
    {handler, request, request.size(), false},
    {handler, "Kind: ORDINARY_FILE", 19, false},
    {handler, "File size:  " + std::to_string(file.size()), 14, false},
    {handler, file.substr(0, 8), file.size(), false},
    {handler, "Closed file", 11, false},
};

std::vector<collected_line> read_in_pieces(const std::string& trace, std::size_t piece,
                                           std::size_t preview = 8) {
  collected_lines sink;
  trace_reader reader(sink, preview);
  for (std::size_t at = 0; at < trace.size(); at += piece)
    reader.feed(std::string_view(trace).substr(at, piece));
  reader.finish();
  return sink.lines;
}

TEST(trace_reader, echo_and_contents_end_where_their_size_says_in_pieces_of_any_size) {
  for (const std::size_t piece : {served.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}})
    EXPECT_EQ(read_in_pieces(served, piece), served_lines) << "pieces of " << piece;
}

TEST(trace_reader, the_other_handlers_sizes_between_announcement_and_line_are_told_apart) {
  // Handler 1 announces 12 bytes, handler 2 then 5; handler 1's file holds,
  // at byte 5, what would end a line of 5 bytes but for what follows it.
  const std::string first = "abcde\r\n\nxyz!";
  const std::string trace = "File size:  12\nFile size:  5\nContents: " + first +
                            "\r\n\nContents: 12345\r\n\nWatch loop end\n";
  const std::vector<collected_line> expected = {
      {handler, "File size:  12", 14, false},
      {handler, "File size:  5", 13, false},
      {handler, first, 12, false},
      {handler, "12345", 5, false},
      {watcher, "Watch loop end", 14, false},
  };
  EXPECT_EQ(read_in_pieces(trace, trace.size(), 64), expected);
  EXPECT_EQ(read_in_pieces(trace, 3, 64), expected);

  // Two requests read, the second echoed first.
  const std::string longer = "GET /a HTTP/1.0\r\n\r\n";
  const std::string shorter = "GET /\n";
  const std::string echoes = "Odczytano: " + std::to_string(longer.size()) + " znakow\n" +
                             "Odczytano: " + std::to_string(shorter.size()) + " znakow\n" +
                             "GET Command: " + longer + "\nGET Command: " + shorter +
                             "\nClosing socket\n";
  const std::vector<collected_line> lines = read_in_pieces(echoes, 5);
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[2].bytes, longer);
  EXPECT_EQ(lines[3].bytes, shorter);
  EXPECT_EQ(lines[4].bytes, "Closing socket");
}

TEST(trace_reader, without_an_announced_size_a_line_ends_where_the_next_begins) {
  // The view came in after the size lines.
  const std::string blind_file = "one\ntwo\r\nthree\r\n\r\n";
  const std::string blind_request = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  const std::string trace = "Contents: " + blind_file +
                            "\r\n\nClosed file\nGET Command: " + blind_request +
                            "\nKind: DIRECTORY\n";
  const std::vector<collected_line> expected = {
      {handler, blind_file, blind_file.size(), false},
      {handler, "Closed file", 11, false},
      {handler, blind_request, blind_request.size(), false},
      {handler, "Kind: DIRECTORY", 15, false},
  };
  EXPECT_EQ(read_in_pieces(trace, 4, 64), expected);
}

TEST(trace_reader, a_line_under_way_at_the_end_or_a_restart_goes_out_cut) {
  collected_lines sink;
  trace_reader reader(sink, 4);
  reader.feed("File size:  100\nContents: abcdef");
  reader.restart();
  reader.feed(std::string(5, '\0') + "Accepted\nWatch lo");
  reader.finish();
  const std::vector<collected_line> expected = {
      {handler, "File size:  100", 15, false},
      {handler, "abcd", 6, true},
      {lane::listener, "Accepted", 8, false},
      {lane::other, "Watch lo", 8, true},
  };
  EXPECT_EQ(sink.lines, expected);

  // Reading that begins in the middle of a line passes over the rest of it.
  collected_lines skipped;
  trace_reader late(skipped);
  late.skip_partial_line();
  late.feed("ttp/1.0\r\nHost\nBinded\n");
  late.finish();
  ASSERT_EQ(skipped.lines.size(), 1U);
  EXPECT_EQ(skipped.lines[0].bytes, "Binded");
}

// The lines of one answer that sends `file` for the request path `path`,
// each with its line feed; `kept` of them when it fails on the way.
std::vector<std::string> file_answer(const std::string& path, const std::string& sent,
                                     std::size_t kept = SIZE_MAX) {
  const std::string asked = "GET " + path + " HTTP/1.0\r\n\r\n";
  const std::string mapped = "/var/www" + path;
  const std::string size = " " + std::to_string(sent.size());
  std::vector<std::string> lines = {
      "Got command to execute\n",
      "Odczytano: " + std::to_string(asked.size()) + " znakow\n",
      "GET Command: " + asked + "\n",
      "Kind: ORDINARY_FILE\n",
      "Full path: '" + mapped + "'\n",
      "Handle_File start\n",
      "Path:   " + mapped + "\n",
      "File size: " + size + "\n",
      "File opened\n",
      "Root path: /var/www" + mapped + "\n",
      "File size: " + size + "\n",
      "Contents: " + sent + "\r\n\n",
      "Closed file\n",
      "Closed socket\n",
  };
  lines.resize(std::min(kept, lines.size()));
  return lines;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from = 0,
                   std::size_t to = SIZE_MAX) {
  std::string text;
  for (std::size_t i = from; i < std::min(to, lines.size()); ++i) text += lines[i];
  return text;
}

const std::string accepted = "Waiting to accept\nAccepted\ndispatch command\nHandled by listener\n";
const std::string fake_end = "\r\n\nAccepted\n";
const std::string fake_lines = "\nAccepted\nClosed socket\nSIGINT handled\n";

struct counted_case {
  const char* name;
  std::string trace;
  std::uint64_t accepted;
  std::uint64_t answered;
};

// Traces whose bytes hold lines of the trace, in the interleavings that
// fooled a reader that tried every size announced, the smallest first.
std::vector<counted_case> counted_cases() {
  const auto ten = file_answer("/ten", "0123456789");
  const auto trap = file_answer("/trap", "abcdefghij" + fake_end);
  const auto failed = file_answer("/sys", std::string(4096, 's'), 11);
  const auto after = file_answer("/big", std::string(4096, 'z') + fake_end);
  const std::string post = "POST /x HTTP/1.0\r\n\r\n";
  std::string get = "GET / HTTP/1.0\r\nX: ";
  get.append(post.size() - get.size(), 'y');
  get += fake_lines + "\r\n\r\n";
  const auto named = file_answer("/a" + fake_lines + "b", "x");
  const auto contents_named = file_answer("/f\nContents: x", std::string(4096, 'q'), 11);
  const auto small = file_answer("/small", "hello");
  return {
      // The other handler announced 10 bytes, and this file holds the end
      // of a contents line after 10.
      {"two_handlers_at_once",
       "start of server\n" + accepted + accepted + joined(ten, 0, 11) + joined(trap) +
           joined(ten, 11),
       2, 2},
      // A read that failed after it announced 4096.
      {"after_a_read_that_failed",
       "start of server\n" + accepted + joined(failed) + accepted + joined(after), 2, 1},
      // A request that is no GET announced its size.
      {"after_a_request_that_is_no_get",
       "start of server\n" + accepted + "Got command to execute\nOdczytano: " +
           std::to_string(post.size()) + " znakow\nClosing socket\n" + accepted +
           "Got command to execute\nOdczytano: " + std::to_string(get.size()) +
           " znakow\nGET Command: " + get + "\nClosing socket\n",
       2, 2},
      {"a_path_with_lines_of_the_trace", "start of server\n" + accepted + joined(named), 1, 1},
      {"after_a_failed_read_of_a_file_named_contents",
       "start of server\n" + accepted + joined(contents_named) + accepted + joined(small) +
           accepted + joined(contents_named) + accepted + joined(small),
       4, 2},
  };
}

TEST(trace_reader, lines_of_the_trace_inside_bytes_are_not_counted) {
  for (const counted_case& tried : counted_cases()) {
    for (const std::size_t piece : {tried.trace.size(), std::size_t{1}, std::size_t{7}}) {
      collected_lines sink;
      trace_reader reader(sink);
      for (std::size_t at = 0; at < tried.trace.size(); at += piece)
        reader.feed(std::string_view(tried.trace).substr(at, piece));
      reader.finish();
      EXPECT_EQ(sink.count(counted::accepted), tried.accepted) << tried.name << " in " << piece;
      EXPECT_EQ(sink.count(counted::answered), tried.answered) << tried.name << " in " << piece;
      EXPECT_FALSE(sink.doubted()) << tried.name << " in " << piece;
    }
  }
}

// Made-up runs of the server, in any interleaving of its threads' lines,
// with requests, paths and files full of trace lines, and answers that fail:
// the counts are exact, or the reader says that they may not be; and it
// says so seldom.
TEST(trace_reader, counts_of_any_interleaving_are_exact_or_said_to_be_uncertain) {
  constexpr std::uint64_t runs = 400;
  std::uint64_t doubted = 0;
  for (std::uint64_t seed = 0; seed < runs; ++seed) {
    testing::seeded_chooser choose(seed);
    const testing::simulated_trace made = testing::simulate(choose, 1 + choose.below(40));
    collected_lines sink;
    trace_reader reader(sink, 8);
    for (std::size_t at = 0; at < made.text.size();) {
      const std::size_t piece = 1 + choose.below(choose.below(2) == 0 ? 16 : 4096);
      reader.feed(std::string_view(made.text).substr(at, piece));
      at += piece;
    }
    reader.finish();
    if (sink.doubted()) {
      ++doubted;
      continue;
    }
    EXPECT_EQ(sink.count(counted::accepted), made.accepted) << "seed " << seed;
    EXPECT_EQ(sink.count(counted::answered), made.answered) << "seed " << seed;
  }
  EXPECT_LE(doubted, runs / 20) << doubted << " of " << runs << " runs uncertain";
}

// Two answers may stand at the same step: the path each traces tells their
// lines apart, also where one path holds lines of the trace.
TEST(trace_reader, path_lines_are_told_apart_by_the_path_they_carry) {
  const auto plain = file_answer("/a", "one");
  const auto tricky = file_answer("/b\nAccepted\nListening", "two");
  // Both have begun their files when the tricky one traces its path.
  const std::string trace = "start of server\n" + accepted + accepted + joined(plain, 0, 6) +
                            joined(tricky, 0, 7) + joined(plain, 6) + joined(tricky, 7);
  collected_lines sink;
  trace_reader reader(sink);
  reader.feed(trace);
  reader.finish();
  EXPECT_EQ(sink.count(counted::accepted), 2U);
  EXPECT_EQ(sink.count(counted::answered), 2U);
  EXPECT_FALSE(sink.doubted());
}

// Where the trace reads two ways that count differently, it says so: two
// requests announced, and an echo that ends a line where the shorter says,
// after which its bytes read as trace lines, as well as where the longer
// says.
TEST(trace_reader, a_trace_that_reads_two_ways_is_said_to_be_uncertain) {
  const std::string longer = "GET /abcde\nAccepted\nListening";
  const std::string trace =
      "start of server\nGot command to execute\nOdczytano: 10 znakow\n"
      "Got command to execute\nOdczytano: " +
      std::to_string(longer.size()) + " znakow\nGET Command: " + longer + "\nWaiting to accept\n";
  collected_lines sink;
  trace_reader reader(sink);
  reader.feed(trace);
  reader.finish();
  EXPECT_TRUE(sink.doubted());
  EXPECT_TRUE(sink.doubts[static_cast<std::size_t>(uncertainty::ambiguous)]);
}

}  // namespace
}  // namespace quarrow::trace_view
