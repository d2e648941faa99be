// Cutting the trace into lines: the request echo and the contents of a file,
// which hold line feeds of their own and end where the size announced before
// them says, also when the other handler's lines come between, when no size
// was seen, when the bytes come in pieces of any size, and at the end of the
// input or a restart.

#include "trace_view/trace_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collected_lines.hpp"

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

}  // namespace
}  // namespace quarrow::trace_view
